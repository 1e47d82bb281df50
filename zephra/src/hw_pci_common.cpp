// Pinned memory, interrupt thread and configuration-space helpers of the PCI backends.
#include "hw_pci_common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexa::zephra::pci {
namespace {

// Chunk sizes are whole multiples of this, so a chunk is a whole number of hugepages when
// MAP_HUGETLB succeeds.
constexpr size_t kChunk = 2u << 20;  // one x86-64 hugepage
// Blocks start on and consume multiples of this, so each block starts on a page boundary of its
// chunk.
constexpr size_t kAlign = 4096;
// Poll timeout after which Run calls the routine even though no interrupt came.
constexpr int kIdlePollMs = 100;  // how often a quiet interrupt line is checked

// RoundUp(5000, 4096) = 8192; a value that is already a multiple, such as 8192, stays as it is.
size_t RoundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Reads the 8-byte pagemap entry of the page holding cpu. Bit 63 marks the page present and bits 0
// to 54 hold its frame number. A frame number of zero is treated as a failure, which is what the
// kernel reports to a process without CAP_SYS_ADMIN.
bool PhysicalAddress(const void* cpu, uint64_t* out, std::string* error) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /proc/self/pagemap: ") + std::strerror(errno);
    return false;
  }
  const auto va = reinterpret_cast<uintptr_t>(cpu);
  uint64_t entry = 0;
  // The entry offset is the page index times 8. For example, va 0x7f0000003010 lies in page
  // 0x7f0000003, whose entry is at 0x3f800000018.
  const ssize_t n = pread(fd, &entry, sizeof entry, static_cast<off_t>(va / 4096 * sizeof entry));
  close(fd);
  constexpr uint64_t kPresent = 1ull << 63, kPfnMask = (1ull << 55) - 1;
  if (n != sizeof entry || (entry & kPresent) == 0 || (entry & kPfnMask) == 0) {
    *error = "no physical address for pinned memory (page not present, or no CAP_SYS_ADMIN)";
    return false;
  }
  *out = (entry & kPfnMask) * 4096 + va % 4096;
  return true;
}

PinnedPool::~PinnedPool() {
  for (Chunk& c : chunks_) Release(c);
}

// Setting cpu to null makes a second call do nothing and makes Allocate skip the chunk. The IOMMU
// undo runs while the memory is still mapped. The chunk stays in the vector, so the cookies of
// other blocks remain valid indices.
void PinnedPool::Release(Chunk& c) {
  if (c.cpu == nullptr) return;
  if (unmap_) unmap_(c);
  munmap(c.cpu, c.size);
  c.cpu = nullptr;
}

// Called with mutex_ held. Hugepages are tried first; ordinary pages are used only when contiguity
// is not required. A request of 3 MiB gets a 4 MiB chunk.
bool PinnedPool::NewChunk(size_t atLeast, std::string* error) {
  Chunk c;
  c.size = RoundUp(atLeast, kChunk);
  void* p =
      mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
  c.huge = p != MAP_FAILED;
  if (!c.huge) {
    if (contiguous_) {  // without an IOMMU a block must be physically contiguous: only a hugepage is
      *error = "no free 2 MiB hugepage (raise /proc/sys/vm/nr_hugepages)";
      return false;
    }
    p = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
      *error = std::string("cannot map memory: ") + std::strerror(errno);
      return false;
    }
  }
  c.cpu = static_cast<uint8_t*>(p);
  // Pages the device writes must never move or be swapped out.
  if (mlock(c.cpu, c.size) != 0) {
    *error = std::string("cannot lock memory: ") + std::strerror(errno);
    munmap(c.cpu, c.size);
    return false;
  }
  std::memset(c.cpu, 0, c.size);
  // map_ must fill in c.bus. Without it the chunk would have no bus address to hand out.
  if (!map_(&c, error)) {
    munmap(c.cpu, c.size);
    return false;
  }
  chunks_.push_back(c);
  return true;
}

// Hands out blocks by bumping each chunk's used count: first fit, and space is never reused. A
// chunk goes back to the system only when all its blocks are freed. Sizes must be 1 byte to 64
// MiB.
bool PinnedPool::Allocate(size_t size, DmaBlock* block, std::string* error) {
  if (size == 0 || size > (64u << 20)) {
    *error = "device memory block of " + std::to_string(size) + " bytes refused";
    return false;
  }
  // For example, size 100 consumes 4096 bytes of the chunk, while block->size stays 100.
  const size_t need = RoundUp(size, kAlign);
  // A hugepage chunk is the only contiguous memory available, so a larger block could not be
  // physically contiguous.
  if (contiguous_ && need > kChunk) {
    *error = "a block larger than 2 MiB cannot be physically contiguous without an IOMMU";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Chunk* c = nullptr;
  // Released chunks have cpu null and are passed over.
  for (Chunk& k : chunks_)
    if (k.cpu != nullptr && k.size - k.used >= need) {
      c = &k;
      break;
    }
  if (c == nullptr) {
    if (!NewChunk(need, error)) return false;
    // Taken after NewChunk, because push_back may move the vector's elements.
    c = &chunks_.back();
  }
  block->cpu = c->cpu + c->used;
  block->bus = c->bus + c->used;
  block->size = size;
  // The cookie is the chunk's index, which Free uses to find the chunk again.
  block->cookie = static_cast<uintptr_t>(c - chunks_.data());
  std::memset(block->cpu, 0, need);  // a chunk's space is not reused, but keep the promise explicit
  c->used += need;
  ++c->live;
  return true;
}

// An empty or null block is ignored. live is decremented only when the block's address lies inside
// the chunk its cookie names. The last free releases the whole chunk. The block is cleared in
// every non-null case.
void PinnedPool::Free(DmaBlock* block) {
  if (block == nullptr || !*block) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (block->cookie < chunks_.size()) {
    Chunk& c = chunks_[block->cookie];
    if (c.cpu != nullptr && block->cpu >= c.cpu && block->cpu < c.cpu + c.size && --c.live == 0) Release(c);
  }
  *block = DmaBlock{};
}

// Stops any running thread first, so Start may be called again. routine and rearm are stored
// before the thread begins, because Run reads them.
bool InterruptThread::Start(int fd, size_t readSize, InterruptRoutine routine, std::function<void()> rearm,
                            std::string* error) {
  Stop();
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  routine_ = std::move(routine);
  rearm_ = std::move(rearm);
  thread_ = std::thread(&InterruptThread::Run, this, fd, readSize);
  return true;
}

// Writing to the eventfd wakes Run's poll at once instead of after the idle timeout; join then
// waits until the routine can no longer run.
void InterruptThread::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) != sizeof one) std::perror("zephra: interrupt thread stop");
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
}

void InterruptThread::Run(int fd, size_t readSize) {
  for (;;) {
    // The stop descriptor is checked before the interrupt, so a stop request wins over a pending
    // interrupt.
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = poll(p, 2, kIdlePollMs);
    // Signals are retried; any other poll error ends the thread.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (n == 0) {
      // A quiet line is checked now and then: an interrupt lost around a reset or a
      // re-arm would otherwise leave a finished transmit or a received frame waiting
      // forever. The routine only acts on causes the adapter holds.
      routine_();
      rearm_();
      continue;
    }
    // An error or hangup with no data pending ends the thread; if data is pending it is still
    // read.
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p[0].revents & POLLIN) == 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    uint64_t v = 0;
    // readSize is 4 for uio's counter and 8 for an eventfd, so it fits v. A short read skips the
    // routine.
    if (read(fd, &v, readSize) != static_cast<ssize_t>(readSize)) continue;
    // Only real interrupts are counted, not idle-timeout calls.
    count_.fetch_add(1, std::memory_order_relaxed);
    routine_();
    rearm_();
  }
}

// base is where configuration space starts in fd: 0 for the sysfs config file, or the config
// region's offset under VFIO.
bool ConfigRead(int fd, off_t base, uint32_t offset, void* out, size_t size) {
  return pread(fd, out, size, base + offset) == static_cast<ssize_t>(size);
}

bool ConfigWrite(int fd, off_t base, uint32_t offset, const void* in, size_t size) {
  return pwrite(fd, in, size, base + offset) == static_cast<ssize_t>(size);
}

// The command register is at configuration offset 4. The read-modify-write keeps its other bits
// while setting memory decoding and bus mastering and clearing bit 10, so the device may raise
// INTx.
bool EnableBusMaster(int fd, off_t base, std::string* error) {
  uint16_t cmd = 0;
  if (!ConfigRead(fd, base, 4, &cmd, sizeof cmd)) {
    *error = "cannot read the PCI command register";
    return false;
  }
  cmd = static_cast<uint16_t>((cmd | kCommandMemory | kCommandBusMaster) & ~kCommandIntxDisable);
  if (!ConfigWrite(fd, base, 4, &cmd, sizeof cmd)) {
    *error = "cannot write the PCI command register";
    return false;
  }
  return true;
}

// The thread is stopped first so no routine touches device memory or registers while the pool's
// chunks are unmapped. The window goes last.
void MappedPciAdapter::Release() {
  irq_.Stop();
  pool_.reset();
  if (window_ != nullptr) munmap(const_cast<uint8_t*>(window_), windowSize_);
  window_ = nullptr;
}

// Accepts windows from 0x6000 bytes up to 64 MiB and refuses any other size before mapping.
bool MappedPciAdapter::MapWindow(int fd, off_t offset, uint64_t size, std::string* error) {
  // The 8254x register file spans 128 KiB; anything far off is not this adapter.
  if (size < 0x6000 || size > (64u << 20)) return Fail(error, "the register window has an unexpected size");
  void* w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  if (w == MAP_FAILED) return Fail(error, std::string("cannot map the register window: ") + std::strerror(errno));
  window_ = static_cast<volatile uint8_t*>(w);
  windowSize_ = static_cast<uint32_t>(size);
  return true;
}

// "0000:00:03.0" is 12 characters and yields four fields with nothing left for tail, so sscanf
// returns 4. A trailing character would be read into tail and give 5.
bool ValidPciAddress(const std::string& address) {
  unsigned a, b, c, f;
  char tail;
  return address.size() == 12 && std::sscanf(address.c_str(), "%4x:%2x:%2x.%1u%c", &a, &b, &c, &f, &tail) == 4;
}

}  // namespace vexa::zephra::pci
