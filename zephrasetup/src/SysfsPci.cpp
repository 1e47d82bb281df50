// Reads the PCI devices of a sysfs tree and writes its attribute files.
#include "SysfsPci.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vexa::zephrasetup {
namespace {

// Attribute files are small; anything longer is not a sysfs attribute.
constexpr size_t kMaxAttribute = 256;

// Reads the attribute in a single read of at most kMaxAttribute bytes, so only the first 256 bytes
// are kept, then strips trailing newlines and NULs, so "0x8086\n" becomes "0x8086". O_NOFOLLOW
// makes the open fail when the attribute path is itself a symbolic link.
bool ReadAttribute(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[kMaxAttribute];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  while (!out->empty() && (out->back() == '\n' || out->back() == '\0')) out->pop_back();
  return true;
}

// Parses values such as "0x8086"; strtoul with base 16 accepts the "0x" prefix. More than 10
// characters ("0x" plus 8 digits) is refused before parsing. Trailing text or a value above `max`
// also fails, and in every failing case *out is left untouched.
bool ReadHex(const std::string& path, uint32_t max, uint32_t* out) {
  std::string s;
  if (!ReadAttribute(path, &s) || s.empty() || s.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The last element of the link at `path` ("../../bus/pci/drivers/e1000" -> "e1000").
std::string LinkName(const std::string& path) {
  // readlink does not NUL-terminate, hence the spare byte reserved for the terminator. A missing
  // link or a read error yields "".
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// Skipping every name that starts with a dot drops "." and ".." as well as any hidden entry. An
// unreadable folder yields an empty list rather than an error.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return out;
  while (const dirent* e = readdir(dir.get()))
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  std::sort(out.begin(), out.end());  // directory order is arbitrary; show and act in address order
  return out;
}

// Zero-padded uppercase hex of at least `digits` width, e.g. Hex(0x100e, 4) gives "100E". Wider
// values are not cut.
std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

}  // namespace

// SUBSYS puts the subsystem device before the subsystem vendor, so subDevice 0x001E with subVendor
// 0x8086 gives "SUBSYS_001E8086". For classCode 0x020000 the two class forms are "CC_0200" and
// "CC_020000". The plain base form is a prefix of every other entry.
std::vector<std::string> PciDevice::HardwareIds() const {
  const std::string base = "PCI\\VEN_" + Hex(vendor, 4) + "&DEV_" + Hex(device, 4);
  const std::string subsys = base + "&SUBSYS_" + Hex(subDevice, 4) + Hex(subVendor, 4);
  return {subsys + "&REV_" + Hex(revision, 2), subsys, base + "&CC_" + Hex(classCode >> 8, 4),
          base + "&CC_" + Hex(classCode, 6), base};
}

// Casting to unsigned char keeps toupper defined for bytes above 0x7F. An empty prefix matches any
// id.
bool IdStartsWith(const std::string& id, const std::string& prefix) {
  if (prefix.size() > id.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(id[i]), b = static_cast<unsigned char>(prefix[i]);
    if (std::toupper(a) != std::toupper(b)) return false;
  }
  return true;
}

// An unreadable bus folder returns false with *out unchanged, while an empty one returns true with
// an empty list. A device whose vendor file cannot be read is skipped, and other missing
// attributes keep their zero defaults.
bool SysfsPci::List(std::vector<PciDevice>* out) const {
  const std::string devices = root_ + "/bus/pci/devices";
  struct stat st {};
  if (stat(devices.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out->clear();
  for (const std::string& address : Entries(devices)) {
    const std::string d = devices + "/" + address;
    PciDevice p;
    p.address = address;
    uint32_t v = 0;
    if (!ReadHex(d + "/vendor", 0xFFFF, &v)) continue;  // not a device folder
    p.vendor = static_cast<uint16_t>(v);
    if (ReadHex(d + "/device", 0xFFFF, &v)) p.device = static_cast<uint16_t>(v);
    if (ReadHex(d + "/subsystem_vendor", 0xFFFF, &v)) p.subVendor = static_cast<uint16_t>(v);
    if (ReadHex(d + "/subsystem_device", 0xFFFF, &v)) p.subDevice = static_cast<uint16_t>(v);
    if (ReadHex(d + "/revision", 0xFF, &v)) p.revision = static_cast<uint8_t>(v);
    if (ReadHex(d + "/class", 0xFFFFFF, &v)) p.classCode = v;
    p.driver = LinkName(d + "/driver");
    std::string override;
    // The kernel shows an unset override as "(null)", and that text is stored as "".
    if (ReadAttribute(d + "/driver_override", &override) && override != "(null)") p.driverOverride = override;
    p.hasIommuGroup = !LinkName(d + "/iommu_group").empty();
    for (const std::string& ifname : Entries(d + "/net")) {
      uint32_t flags = 0;
      // The flags attribute is hex such as "0x1003"; 0x1003 & 1 is 1, so that interface counts as
      // up.
      if (ReadHex(d + "/net/" + ifname + "/flags", 0xFFFFFFFF, &flags) && (flags & 1u) != 0)  // IFF_UP
        p.upInterfaces.push_back(ifname);
    }
    out->push_back(std::move(p));
  }
  return true;
}

// A folder under bus/pci/drivers exists only while a driver of that name is registered with the
// PCI bus.
bool SysfsPci::DriverLoaded(const std::string& driver) const {
  struct stat st {};
  return stat((root_ + "/bus/pci/drivers/" + driver).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SysfsPci::Exists(const std::string& relative) const {
  struct stat st {};
  // lstat is used, so a dangling link still counts as existing.
  return lstat((root_ + "/" + relative).c_str(), &st) == 0;
}

bool SysfsPci::Write(const std::string& relative, const std::string& value, std::string* error) const {
  const std::string path = root_ + "/" + relative;
  // O_TRUNC only matters for a fake tree, where it keeps the last value written.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // A path that opens but is not a regular file, such as a device node in a fake tree, is refused
  // before anything is written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not an attribute file";
    return false;
  }
  const ssize_t n = write(fd, value.data(), value.size());
  // errno is saved before close, which could overwrite it. A partial write counts as a failure.
  const int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(value.size())) {
    *error = "cannot write '" + value + "' to " + path + ": " + (n < 0 ? std::strerror(err) : "short write");
    return false;
  }
  return true;
}

}  // namespace vexa::zephrasetup
