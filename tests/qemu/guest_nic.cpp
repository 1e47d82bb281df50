// Guest side of the NIC backend test: opens the emulated 82540EM through the uio
// or vfio backend, resets it, brings the link up, runs a small receive ring (so
// the host's burst wraps it many times) and a transmit ring, with interrupts, and
// plays the exchange of nic_test_protocol.h. Exit 0 on success.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "nic_test_protocol.h"
#include "vexa/zephra/hw_access.h"
#include "vexa/zephra/hw_uio.h"
#include "vexa/zephra/hw_vfio.h"
#include "vexa/zephra/regs_8254x.h"

using namespace vexa::zephra;
using namespace vexa::test::nic;
using Clock = std::chrono::steady_clock;

namespace {

// Receive ring of 32 descriptors, transmit ring of 8, and a 2048-byte buffer per descriptor;
// descriptors are 16 bytes each, so the ring sizes below are kRx * 16 = 512 and kTx * 16 = 128
// bytes.
constexpr uint32_t kRx = 32, kTx = 8, kBuf = 2048;

// Prints the failure with printf-style arguments and ends the process with exit status 1, so any
// failed step stops the test at once.
#define CHECK(cond, ...)                \
  do {                                  \
    if (!(cond)) {                      \
      std::printf("guest_nic: FAIL: "); \
      std::printf(__VA_ARGS__);         \
      std::printf("\n");                \
      std::exit(1);                     \
    }                                   \
  } while (0)

// Rings, buffers and interrupt state for one adapter; Start must run before Send or Receive, and
// mutex guards causes and interrupts, which the interrupt callback writes.
struct Nic {
  std::unique_ptr<HardwareAccess> hw;
  DmaBlock rxRing, txRing, rxBufs, txBufs;
  // Index of the next descriptor software will use in each ring, wrapping modulo kRx or kTx.
  uint32_t rxNext = 0, txNext = 0;
  vexa::common::_MAC_ADDR_TAG mac{};
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t causes = 0;
  int interrupts = 0;

  regs::RxDescriptor* Rx(uint32_t i) { return reinterpret_cast<regs::RxDescriptor*>(rxRing.cpu) + i; }
  regs::TxDescriptor* Tx(uint32_t i) { return reinterpret_cast<regs::TxDescriptor*>(txRing.cpu) + i; }

  // Fails the test unless the block's bus address is 4096-aligned and, when the device lacks
  // 64-bit DMA, the block ends at or below 4 GiB; for example bus 0xFFFFF000 with size 8192 ends
  // at 0x100001000 and is refused.
  void Alloc(size_t size, DmaBlock* b) {
    std::string error;
    CHECK(hw->AllocateDma(size, b, &error), "device memory: %s", error.c_str());
    CHECK(b->bus % 4096 == 0 && (hw->Dma64() || b->bus + size <= (1ull << 32)), "bad bus address %#llx",
          static_cast<unsigned long long>(b->bus));
  }

  void Start() {
    // Reset (manual 14.5 "Software Reset"), then mask everything until the rings exist.
    hw->Write32(regs::IMC, 0xFFFFFFFF);
    hw->Write32(regs::CTRL, hw->Read32(regs::CTRL) | regs::CTRL_RST);
    hw->DelayMicroseconds(10000);
    // Masks again after the reset and reads ICR so no cause from before the rings exist reaches
    // the handler connected later.
    hw->Write32(regs::IMC, 0xFFFFFFFF);
    hw->Read32(regs::ICR);
    hw->Write32(regs::CTRL, hw->Read32(regs::CTRL) | regs::CTRL_SLU);
    const auto until = Clock::now() + std::chrono::seconds(20);
    // Polls the link-up bit every 10 ms for at most 20 seconds.
    while ((hw->Read32(regs::STATUS) & regs::STATUS_LU) == 0) {
      CHECK(Clock::now() < until, "no link (STATUS %#x)", hw->Read32(regs::STATUS));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint32_t ral = hw->Read32(regs::RAL0), rah = hw->Read32(regs::RAH0);
    // The address is stored low byte first: RAL0 0x44332211 gives the first four bytes
    // 11:22:33:44, and the low two bytes of RAH0 give the last two.
    for (int i = 0; i < 4; ++i) mac.addr[i] = static_cast<uint8_t>(ral >> (8 * i));
    mac.addr[4] = static_cast<uint8_t>(rah);
    mac.addr[5] = static_cast<uint8_t>(rah >> 8);
    std::printf("guest_nic: link up, STATUS %#x, MAC %02x:%02x:%02x:%02x:%02x:%02x (RAH valid %d)\n",
                hw->Read32(regs::STATUS), mac.addr[0], mac.addr[1], mac.addr[2], mac.addr[3], mac.addr[4], mac.addr[5],
                (rah & regs::RAH_AV) != 0);

    Alloc(kRx * 16, &rxRing);
    Alloc(kTx * 16, &txRing);
    Alloc(kRx * kBuf, &rxBufs);
    Alloc(kTx * kBuf, &txBufs);
    // Each descriptor gets a fixed buffer at bus offset i * 2048 inside its block; these addresses
    // are set once and never rewritten.
    for (uint32_t i = 0; i < kRx; ++i) Rx(i)->address = rxBufs.bus + i * kBuf;
    for (uint32_t i = 0; i < kTx; ++i) Tx(i)->address = txBufs.bus + i * kBuf;
    // Clears all 128 entries of the multicast table.
    for (uint32_t i = 0; i < 128; ++i) hw->Write32(regs::MTA + 4 * i, 0);
    // Receive (manual 14.4): ring, head 0, tail one behind, 2048-byte buffers, broadcast, CRC stripped.
    hw->Write32(regs::RDBAL, static_cast<uint32_t>(rxRing.bus));
    hw->Write32(regs::RDBAH, static_cast<uint32_t>(rxRing.bus >> 32));
    hw->Write32(regs::RDLEN, kRx * 16);
    hw->Write32(regs::RDH, 0);
    hw->Write32(regs::RDT, kRx - 1);
    hw->Write32(regs::RCTL, regs::RCTL_EN | regs::RCTL_BAM | regs::RCTL_SECRC);
    // Transmit (manual 14.5).
    hw->Write32(regs::TDBAL, static_cast<uint32_t>(txRing.bus));
    hw->Write32(regs::TDBAH, static_cast<uint32_t>(txRing.bus >> 32));
    hw->Write32(regs::TDLEN, kTx * 16);
    hw->Write32(regs::TDH, 0);
    hw->Write32(regs::TDT, 0);
    hw->Write32(regs::TIPG, 10 | (8 << 10) | (6 << 20));
    hw->Write32(regs::TCTL, regs::TCTL_EN | regs::TCTL_PSP | (0x0F << 4) | (0x40 << 12));

    std::string error;
    CHECK(hw->ConnectInterrupt(
              [this] {
                const uint32_t icr = hw->Read32(regs::ICR);
                if (icr == 0) return false;
                std::lock_guard<std::mutex> lock(mutex);
                causes |= icr;
                ++interrupts;
                cv.notify_all();
                return true;
              },
              &error),
          "interrupt: %s", error.c_str());
    // Causes are unmasked only now, after the rings and the handler exist.
    hw->Write32(regs::IMS, regs::ICR_TXDW | regs::ICR_LSC | regs::ICR_RXT0 | regs::ICR_RXDMT0 | regs::ICR_RXO);
  }

  void Send(const std::string& text, const vexa::common::_MAC_ADDR_TAG& to) {
    regs::TxDescriptor* d = Tx(txNext);
    uint8_t* buf = txBufs.cpu + txNext * kBuf;
    // The text's terminating NUL is sent too (text.size() + 1); the frame goes into the fixed
    // buffer of slot txNext.
    const size_t n = vexa::common::BuildUdpFrame(buf, kBuf, Addresses(mac, to, true), 1,
                                                 reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    d->length = static_cast<uint16_t>(n);
    d->cmd = regs::TXD_CMD_EOP | regs::TXD_CMD_IFCS | regs::TXD_CMD_RS;
    d->status = 0;
    // Makes the descriptor and buffer writes visible before the tail write hands the slot to the
    // device.
    std::atomic_thread_fence(std::memory_order_release);
    txNext = (txNext + 1) % kTx;
    hw->Write32(regs::TDT, txNext);
    // Waits for this descriptor's done bit, up to 10 seconds; because each Send waits, at most one
    // descriptor is ever pending, so the transmit ring cannot overrun.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((reinterpret_cast<volatile regs::TxDescriptor*>(d)->status & regs::TXD_STAT_DD) == 0) {
      CHECK(Clock::now() < until, "transmit descriptor not done (TDH %u)", hw->Read32(regs::TDH));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // The next test message within `ms` (waiting on the interrupt), "" on time-out.
  std::string Receive(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto* d = reinterpret_cast<volatile regs::RxDescriptor*>(Rx(rxNext));
      if ((d->status & regs::RXD_STAT_DD) != 0) {
        // Orders the buffer reads after the done bit was seen.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::string m = Message(rxBufs.cpu + rxNext * kBuf, d->length);
        d->status = 0;
        hw->Write32(regs::RDT, rxNext);  // hands the buffer back; the tail stays one behind the head
        rxNext = (rxNext + 1) % kRx;
        // Frames that are not test messages are handed back and skipped, so the loop goes on to
        // the next descriptor without waiting.
        if (!m.empty()) return m;
        continue;
      }
      if (Clock::now() >= until) return {};
      std::unique_lock<std::mutex> lock(mutex);
      // The wait has no predicate; the 20 ms cap bounds any wake-up that arrives before the wait
      // starts, after which the descriptor is polled again.
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "uio") != 0 && std::strcmp(argv[1], "vfio") != 0)) {
    std::fprintf(stderr, "usage: %s uio|vfio PCI_ADDRESS\n", argv[0]);
    return 2;
  }
  Nic nic;
  std::string error;
  nic.hw = std::strcmp(argv[1], "uio") == 0 ? OpenUioAdapter(argv[2], &error) : OpenVfioAdapter(argv[2], &error);
  CHECK(nic.hw, "cannot open %s: %s", argv[2], error.c_str());
  std::printf("guest_nic: %s backend on %s, %04x:%04x, window %u bytes\n", nic.hw->Kind(), nic.hw->Location().c_str(),
              nic.hw->VendorId(), nic.hw->DeviceId(), nic.hw->WindowSize());
  // Both an unaligned offset and the offset equal to WindowSize must read as all ones.
  CHECK(nic.hw->Read32(3) == 0xFFFFFFFFu && nic.hw->Read32(nic.hw->WindowSize()) == 0xFFFFFFFFu,
        "reads outside the window must give all ones");
  nic.Start();

  std::string m;
  // Up to 60 broadcast hellos, each followed by up to 500 ms of listening, until a message
  // starting with "reply" arrives.
  for (int i = 0; i < 60 && m.rfind("reply", 0) != 0; ++i) {
    nic.Send("hello " + std::to_string(i), vexa::common::MAC_BROADCAST);
    m = nic.Receive(500);
  }
  CHECK(m.rfind("reply", 0) == 0, "no reply from the host");
  std::printf("guest_nic: '%s'\n", m.c_str());
  // The acknowledge carries the host's reply text and goes to the host's fixed MAC rather than
  // broadcast.
  nic.Send("ack " + m, kHostMac);

  // Numbered frames through the 32-descriptor ring many times over; a report after
  // each window, and after a quiet spell (the host then sends the window again).
  std::set<int> got;
  const auto until = Clock::now() + std::chrono::seconds(60);
  // got keeps distinct frame numbers, so frames the host sends again are not counted twice.
  while (static_cast<int>(got.size()) < kBurst) {
    CHECK(Clock::now() < until, "only %zu of %d frames arrived", got.size(), kBurst);
    m = nic.Receive(500);
    const size_t before = got.size();
    // Parses the number after the six characters of "burst ".
    if (m.rfind("burst ", 0) == 0) got.insert(std::atoi(m.c_str() + 6));
    // Reports after 500 ms of quiet, each time the distinct count grows to a multiple of kWindow
    // (for example 20, 40), and once all kBurst have arrived.
    if (m.empty() || (got.size() != before && got.size() % kWindow == 0) || static_cast<int>(got.size()) == kBurst)
      nic.Send("got " + std::to_string(got.size()), kHostMac);
  }
  int interrupts;
  uint32_t causes;
  {
    std::lock_guard<std::mutex> lock(nic.mutex);
    interrupts = nic.interrupts;
    causes = nic.causes;
  }
  std::printf("guest_nic: %zu of %d burst frames, %d interrupts (causes %#x), GPRC %u GPTC %u\n", got.size(), kBurst,
              interrupts, causes, nic.hw->Read32(0x4074), nic.hw->Read32(0x4080));
  CHECK(static_cast<int>(got.size()) == kBurst, "burst frames lost");
  // Needs at least two interrupts with both the transmit-done and receive-timer causes seen.
  CHECK(interrupts >= 2 && (causes & regs::ICR_TXDW) && (causes & regs::ICR_RXT0),
        "interrupts did not arrive or were not re-armed");
  nic.hw->DisconnectInterrupt();
  std::printf("guest_nic: PASS\n");
  return 0;
}
