// The hardware layer: adapter reset, the receive and transmit descriptor rings,
// the interrupt routine and the receive and transmit-done deferred calls. Section
// numbers refer to the 8254x public software developer's manual.
#include <cstring>

#include "vexa/common/byteorder.h"
#include "vexa/common/netframe.h"
#include "vexa/zephra/regs_8254x.h"
#include "zephra_internal.h"

namespace vexa::zephra {

using namespace vexa::platform;
using namespace regs;

namespace {

// One ring: (count + 1) x 16 bytes, its start rounded up to 16 bytes, and one
// zeroed 16 KiB buffer per descriptor whose address is written once.
NTSTATUS AllocateRing(Device& d, uint32_t count, DmaBlock* ring, uint8_t** start, std::vector<DmaBlock>* buffers,
                      const char* routine, const char* ringWhat, const char* bufWhat) {
  std::string why;
  if (!d.hw->AllocateDma((size_t{count} + 1) * 16, ring, &why)) {
    d.Log(kLogFailures, "Zephra:%s: %s: Out of memory\n", routine, ringWhat);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const uint64_t aligned = (ring->bus + 15) & ~uint64_t{15};
  *start = ring->cpu + (aligned - ring->bus);
  buffers->assign(count, DmaBlock{});
  for (uint32_t i = 0; i < count; ++i) {
    if (!d.hw->AllocateDma(kFrameBufferSize, &(*buffers)[i], &why)) {
      d.Log(kLogFailures, "Zephra:%s: %s: Out of memory\n", routine, bufWhat);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset((*buffers)[i].cpu, 0, kFrameBufferSize);
    auto* desc = reinterpret_cast<RxDescriptor*>(*start + size_t{i} * 16);  // same address field for both kinds
    desc->address = (*buffers)[i].bus;
  }
  return STATUS_SUCCESS;
}

void FreeRing(Device& d, DmaBlock* ring, uint8_t** start, std::vector<DmaBlock>* buffers) {
  for (DmaBlock& b : *buffers) d.hw->FreeDma(&b);
  buffers->clear();
  d.hw->FreeDma(ring);
  *start = nullptr;
}

uint64_t BusOf(const DmaBlock& ring, const uint8_t* start) {
  return ring.bus + static_cast<uint64_t>(start - ring.cpu);
}

}  // namespace

bool Device::ZPInitialize(std::string* error) {
  // The interrupt routine reads the cause register and queues the deferred calls.
  KeInitializeDpc(&rxDpc, ZPReceiveDPC, this, queue);
  KeInitializeDpc(&txDpc, ZPSendDPC, this, queue);
  std::string why;
  if (!hw->ConnectInterrupt([this] { return ZPISR(); }, &why)) {
    Log(kLogFailures, "Zephra:ZPInitialize: Cannot register ISR: %s\n", why.c_str());
    if (error) *error = "Cannot register ISR: " + why;
    return false;
  }
  return true;
}

void Device::ZPDeinitialize() {
  hw->DisconnectInterrupt();
  KeRemoveQueueDpc(&rxDpc);
  KeRemoveQueueDpc(&txDpc);
  queue->FlushDpcs();
}

// E. Reset and enable the adapter (13.4.1 CTRL, 13.4.20 IMS).
NTSTATUS Device::ZPInitializeAdapter() {
  hw->Write32(CTRL, hw->Read32(CTRL) | CTRL_RST);
  hw->DelayMicroseconds(10);
  hw->Write32(CTRL, hw->Read32(CTRL) | CTRL_SLU);
  hw->Write32(CTRL, hw->Read32(CTRL) | CTRL_TFCE);
  const uint32_t ral = hw->Read32(RAL0), rah = hw->Read32(RAH0);
  for (int i = 0; i < 4; ++i) mac[i] = static_cast<uint8_t>(ral >> (8 * i));
  mac[4] = static_cast<uint8_t>(rah);
  mac[5] = static_cast<uint8_t>(rah >> 8);
  Log(kLogInfo, "Zephra:ZPInitializeAdapter: MAC %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3],
      mac[4], mac[5]);
  hw->Write32(IMS, ICR_SRPD | ICR_LSC | ICR_TXQE | ICR_TXDW);
  return STATUS_SUCCESS;
}

// F. The receive ring (3.2.6 receive descriptor queue, 13.4.22 RCTL).
NTSTATUS Device::ZPInitializeReceive() {
  std::lock_guard lk(rxLock);
  NTSTATUS s = AllocateRing(*this, rxCount, &rxRing, &rxStart, &rxBuffers, "ZPInitializeReceive",
                            "Allocating receive descriptors", "Allocating receive buffer");
  if (!NT_SUCCESS(s)) {
    FreeRing(*this, &rxRing, &rxStart, &rxBuffers);
    return s;
  }
  const uint64_t bus = BusOf(rxRing, rxStart);
  hw->Write32(RDBAH, hw->Dma64() ? static_cast<uint32_t>(bus >> 32) : 0);
  hw->Write32(RDBAL, static_cast<uint32_t>(bus));
  hw->Write32(RDLEN, rxCount * 16);
  hw->Write32(RDH, 0);
  hw->Write32(RDT, rxCount - 1);
  hw->Write32(RDTR, 0);
  hw->Write32(RSRPD, 600);  // a frame below 600 bytes raises the small-packet interrupt
  hw->Write32(IMS, hw->Read32(IMS) | ICR_SRPD);
  hw->Write32(IMS, hw->Read32(IMS) | ICR_RXDMT0);
  // Adapters that never raise the small-packet cause (the 82540EM QEMU emulates is
  // one) would leave every acknowledge on the ring until it is half full: the
  // receive timer (RDTR 0: at once) starts processing for them.
  hw->Write32(IMS, hw->Read32(IMS) | ICR_RXT0);
  uint32_t rctl = hw->Read32(RCTL);
  rctl = (rctl & ~RCTL_BSIZE_MASK) | RCTL_BSIZE_01;
  rctl &= ~RCTL_RDMTS_MASK;  // threshold: half the ring
  rctl |= RCTL_MO_01;
  rctl |= RCTL_BSEX;   // 16 384-byte buffers
  rctl |= RCTL_SECRC;  // CRC stripped
  rctl |= RCTL_LPE;    // long frames
  rctl |= RCTL_SBP;
  rctl &= ~RCTL_LBM_MASK;
  rctl |= RCTL_DPF;  // pause frames discarded
  rctl |= RCTL_BAM;  // broadcast accepted
  hw->Write32(RCTL, rctl);
  rxNext = 0;
  rxLive = true;
  hw->Write32(RCTL, rctl | RCTL_EN);
  return STATUS_SUCCESS;
}

// G. The transmit ring (3.3.4, 13.4.33 TCTL).
NTSTATUS Device::ZPInitializeSend() {
  std::lock_guard lk(txLock);
  NTSTATUS s = AllocateRing(*this, txCount, &txRing, &txStart, &txBuffers, "ZPInitializeSend",
                            "Allocating send descriptors", "Allocating send buffer");
  if (!NT_SUCCESS(s)) {
    FreeRing(*this, &txRing, &txStart, &txBuffers);
    return s;
  }
  hw->Write32(TCTL, 0x000400F8);  // PSP, collision threshold 0x0F, collision distance 0x40
  const uint64_t bus = BusOf(txRing, txStart);
  hw->Write32(TDBAH, hw->Dma64() ? static_cast<uint32_t>(bus >> 32) : 0);
  hw->Write32(TDBAL, static_cast<uint32_t>(bus));
  hw->Write32(TDLEN, txCount * 16);
  hw->Write32(TDH, 0);
  hw->Write32(TDT, 0);
  txTail = txClean = 0;
  txLive = true;
  hw->Write32(TCTL, hw->Read32(TCTL) | TCTL_EN);
  return STATUS_SUCCESS;
}

// K. Stop, in this order: receiver off, transmit ring, receive ring, adapter reset.
void Device::ZPDeinitializeSend() {
  hw->Write32(RCTL, hw->Read32(RCTL) & ~RCTL_EN);
  std::lock_guard lk(txLock);
  hw->Write32(TCTL, hw->Read32(TCTL) & ~TCTL_EN);
  txLive = false;
  FreeRing(*this, &txRing, &txStart, &txBuffers);
}

void Device::ZPDeinitializeReceive() {
  std::lock_guard lk(rxLock);
  hw->Write32(RCTL, hw->Read32(RCTL) & ~RCTL_EN);
  rxLive = false;
  FreeRing(*this, &rxRing, &rxStart, &rxBuffers);
}

void Device::ZPDeinitializeAdapter() {
  hw->Write32(IMC, 0xFFFFFFFFu);
  hw->Write32(CTRL, hw->Read32(CTRL) | CTRL_RST);
  hw->DelayMicroseconds(10);
}

// H. Reads (and so clears) the causes and queues the deferred calls.
bool Device::ZPISR() {
  const uint32_t icr = hw->Read32(ICR);
  if (icr == 0 || icr == 0xFFFFFFFFu) return false;  // not ours, or the adapter is gone
  if (icr & ICR_LSC) Log(kLogInfo, "Zephra:ZPISR: Link %s\n", (hw->Read32(STATUS) & STATUS_LU) ? "up" : "down");
  if (icr & ICR_TXDW) KeInsertQueueDpc(&txDpc, nullptr, nullptr);
  if (icr & (ICR_SRPD | ICR_RXDMT0 | ICR_RXT0)) KeInsertQueueDpc(&rxDpc, nullptr, nullptr);
  return true;
}

// I. Hands every frame up to the hardware head to the engine and gives the
// descriptors back one behind (RDT never equals RDH).
void Device::ZPReceiveDPC(KDpc*, void* context, void*, void*) {
  auto* d = static_cast<Device*>(context);
  std::lock_guard lk(d->rxLock);
  if (!d->rxLive) return;
  d->counters.receiveRuns++;
  const uint32_t head = d->hw->Read32(RDH);
  if (head >= d->rxCount) return;  // a value no adapter of ours reports
  while (d->rxNext != head) {
    const uint32_t i = d->rxNext;
    const auto* desc = reinterpret_cast<const RxDescriptor*>(d->rxStart + size_t{i} * 16);
    const uint32_t length = desc->length;
    d->counters.framesReceived++;
    // The length is the adapter's word: it is bounded by the buffer before use.
    if (length <= kFrameBufferSize)
      d->ZPProcessReceivedPacket(d->rxBuffers[i].cpu, length);
    else
      d->counters.framesDropped++;
    d->hw->Write32(RDT, i);
    d->rxNext = (i + 1) % d->rxCount;
  }
}

// 5.3 E. Posts one frame at the transmit tail.
NTSTATUS Device::ZPSendPacket(const Socket* socket, const ZP_ENDPOINT* dst, const uint8_t* data, uint32_t length,
                              Irp* request) {
  const uint32_t total = socket ? length + 42 : length;
  std::lock_guard lk(txLock);
  if (!txLive || total > kFrameBufferSize || total < 14) {
    counters.sendRefused++;
    return total > kFrameBufferSize ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
  }
  // A descriptor is free when (TDT + 1) mod T != TDH.
  if ((txTail + 1) % txCount == hw->Read32(TDH)) {
    counters.sendRefused++;
    return STATUS_UNSUCCESSFUL;
  }
  uint8_t* f = txBuffers[txTail].cpu;
  if (!socket) {
    std::memcpy(f, data, length);
  } else {
    std::memcpy(f, dst->Mac, 6);
    std::memcpy(f + 6, socket->endpoint.Mac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = f + 14;
    std::memset(ip, 0, 20);
    ip[0] = 0x45;
    common::StoreBE16(ip + 2, static_cast<uint16_t>(length + 28));
    ip[8] = 128;
    ip[9] = 17;
    std::memcpy(ip + 12, &socket->endpoint.Address, 4);
    std::memcpy(ip + 16, &dst->Address, 4);
    common::StoreBE16(ip + 10, common::InternetChecksum(ip, 20));
    uint8_t* udp = f + 34;
    std::memcpy(udp, &socket->endpoint.Port, 2);
    std::memcpy(udp + 2, &dst->Port, 2);
    common::StoreBE16(udp + 4, static_cast<uint16_t>(length + 8));
    udp[6] = udp[7] = 0;
    if (length) std::memcpy(f + 42, data, length);
  }
  auto* desc = reinterpret_cast<TxDescriptor*>(txStart + size_t{txTail} * 16);
  desc->length = static_cast<uint16_t>(total);
  desc->cso = 0;
  desc->cmd = TXD_CMD_EOP | TXD_CMD_IFCS | TXD_CMD_RS;  // 0x0B
  desc->status = 0;
  sendQueue.push_back(request);
  counters.framesSent++;
  txTail = (txTail + 1) % txCount;
  hw->Write32(TDT, txTail);
  return STATUS_SUCCESS;
}

bool RingPath::Send(const uint8_t* frame, uint32_t length) {
  return NT_SUCCESS(d_->ZPSendPacket(nullptr, nullptr, frame, length, nullptr));
}

// 5.3 F. Retires every descriptor the adapter has finished, oldest request first.
void Device::ZPSendDPC(KDpc*, void* context, void*, void*) {
  auto* d = static_cast<Device*>(context);
  std::vector<Irp*> done;
  {
    std::lock_guard lk(d->txLock);
    if (!d->txLive) return;
    const uint32_t head = d->hw->Read32(TDH);
    if (head >= d->txCount) return;
    while (d->txClean != head) {
      if (d->sendQueue.empty()) {
        d->Log(kLogFailures, "Zephra:ZPSendDPC: No SendPacket IRP\n");
        break;
      }
      Irp* irp = d->sendQueue.front();
      d->sendQueue.pop_front();
      if (irp) done.push_back(irp);
      d->txClean = (d->txClean + 1) % d->txCount;
    }
  }
  // Completed outside the ring lock; a request whose cancel routine runs is left to it.
  for (Irp* irp : done)
    if (IoSetCancelRoutine(irp, nullptr)) Complete(irp, STATUS_SUCCESS, 0);
}

}  // namespace vexa::zephra
