// The QRXReg class: IUART objects over the server's one serial session, and the
// class factory that makes them. The camera stays open while any object lives.
#pragma once
#include <memory>
#include <mutex>
#include <ostream>

#include "serial_session.h"
#include "vexa/clserqrx/iuart.h"

namespace qrxreg {

class UartFactory : public vexa::component::Implements<vexa::component::IClassFactory> {
 public:
  UartFactory(const Settings& settings, std::ostream& log) : settings_(settings), log_(log) {}
  Result CreateInstance(vexa::component::IUnknown* outer, const vexa::component::Guid& iid, void** out) override;
  Result LockServer(bool) override { return vexa::component::kOk; }  // the server counts locks itself

 private:
  Settings settings_;
  std::ostream& log_;
  std::weak_ptr<SerialSession> session_;  // shared by the live objects
};

}  // namespace qrxreg
