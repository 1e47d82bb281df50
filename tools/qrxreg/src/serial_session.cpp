// The serial port of the chosen camera, opened on demand.
#include "serial_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tool.h"

namespace qrxreg {
namespace {

using namespace vexa::clser;

constexpr uint32_t kReceiveCount = 0x80000;
constexpr uint32_t kReceiveData = 0x80004;
// Data bytes in one transmit block (the record holds one more, for a terminator).
constexpr size_t kBlockData = CF_UART_DATA_SIZE - 1;
// The wait between receive-count polls in Read; a 1000 ms read time gives roughly 50 polls.
constexpr auto kPollPause = std::chrono::milliseconds(20);

}  // namespace

SerialSession::SerialSession(const Settings& settings, std::ostream& log) : settings_(settings), log_(log) {}

SerialSession::~SerialSession() { Close(); }

// The device is released before the session it was opened from. pending_ is left alone, so bytes
// already received can still be read after the camera is lost.
void SerialSession::Close() {
  device_.reset();
  session_.reset();
}

Result SerialSession::Open(int32_t* detail) {
  // An already open device is reused; detail is written only on failure.
  if (device_) return vexa::component::kOk;
  vexatool::GlobalOptions options;
  options.interface = settings_.interface;
  options.device = settings_.device;
  try {
    session_ = std::make_unique<vexatool::Session>(options);
    device_ = session_->OpenSelected(DEVICE_ACCESS_CONTROL);
    log_ << "qrxreg: serial port of camera " << device_->Entry().name << " on " << device_->Entry().interfaceName
         << std::endl;
    return vexa::component::kOk;
  } catch (const vexatool::ToolError& e) {
    log_ << "qrxreg: " << e.what() << std::endl;
    // Drops whatever part of the session was built, so the next call starts the open from the
    // beginning.
    Close();
    *detail = e.ExitCode() == vexatool::kExitBusy ? GC_ERR_ACCESS_DENIED : GC_ERR_INVALID_ID;
    return e.ExitCode() == vexatool::kExitBusy ? kUartBusy : kUartNoCamera;
  }
}

// Every transport failure ends here: the camera is closed so the next Write or Read opens it
// again, and the GenTL code goes out in detail.
Result SerialSession::Lost(GC_ERROR e, const std::string& what, int32_t* detail) {
  log_ << "qrxreg: " << what << ": " << vexatool::GcErrorText(e) << "; the camera is opened again on the next call"
       << std::endl;
  Close();
  *detail = e;
  return kUartIo;
}

Result SerialSession::Write(const std::string& bytes, size_t* sent, int32_t* detail) {
  *sent = 0;
  Result r = Open(detail);
  if (vexa::component::Failed(r)) return r;
  auto query = std::make_unique<CF_QUERY_SEND_UART>();
  std::vector<uint8_t> reply(kMaxReceiveCount);
  size_t at = 0;
  while (at < bytes.size()) {
    // Bytes are cut into blocks of kBlockData; for example 2*kBlockData+1 bytes make three
    // queries, the last holding one byte.
    const size_t n = std::min(kBlockData, bytes.size() - at);
    // The whole record is cleared for each block so no bytes of the previous, longer block remain
    // behind the new data.
    std::memset(query.get(), 0, sizeof *query);
    query->featureId = CF_SEND_UART;
    std::memcpy(query->data, bytes.data() + at, n);
    query->dataLength = static_cast<uint32_t>(n);
    query->timeoutMs = 0;  // one look at the receive count; reads wait for the rest
    uint32_t size = static_cast<uint32_t>(reply.size());
    GC_ERROR e = DevQueryCustomFeature(device_->Handle(), query.get(), sizeof *query, reply.data(), &size);
    if (e != GC_ERR_SUCCESS) return Lost(e, "sending to the serial port", detail);
    // Whatever the query reply carries is queued for readers, clamped to the buffer's size in case
    // size comes back larger.
    pending_.append(reinterpret_cast<const char*>(reply.data()), std::min<size_t>(size, reply.size()));
    at += n;
    *sent = at;
  }
  return vexa::component::kOk;
}

Result SerialSession::Collect(int32_t* detail) {
  // Above the cap the receive registers are not read at all, so pending_ stops growing until a
  // reader drains it.
  if (pending_.size() >= kMaxPending) return vexa::component::kOk;  // the camera keeps the rest meanwhile
  uint8_t raw[4] = {};
  uint32_t size = sizeof raw;
  GC_ERROR e = GCReadData(device_->Port(), kReceiveCount, raw, &size);
  if (e != GC_ERR_SUCCESS) return Lost(e, "reading the serial receive count", detail);
  // The receive count is big-endian: bytes 00 00 01 02 give 258.
  const uint32_t waiting = uint32_t{raw[0]} << 24 | uint32_t{raw[1]} << 16 | uint32_t{raw[2]} << 8 | raw[3];
  if (waiting == 0) return vexa::component::kOk;
  // A count larger than the buffer is refused with nothing read, and the camera stays open.
  if (waiting > kMaxReceiveCount) {
    log_ << "qrxreg: the camera reports " << waiting << " serial bytes waiting, more than " << kMaxReceiveCount
         << " can be; nothing taken" << std::endl;
    *detail = GC_ERR_INVALID_BUFFER_SIZE;
    return kUartIo;
  }
  // The data read is rounded up to whole 4-byte words, e.g. 5 waiting bytes read 8; only the first
  // waiting bytes are kept.
  std::vector<uint8_t> data((waiting + 3) / 4 * 4);
  size = static_cast<uint32_t>(data.size());
  e = GCReadData(device_->Port(), kReceiveData, data.data(), &size);
  if (e != GC_ERR_SUCCESS) return Lost(e, "reading the serial receive data", detail);
  pending_.append(reinterpret_cast<const char*>(data.data()), waiting);
  return vexa::component::kOk;
}

Result SerialSession::Read(size_t max, std::string* out, int32_t* detail) {
  out->clear();
  // A zero-byte read succeeds at once without touching the camera.
  if (max == 0) return vexa::component::kOk;
  // Bytes left from an earlier read or write are handed out at once, without opening the camera or
  // polling it.
  if (pending_.empty()) {
    Result r = Open(detail);
    if (vexa::component::Failed(r)) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
    for (;;) {
      r = Collect(detail);
      if (vexa::component::Failed(r)) return r;
      // The loop always polls at least once, so a read time of 0 still takes what is waiting.
      if (!pending_.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPollPause);
    }
    if (pending_.empty()) {
      *detail = GC_ERR_TIMEOUT;
      return kUartTimeout;
    }
  }
  // Anything beyond max stays queued for the next Read.
  const size_t n = std::min(max, pending_.size());
  out->assign(pending_, 0, n);
  pending_.erase(0, n);
  return vexa::component::kOk;
}

}  // namespace qrxreg
