// Pieces the two PCI backends (uio_pci_generic, vfio-pci) share: pinned memory
// carved from 2 MiB chunks, and the thread that waits for the adapter's interrupt.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/zephra/hw_access.h"

namespace vexa::zephra::pci {

// One mapping of pinned memory and the bus address of its first byte.
struct Chunk {
  uint8_t* cpu = nullptr;
  size_t size = 0;
  uint64_t bus = 0;
  bool huge = false;
  size_t used = 0;  // bytes carved so far
  int live = 0;     // blocks not yet freed
};

// Hands out 4096-aligned blocks from chunks of pinned memory. `map` gives a new
// chunk its bus address (pagemap for uio, an IOMMU mapping for vfio) and `unmap`
// undoes that before the chunk is released.
class PinnedPool {
 public:
  using MapFn = std::function<bool(Chunk*, std::string*)>;
  using UnmapFn = std::function<void(const Chunk&)>;
  // `needContiguous`: a chunk must be physically contiguous (no IOMMU), so chunks
  // come from hugepages only and no block may exceed one.
  PinnedPool(bool needContiguous, MapFn map, UnmapFn unmap)
      : contiguous_(needContiguous), map_(std::move(map)), unmap_(std::move(unmap)) {}
  ~PinnedPool();
  PinnedPool(const PinnedPool&) = delete;
  PinnedPool& operator=(const PinnedPool&) = delete;

  bool Allocate(size_t size, DmaBlock* block, std::string* error);
  void Free(DmaBlock* block);

 private:
  bool NewChunk(size_t atLeast, std::string* error);
  void Release(Chunk& c);

  const bool contiguous_;
  MapFn map_;
  UnmapFn unmap_;
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
};

// The physical address of a resident page of this process (needs CAP_SYS_ADMIN).
bool PhysicalAddress(const void* cpu, uint64_t* out, std::string* error);

// Waits on an interrupt descriptor in a thread of its own; for each interrupt it
// reads `readSize` bytes off the descriptor, calls the routine, then `rearm`.
class InterruptThread {
 public:
  InterruptThread() = default;
  ~InterruptThread() { Stop(); }
  InterruptThread(const InterruptThread&) = delete;
  InterruptThread& operator=(const InterruptThread&) = delete;

  bool Start(int fd, size_t readSize, InterruptRoutine routine, std::function<void()> rearm, std::string* error);
  // Returns when the routine runs no more.
  void Stop();
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  void Run(int fd, size_t readSize);

  int stopFd_ = -1;
  std::thread thread_;
  InterruptRoutine routine_;
  std::function<void()> rearm_;
  std::atomic<uint64_t> count_{0};
};

// Reads or writes `size` bytes of PCI configuration space through `fd` at `base`.
bool ConfigRead(int fd, off_t base, uint32_t offset, void* out, size_t size);
bool ConfigWrite(int fd, off_t base, uint32_t offset, const void* in, size_t size);

// PCI command register bits.
inline constexpr uint16_t kCommandMemory = 0x2;
inline constexpr uint16_t kCommandBusMaster = 0x4;
inline constexpr uint16_t kCommandIntxDisable = 0x400;

// Sets memory decoding and bus mastering and lets INTx through.
bool EnableBusMaster(int fd, off_t base, std::string* error);

// What both PCI backends share once the register window is mapped: the window
// accessors with their bounds check, device memory from a pinned pool, the ids.
class MappedPciAdapter : public HardwareAccess {
 public:
  std::string Location() const override { return address_; }
  uint16_t VendorId() const override { return vendor_; }
  uint16_t DeviceId() const override { return device_; }
  uint32_t WindowSize() const override { return windowSize_; }
  uint32_t Read32(uint32_t offset) override {
    if (!Inside(offset)) return 0xFFFFFFFFu;
    return *reinterpret_cast<volatile uint32_t*>(window_ + offset);
  }
  void Write32(uint32_t offset, uint32_t value) override {
    if (Inside(offset)) *reinterpret_cast<volatile uint32_t*>(window_ + offset) = value;
  }
  bool AllocateDma(size_t size, DmaBlock* block, std::string* error) override {
    return pool_->Allocate(size, block, error);
  }
  void FreeDma(DmaBlock* block) override { pool_->Free(block); }

 protected:
  // Stops the interrupt thread, then frees device memory and the window: every
  // derived destructor calls it first, while its own descriptors are still open.
  void Release();
  static bool Fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
  }
  // Maps `size` bytes of `fd` at `offset` as the register window.
  bool MapWindow(int fd, off_t offset, uint64_t size, std::string* error);

  std::string address_;
  uint16_t vendor_ = 0, device_ = 0;
  std::unique_ptr<PinnedPool> pool_;
  InterruptThread irq_;

 private:
  bool Inside(uint32_t offset) const { return offset % 4 == 0 && windowSize_ >= 4 && offset <= windowSize_ - 4; }

  volatile uint8_t* window_ = nullptr;
  uint32_t windowSize_ = 0;
};

// A PCI address of the form "0000:00:03.0" (nothing a path could be built from).
bool ValidPciAddress(const std::string& address);

}  // namespace vexa::zephra::pci
