// Register offsets and bits of the Intel 8254x controllers used by the engine and
// by the software device model, named as in the controller's public software
// developer's manual (section 13, "General Register Descriptions"; descriptor
// layouts from section 3.2.3 "Receive Descriptor Format" and 3.3.3 "Legacy
// Transmit Descriptor Format").
#pragma once
#include <cstdint>

namespace vexa::zephra::regs {

// Byte offsets into the register window, each 4-aligned as Read32 and Write32 require.
inline constexpr uint32_t CTRL = 0x0000;
inline constexpr uint32_t STATUS = 0x0008;
inline constexpr uint32_t EECD = 0x0010;
inline constexpr uint32_t CTRL_EXT = 0x0018;
inline constexpr uint32_t ICR = 0x00C0;
inline constexpr uint32_t ICS = 0x00C8;
inline constexpr uint32_t IMS = 0x00D0;
inline constexpr uint32_t IMC = 0x00D8;
inline constexpr uint32_t RCTL = 0x0100;
inline constexpr uint32_t TCTL = 0x0400;
inline constexpr uint32_t TIPG = 0x0410;
// Each ring base is split into a low and a high register 4 bytes apart; the high halves are
// written only when the backend reports Dma64().
inline constexpr uint32_t RDBAL = 0x2800;
inline constexpr uint32_t RDBAH = 0x2804;
inline constexpr uint32_t RDLEN = 0x2808;
inline constexpr uint32_t RDH = 0x2810;
inline constexpr uint32_t RDT = 0x2818;
inline constexpr uint32_t RDTR = 0x2820;
inline constexpr uint32_t RSRPD = 0x2C00;
inline constexpr uint32_t TDBAL = 0x3800;
inline constexpr uint32_t TDBAH = 0x3804;
inline constexpr uint32_t TDLEN = 0x3808;
inline constexpr uint32_t TDH = 0x3810;
inline constexpr uint32_t TDT = 0x3818;
// 128 registers of 4 bytes span 0x5200 to 0x53FC.
inline constexpr uint32_t MTA = 0x5200;  // 128 registers
inline constexpr uint32_t RAL0 = 0x5400;
inline constexpr uint32_t RAH0 = 0x5404;

// CTRL
inline constexpr uint32_t CTRL_SLU = 0x40;
inline constexpr uint32_t CTRL_RST = 0x04000000;
inline constexpr uint32_t CTRL_TFCE = 0x10000000;
// STATUS
inline constexpr uint32_t STATUS_LU = 0x2;
// Interrupt causes (ICR, IMS, IMC, ICS)
inline constexpr uint32_t ICR_TXDW = 0x1;
inline constexpr uint32_t ICR_TXQE = 0x2;
inline constexpr uint32_t ICR_LSC = 0x4;
inline constexpr uint32_t ICR_RXDMT0 = 0x10;
inline constexpr uint32_t ICR_RXO = 0x40;
inline constexpr uint32_t ICR_RXT0 = 0x80;
inline constexpr uint32_t ICR_SRPD = 0x10000;
// RCTL
inline constexpr uint32_t RCTL_EN = 0x2;
inline constexpr uint32_t RCTL_SBP = 0x4;
inline constexpr uint32_t RCTL_UPE = 0x8;
inline constexpr uint32_t RCTL_MPE = 0x10;
inline constexpr uint32_t RCTL_LPE = 0x20;
// Multi-bit fields: LBM is bits 6-7, RDMTS bits 8-9 and BSIZE bits 16-17; RCTL_BSIZE_01 is the
// value 1 placed in the BSIZE field (1 << 16).
inline constexpr uint32_t RCTL_LBM_MASK = 0xC0;
inline constexpr uint32_t RCTL_RDMTS_MASK = 0x300;
inline constexpr uint32_t RCTL_MO_01 = 0x1000;
inline constexpr uint32_t RCTL_BAM = 0x8000;
inline constexpr uint32_t RCTL_BSIZE_MASK = 0x30000;
inline constexpr uint32_t RCTL_BSIZE_01 = 0x10000;
inline constexpr uint32_t RCTL_DPF = 0x400000;
inline constexpr uint32_t RCTL_BSEX = 0x02000000;
inline constexpr uint32_t RCTL_SECRC = 0x04000000;
// TCTL
inline constexpr uint32_t TCTL_EN = 0x2;
inline constexpr uint32_t TCTL_PSP = 0x8;
// RAH
inline constexpr uint32_t RAH_AV = 0x80000000u;

// Legacy descriptors, 16 bytes each.
#pragma pack(push, 1)
struct RxDescriptor {
  // A bus address, the DmaBlock's bus side, not a CPU pointer.
  uint64_t address;
  uint16_t length;
  uint16_t checksum;
  uint8_t status;
  uint8_t errors;
  uint16_t special;
};
struct TxDescriptor {
  uint64_t address;
  uint16_t length;
  uint8_t cso;
  uint8_t cmd;
  uint8_t status;
  uint8_t css;
  uint16_t special;
};
#pragma pack(pop)
// Packing to 1 keeps the fields at the offsets the adapter uses, 8+2+2+1+1+2 = 16 bytes, so a ring
// of 256 descriptors fills exactly one 4096-byte DMA block.
static_assert(sizeof(RxDescriptor) == 16 && sizeof(TxDescriptor) == 16, "8254x descriptors");

// RXD_ bits test a receive descriptor's status byte; TXD_CMD_ bits go into a transmit descriptor's
// cmd byte, and TXD_STAT_DD is read back from its status byte.
inline constexpr uint8_t RXD_STAT_DD = 0x1;
inline constexpr uint8_t RXD_STAT_EOP = 0x2;
inline constexpr uint8_t TXD_CMD_EOP = 0x1;
inline constexpr uint8_t TXD_CMD_IFCS = 0x2;
inline constexpr uint8_t TXD_CMD_RS = 0x8;
inline constexpr uint8_t TXD_STAT_DD = 0x1;

}  // namespace vexa::zephra::regs
