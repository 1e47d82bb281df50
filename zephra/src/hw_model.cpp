// The software 8254x device model. Section numbers refer to the controller's
// public software developer's manual.
#include "vexa/zephra/hw_model.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "vexa/zephra/regs_8254x.h"

namespace vexa::zephra {
namespace {

using namespace regs;

constexpr uint32_t kWindowSize = 0x20000;  // 128 KiB memory region
constexpr uint64_t kBusBase = 0x10000000;  // first bus address handed out
constexpr uint32_t kMinFrame = 60;         // without FCS
constexpr uint32_t kMaxStandardFrame = 1514;
// This limit also caps the frames that transmission assembles from descriptors.
constexpr uint32_t kMaxLongFrame = 16384;

// A bitwise reflected CRC-32. The mask 0u - (c & 1) is all ones only when the low bit is set, so
// the polynomial is XORed in without a branch.
uint32_t Crc32(const uint8_t* p, uint32_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// m_ guards registers, DMA regions, the partial transmit frame and the counters. irqLock_ guards
// the interrupt routine, and wireLock_ guards the wire receiver. Both callbacks run without m_
// held, so they may call Read and Write again.
class Model final : public DeviceModel, public std::enable_shared_from_this<Model> {
 public:
  // Resetting at construction loads the MAC address into the receive-address registers.
  explicit Model(const ModelOptions& o) : opt_(o), link_(o.linkUp) { ResetLocked(); }
  ~Model() override {
    for (auto& [bus, r] : dma_) std::free(r.cpu);
  }

  std::unique_ptr<HardwareAccess> CreateAccess() override;

  // ---- engine side -------------------------------------------------------
  uint32_t Read(uint32_t off) {
    // A misaligned offset, or one outside the window, reads as all ones.
    if (off % 4 || off + 4 > kWindowSize) return 0xFFFFFFFFu;
    std::lock_guard lk(m_);
    if (off == ICR) {  // 13.4.17: reading clears every cause
      const uint32_t v = reg_[ICR / 4];
      reg_[ICR / 4] = 0;
      return v;
    }
    // STATUS is computed on each read. Link-up is reported only while the link is up and CTRL.SLU
    // is set, and every other bit reads as zero.
    if (off == STATUS) return (link_ && (reg_[CTRL / 4] & CTRL_SLU)) ? STATUS_LU | 0x80u /* 1000 Mb/s */ : 0;
    return reg_[off / 4];
  }

  void Write(uint32_t off, uint32_t v) {
    if (off % 4 || off + 4 > kWindowSize) return;
    // Frames are collected under m_ and delivered after it is released, then the interrupt check
    // runs. This way the wire receiver and the routine can call back into the model.
    std::vector<std::vector<uint8_t>> sent;
    {
      std::lock_guard lk(m_);
      switch (off) {
        case CTRL:
          if (v & CTRL_RST) {  // 13.4.1: a global reset; the bit clears itself
            ResetLocked();
            break;
          }
          reg_[CTRL / 4] = v;
          break;
        case STATUS:
        case RAL0:
        case RAH0:
          break;  // read only here (loaded from the EEPROM)
        case ICR:
          // Writing to ICR clears the cause bits written as 1, while ICS sets them. IMS and IMC
          // set and clear mask bits in the same way.
          reg_[ICR / 4] &= ~v;
          break;
        case ICS:
          reg_[ICR / 4] |= v;
          break;
        case IMS:
          reg_[IMS / 4] |= v;
          break;
        case IMC:
          reg_[IMS / 4] &= ~v;
          break;
        case RDH:
        case TDH:
          reg_[off / 4] = v;
          break;
        // Writing the tail transmits every descriptor from the head up to the new tail.
        case TDT:
          reg_[TDT / 4] = v;
          TransmitLocked(&sent);
          break;
        default:
          reg_[off / 4] = v;
      }
    }
    for (auto& f : sent) Deliver(f.data(), static_cast<uint32_t>(f.size()));
    MaybeInterrupt();
  }

  bool Allocate(size_t size, DmaBlock* b, std::string* error) {
    // The size is rounded up to whole 4 KiB pages. For example, 5000 becomes 8192, and 0 becomes
    // 4096.
    const size_t rounded = (std::max<size_t>(size, 1) + 4095) & ~size_t{4095};
    void* p = std::aligned_alloc(4096, rounded);
    if (!p) {
      if (error) *error = "out of device-visible memory";
      return false;
    }
    std::memset(p, 0, rounded);
    std::lock_guard lk(m_);
    // Bus addresses only grow and are never reused, and they stay below 0xFFFFF000.
    if (nextBus_ + rounded > 0xFFFFF000u) {
      std::free(p);
      if (error) *error = "bus address space exhausted";
      return false;
    }
    const uint64_t bus = nextBus_;
    nextBus_ += rounded + 4096;  // a gap, so a descriptor running past a block is caught
    dma_[bus] = Region{static_cast<uint8_t*>(p), rounded};
    *b = DmaBlock{static_cast<uint8_t*>(p), bus, size, 0};
    return true;
  }

  void Free(DmaBlock* b) {
    if (!b || !b->cpu) return;
    {
      std::lock_guard lk(m_);
      auto it = dma_.find(b->bus);
      // An unknown bus address leaves both the region table and the block unchanged.
      if (it == dma_.end()) return;
      std::free(it->second.cpu);
      dma_.erase(it);
    }
    *b = DmaBlock{};
  }

  bool Connect(InterruptRoutine r) {
    std::lock_guard lk(irqLock_);
    isr_ = std::move(r);
    return true;
  }
  void Disconnect() {
    std::lock_guard lk(irqLock_);
    isr_ = nullptr;
  }

  // ---- wire side -------------------------------------------------------------
  bool ReceiveFromWire(const uint8_t* frame, uint32_t length) override {
    // A frame shorter than an Ethernet header is refused without being counted.
    if (!frame || length < 14) return false;
    bool taken = false;
    {
      std::lock_guard lk(m_);
      taken = ReceiveLocked(frame, length);
    }
    MaybeInterrupt();
    return taken;
  }

  void SetWireReceiver(WireReceiver r) override {
    std::lock_guard lk(wireLock_);
    wire_ = std::move(r);
  }

  // While transmission is paused, TransmitLocked sends nothing. Unpausing sends what the ring
  // already holds.
  void SetTransmitPaused(bool paused) override {
    std::vector<std::vector<uint8_t>> sent;
    {
      std::lock_guard lk(m_);
      txPaused_ = paused;
      TransmitLocked(&sent);
    }
    for (auto& f : sent) Deliver(f.data(), static_cast<uint32_t>(f.size()));
    MaybeInterrupt();
  }

  void SetLink(bool up) override {
    {
      std::lock_guard lk(m_);
      // A call that leaves the link unchanged raises no link-status-change cause.
      if (link_ == up) return;
      link_ = up;
      reg_[ICR / 4] |= ICR_LSC;
    }
    MaybeInterrupt();
  }

  ModelCounters Counters() const override {
    std::lock_guard lk(m_);
    return counters_;
  }
  // Peek returns the stored register word as is, without clearing ICR or computing STATUS.
  uint32_t Peek(uint32_t off) const override {
    if (off % 4 || off + 4 > kWindowSize) return 0xFFFFFFFFu;
    std::lock_guard lk(m_);
    return reg_[off / 4];
  }

  // This field is public so that ModelAccess can report the device id.
  const ModelOptions opt_;

 private:
  struct Region {
    uint8_t* cpu;
    size_t size;
  };

  // The CPU address of [bus, bus + n) when it lies inside one block (m_ held).
  uint8_t* Translate(uint64_t bus, size_t n) {
    // upper_bound finds the first block starting above bus, so its predecessor is the only block
    // that can contain it. For example, with a block at 0x10000000 of size 0x2000, the address
    // 0x10001FF0 with n = 16 fits, but n = 32 fails.
    auto it = dma_.upper_bound(bus);
    if (it == dma_.begin()) return nullptr;
    --it;
    const uint64_t off = bus - it->first;
    if (off > it->second.size || n > it->second.size - off) return nullptr;
    return it->second.cpu + off;
  }

  // 13.4: register values after a reset; the MAC address comes from the EEPROM.
  void ResetLocked() {
    // A reset also drops any transmit frame that was only partly assembled.
    std::fill(std::begin(reg_), std::end(reg_), 0u);
    reg_[CTRL / 4] = 0;
    reg_[TIPG / 4] = 0x00602008;
    const uint8_t* a = opt_.mac;
    reg_[RAL0 / 4] = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
    // RAH_AV marks the loaded address as valid.
    reg_[RAH0 / 4] = uint32_t{a[4]} | uint32_t{a[5]} << 8 | RAH_AV;
    txFrame_.clear();
  }

  uint32_t ReceiveBufferSize() const {
    const uint32_t rctl = reg_[RCTL / 4];
    // BSIZE selects the table entry. For example, BSIZE 1 gives 1024 bytes, or 16384 with BSEX
    // set. BSEX with BSIZE 0 gives 0, so no frame fits.
    const uint32_t bsize = (rctl & RCTL_BSIZE_MASK) >> 16;
    static constexpr uint32_t kPlain[] = {2048, 1024, 512, 256};
    static constexpr uint32_t kExtended[] = {0, 16384, 8192, 4096};  // 3.2.2: BSEX multiplies by 16
    return (rctl & RCTL_BSEX) ? kExtended[bsize] : kPlain[bsize];
  }

  // 3.2.1 address filtering with the filter bits of RCTL.
  bool Accepts(const uint8_t* dst) const {
    const uint32_t rctl = reg_[RCTL / 4];
    // Unicast promiscuous mode takes every frame. Broadcast needs BAM, any other group address
    // needs MPE, and a unicast frame must match the model's own address.
    if (rctl & RCTL_UPE) return true;
    static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(dst, kBroadcast, 6) == 0) return (rctl & RCTL_BAM) != 0;
    if (dst[0] & 1) return (rctl & RCTL_MPE) != 0;
    return std::memcmp(dst, opt_.mac, 6) == 0;
  }

  // 3.2: one frame into the ring at RDH (m_ held).
  bool ReceiveLocked(const uint8_t* frame, uint32_t length) {
    const uint32_t rctl = reg_[RCTL / 4];
    if (!(rctl & RCTL_EN) || !link_ || !Accepts(frame)) {
      counters_.filtered++;
      return false;
    }
    // Short frames are zero-padded to 60 bytes before the size checks.
    uint8_t padded[kMinFrame];
    if (length < kMinFrame) {
      std::memset(padded, 0, sizeof padded);
      std::memcpy(padded, frame, length);
      frame = padded;
      length = kMinFrame;
    }
    const uint32_t limit = (rctl & RCTL_LPE) ? kMaxLongFrame : kMaxStandardFrame;
    // Four CRC bytes are stored unless SECRC is set. For example, a 1514-byte frame stores 1518
    // bytes, which fits a 2048-byte buffer.
    const uint32_t stored = length + ((rctl & RCTL_SECRC) ? 0 : 4);
    if (length > limit || stored > ReceiveBufferSize()) {
      counters_.oversize++;
      return false;
    }
    const uint32_t count = reg_[RDLEN / 4] / 16;
    uint32_t& head = reg_[RDH / 4];
    const uint32_t tail = reg_[RDT / 4];
    // When head equals tail, the driver has returned no descriptor, so the frame is missed and the
    // overrun cause is raised.
    if (count == 0 || head >= count || head == tail) {  // no descriptor the driver gave back
      counters_.missed++;
      reg_[ICR / 4] |= ICR_RXO;
      return false;
    }
    const uint64_t ring = (uint64_t{reg_[RDBAH / 4]} << 32) | reg_[RDBAL / 4];
    // Both the descriptor and its whole buffer must lie inside allocated blocks. Otherwise the
    // frame counts as a DMA fault.
    auto* d = reinterpret_cast<RxDescriptor*>(Translate(ring + uint64_t{head} * 16, 16));
    uint8_t* buf = d ? Translate(d->address, stored) : nullptr;
    if (!buf) {
      counters_.dmaFaults++;
      return false;
    }
    std::memcpy(buf, frame, length);
    if (stored > length) {
      const uint32_t crc = Crc32(frame, length);
      std::memcpy(buf + length, &crc, 4);
    }
    d->length = static_cast<uint16_t>(stored);
    d->errors = 0;
    // Each frame uses exactly one descriptor, so each descriptor is marked both done and end of
    // packet.
    d->status = RXD_STAT_DD | RXD_STAT_EOP;
    head = (head + 1) % count;
    counters_.received++;
    // 13.4.17 causes: small packet detect, receive timer (RDTR 0: at once), minimum threshold.
    uint32_t cause = ICR_RXT0;
    if (length < reg_[RSRPD / 4]) cause |= ICR_SRPD;
    // For example, with count 16, tail 10 and head 4, free is 6. With RDMTS 0 the threshold is 16
    // >> 1 = 8, and 6 ≤ 8, so the minimum-threshold cause is raised.
    const uint32_t free = (tail + count - head) % count;
    const uint32_t rdmts = (rctl & RCTL_RDMTS_MASK) >> 8;  // 1/2, 1/4, 1/8 of the ring
    if (free <= count >> (rdmts + 1)) cause |= ICR_RXDMT0;
    reg_[ICR / 4] |= cause;
    return true;
  }

  // 3.3: transmits every descriptor from TDH up to TDT (m_ held).
  void TransmitLocked(std::vector<std::vector<uint8_t>>* sent) {
    if (!(reg_[TCTL / 4] & TCTL_EN) || txPaused_) return;
    const uint32_t count = reg_[TDLEN / 4] / 16;
    if (count == 0) return;
    uint32_t& head = reg_[TDH / 4];
    const uint32_t tail = reg_[TDT / 4] % count;
    const uint64_t ring = (uint64_t{reg_[TDBAH / 4]} << 32) | reg_[TDBAL / 4];
    bool reported = false;
    while (head % count != tail) {
      head %= count;
      auto* d = reinterpret_cast<TxDescriptor*>(Translate(ring + uint64_t{head} * 16, 16));
      if (!d) {
        counters_.dmaFaults++;
        break;
      }
      // A frame spans descriptors up to the one with EOP. A buffer that cannot be translated drops
      // the partly assembled frame.
      const uint8_t* data = Translate(d->address, d->length);
      if (!data) {
        counters_.dmaFaults++;
        txFrame_.clear();
      } else {
        txFrame_.insert(txFrame_.end(), data, data + d->length);
      }
      if (d->cmd & TXD_CMD_EOP) {
        if (!txFrame_.empty() && txFrame_.size() <= kMaxLongFrame) {
          // With PSP set, frames shorter than 60 bytes are padded with zeros.
          if ((reg_[TCTL / 4] & TCTL_PSP) && txFrame_.size() < kMinFrame) txFrame_.resize(kMinFrame, 0);
          sent->push_back(std::move(txFrame_));
          counters_.transmitted++;
        }
        txFrame_.clear();
      }
      if (d->cmd & TXD_CMD_RS) {
        d->status |= TXD_STAT_DD;
        reported = true;
      }
      head = (head + 1) % count;
    }
    if (reported) reg_[ICR / 4] |= ICR_TXDW;
    // The queue-empty cause is set on every pass that gets past the enable and count checks, even
    // when nothing was sent.
    reg_[ICR / 4] |= ICR_TXQE;
  }

  // The receiver is copied under wireLock_ and called after the lock is released.
  void Deliver(const uint8_t* f, uint32_t n) {
    WireReceiver r;
    {
      std::lock_guard lk(wireLock_);
      r = wire_;
    }
    if (r) r(f, n);
  }

  // Raises the interrupt while a masked-in cause is pending; the routine reads
  // ICR, which clears it. Calls never overlap (irqLock_), and m_ is not held.
  void MaybeInterrupt() {
    std::lock_guard il(irqLock_);
    // The routine is called up to four times. The loop stops early once no masked-in cause is
    // pending, no routine is connected, or the routine returns false.
    for (int round = 0; round < 4; ++round) {
      {
        std::lock_guard lk(m_);
        if (!(reg_[ICR / 4] & reg_[IMS / 4]) || !isr_) return;
        counters_.interrupts++;
      }
      if (!isr_()) return;
    }
  }

  mutable std::mutex m_;
  uint32_t reg_[kWindowSize / 4] = {};
  bool link_;
  bool txPaused_ = false;
  std::map<uint64_t, Region> dma_;
  uint64_t nextBus_ = kBusBase;
  std::vector<uint8_t> txFrame_;
  ModelCounters counters_;

  std::mutex irqLock_;
  InterruptRoutine isr_;

  std::mutex wireLock_;
  WireReceiver wire_;
};

// Each access object records the blocks it allocated and frees them in its destructor. Its
// shared_ptr keeps the model alive for as long as the access object exists.
class ModelAccess final : public HardwareAccess {
 public:
  explicit ModelAccess(std::shared_ptr<Model> m) : m_(std::move(m)) {}
  ~ModelAccess() override {
    DisconnectInterrupt();
    for (DmaBlock& b : blocks_) m_->Free(&b);
  }
  const char* Kind() const override { return "model"; }
  std::string Location() const override { return "model"; }
  uint16_t VendorId() const override { return kIntelVendorId; }
  uint16_t DeviceId() const override { return m_->opt_.deviceId; }
  uint32_t WindowSize() const override { return kWindowSize; }
  uint32_t Read32(uint32_t off) override { return m_->Read(off); }
  void Write32(uint32_t off, uint32_t v) override { m_->Write(off, v); }
  bool AllocateDma(size_t size, DmaBlock* b, std::string* error) override {
    if (!m_->Allocate(size, b, error)) return false;
    std::lock_guard lk(lock_);
    blocks_.push_back(*b);
    return true;
  }
  void FreeDma(DmaBlock* b) override {
    if (!b || !b->cpu) return;
    {
      std::lock_guard lk(lock_);
      auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const DmaBlock& x) { return x.bus == b->bus; });
      if (it == blocks_.end()) return;
      blocks_.erase(it);
    }
    m_->Free(b);
  }
  bool ConnectInterrupt(InterruptRoutine r, std::string*) override { return m_->Connect(std::move(r)); }
  void DisconnectInterrupt() override { m_->Disconnect(); }
  // This override makes delays do nothing, instead of the default sleep.
  void DelayMicroseconds(uint32_t) override {}

 private:
  std::shared_ptr<Model> m_;
  std::mutex lock_;
  std::vector<DmaBlock> blocks_;
};

// shared_from_this needs the model to be owned by a shared_ptr, and Create always constructs it
// that way.
std::unique_ptr<HardwareAccess> Model::CreateAccess() { return std::make_unique<ModelAccess>(shared_from_this()); }

}  // namespace

std::shared_ptr<DeviceModel> DeviceModel::Create(const ModelOptions& options) {
  return std::make_shared<Model>(options);
}

}  // namespace vexa::zephra
