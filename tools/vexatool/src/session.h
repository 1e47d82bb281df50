// The transport layer as vexa-tool uses it: the library handle, the interfaces
// and cameras chosen by --interface and --device, and opened cameras.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "tool.h"
#include "vexa/gentl.h"

namespace vexatool {

struct DeviceEntry {
  size_t index = 0;  // in the order of the listing, over every interface searched
  std::string interfaceName;
  std::string name;  // the library's device name (vendor::model::MAC..)
  std::string mac;   // "02:56:58:7F:00:02", from the name
};

// An opened camera; closed (control released) when destroyed.
class Device {
 public:
  Device(DEV_HANDLE handle, DeviceEntry entry) : handle_(handle), entry_(std::move(entry)) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  DEV_HANDLE Handle() const { return handle_; }
  PORT_HANDLE Port() const { return handle_; }
  const DeviceEntry& Entry() const { return entry_; }

  // A DevGetInfo string, or "" when the camera does not answer it.
  std::string InfoString(DEVICE_INFO_CMD cmd) const;

  // Register and memory access through the device port; throw ToolError on failure.
  uint32_t ReadRegister(uint32_t address) const;
  void WriteRegister(uint32_t address, uint32_t value) const;
  std::vector<uint8_t> ReadMemory(uint64_t address, uint32_t size) const;
  void WriteMemory(uint64_t address, const std::vector<uint8_t>& data) const;

  // The GenICam XML of the camera (VexaGetDescriptionFile), with a clear message on failure.
  std::string DescriptionXml() const;
  // The description file URL, or "" when it cannot be read.
  std::string Url() const;

 private:
  void CheckRead(GC_ERROR e, const std::string& what) const;

  DEV_HANDLE handle_;
  DeviceEntry entry_;
};

class Session {
 public:
  explicit Session(const GlobalOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TL_HANDLE Tl() const { return tl_; }

  // A transport-layer setting as the library keeps it (times in whole ms), or
  // nullopt when it cannot be read. Written values last: the library keeps them
  // in the settings store when the session ends.
  std::optional<uint32_t> ReadSetting(const TlSetting& s) const;
  GC_ERROR WriteSetting(const TlSetting& s, uint32_t value) const;

  std::vector<std::string> AllInterfaces();
  // The interfaces --interface names (all of them without it). Throws kExitNotFound.
  std::vector<std::string> SelectedInterfaces();
  IF_HANDLE Interface(const std::string& name);

  // Runs discovery on the selected interfaces and lists the cameras, in order.
  std::vector<DeviceEntry> Devices();
  // The cameras --device selects (every camera without it).
  std::vector<DeviceEntry> SelectedDevices();
  // The one camera to work with: the --device match, else the first found.
  DeviceEntry SelectDevice();

  // Opens a camera with TLOpenDevice access flags; a camera controlled by another
  // application throws kExitBusy. Read-only opening writes nothing to the camera.
  std::unique_ptr<Device> Open(const DeviceEntry& entry, uint32_t accessFlags);
  // SelectDevice + Open.
  std::unique_ptr<Device> OpenSelected(uint32_t accessFlags);

 private:
  bool Matches(const DeviceEntry& e, const std::string& selector, bool* byIp);

  GlobalOptions options_;
  TL_HANDLE tl_ = nullptr;
  std::map<std::string, IF_HANDLE> interfaces_;
  std::optional<std::vector<DeviceEntry>> devices_;
};

// The MAC text of a device name ("...::MAC02:56:58:7F:00:02" -> "02:56:58:7F:00:02"), or "".
std::string MacFromName(const std::string& name);
// A MAC in any common spelling (":" or "-" separated, bare, "MAC" prefixed) as
// "AA:BB:CC:DD:EE:FF", or "" when the text is not one.
std::string NormalizeMac(const std::string& text);

}  // namespace vexatool
