// Device status texts: GigE Vision status words and what they mean.
#include "vexa/errors.h"

#include <cstring>
#include <iterator>

namespace {
// Pairs a device status word with its text; the words are matched exactly as written here.
struct StatusText {
  uint16_t code;
  const char* text;
};
// Inserted in this order by the constructor. The static_assert below makes the table fill every
// slot, so once constructed, a code not listed here can only be added after `m_count` drops below
// `kCapacity`.
constexpr StatusText kDefaults[] = {
    {0x0180, "GEV_STATUS_NOT_IMPLEMENTED \n\n Error code : 0x8001"},
    {0x0280, "GEV_STATUS_INVALID_PARAMETER \n\n Error code : 0x8002"},
    {0x0380, "GEV_STATUS_INVALID_ADDRESS \n\n Error code : 0x8003"},
    {0x0480, "GEV_STATUS_WRITE_PROTECT \n\n Error code : 0x8004"},
    {0x0580, "GEV_STATUS_BAD_ALIGNMENT \n\n Error code : 0x8005"},
    {0x0680, "GEV_STATUS_ACCESS_DENIED \n\n Error code : 0x8006"},
    {0x0780, "GEV_STATUS_BUSY \n\n Error code : 0x8007"},
    {0x0880, "GEV_STATUS_LOCAL_PROBLEM \n\n Error code : 0x8008"},
    {0x0980, "GEV_STATUS_MSG_MISMATCH \n\n Error code : 0x8009"},
    {0x0A80, "GEV_STATUS_INVALID_PROTOCOL \n\n Error code : 0x800A"},
    {0x0B80, "GEV_STATUS_NO_MSG \n\n Error code : 0x800B"},
    {0x0C80, "GEV_STATUS_PACKET_UNAVAILABLE \n\n Error code : 0x800C"},
    {0x0D80, "GEV_STATUS_DATA_OVERRUN \n\n Error code : 0x800D"},
    {0x0E80, "GEV_STATUS_INVALID_HEADER \n\n Error code : 0x800E"},
    {0xFF8F, "GEV_STATUS_ERROR \n\n Error code : 0x8FFF"},
};
static_assert(std::size(kDefaults) == Errors::kCapacity);
}  // namespace

// Each slot is reset to 0xFFFD with no message before the defaults go in. `m_count` then ends at
// 15, one per distinct row of `kDefaults`.
Errors::Errors() : m_count(0) {
  for (int i = 0; i < kCapacity; ++i) {
    m_codes[i] = 0xFFFD;
    m_hasMsg[i] = false;
    m_msgs[i][0] = 0;
  }
  for (const auto& d : kDefaults) InsertErrorCode(d.code, d.text);
}

// An index out of range reads as 0xFFFD, the same value an unfilled slot holds.
uint16_t Errors::GetErrorCode(int index) const { return index >= 0 && index < kCapacity ? m_codes[index] : 0xFFFD; }

bool Errors::SetErrorCode(int index, uint16_t code) {
  if (index < 0 || index >= kCapacity) return false;
  m_codes[index] = code;
  return true;
}

// Copies at most 255 characters and always terminates the text. A null `text` is stored as an
// empty text but still marks the slot as having a message, so `GetErrorMsg` returns "" rather than
// nullptr.
bool Errors::SetErrorMsg(int index, const char* text) {
  if (index < 0 || index >= kCapacity) return false;
  std::strncpy(m_msgs[index], text ? text : "", 255);
  m_msgs[index][255] = 0;
  m_hasMsg[index] = true;
  return true;
}

// Linear search over the filled slots; the first slot holding `code` decides. A code that is
// absent, or present without a message, gives nullptr.
const char* Errors::GetErrorMsg(uint16_t code) const {
  for (int i = 0; i < m_count; ++i)
    if (m_codes[i] == code) return m_hasMsg[i] ? m_msgs[i] : nullptr;
  return nullptr;
}

// A code already present only has its text replaced. A new one is appended at `m_count`, and false
// comes back only when every slot is in use.
bool Errors::InsertErrorCode(uint16_t code, const char* text) {
  for (int i = 0; i < m_count; ++i)
    if (m_codes[i] == code) return SetErrorMsg(i, text);
  if (m_count >= kCapacity) return false;
  m_codes[m_count] = code;
  SetErrorMsg(m_count, text);
  ++m_count;
  return true;
}

// The slot keeps its place and `m_count` stays the same. Its code becomes 0 and its message is
// cleared.
bool Errors::DeleteErrorCode(uint16_t code) {
  for (int i = 0; i < m_count; ++i) {
    if (m_codes[i] == code) {
      m_codes[i] = 0;
      m_hasMsg[i] = false;
      m_msgs[i][0] = 0;
      return true;
    }
  }
  return false;
}
