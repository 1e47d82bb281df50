/* vexa: the library's error history and device status texts.
 *
 * Internal failures are kept as library error codes laid out like message
 * identifiers: bits 31..30 severity (01 information, 10 warning, 11 error),
 * bits 23..16 facility, bits 15..0 the code. Vexa_GetLastError gives the code of
 * the last failure (0 after success); each Vexa_GetLastErrorInfo call takes one
 * record from the history, newest first, and formats it into the caller's buffer. */
#ifndef VEXA_ERRORS_H
#define VEXA_ERRORS_H

#include <stdint.h>

#include "vexa/gentl.h"

#ifdef __cplusplus
extern "C" {
#endif

VEXA_API uint32_t Vexa_GetLastError(void);
/* Returns `buffer` filled with a NUL-terminated description, or null when there is
 * no record left or the text (with its NUL) does not fit into `size` bytes. */
VEXA_API char* Vexa_GetLastErrorInfo(char* buffer, uint32_t size);

/* Library error codes. */
#define VEXA_E_NO_HIDDEN_MEMORY 0x40010001u
#define VEXA_E_GVCP_COMMUNICATION 0x800F0000u
#define VEXA_E_GVCP_BAD_PARAMETER 0x80020000u
#define VEXA_E_ALREADY_GRABBING 0xC0030001u
#define VEXA_E_NO_VALID_CONFIGURATION 0xC0030002u
#define VEXA_E_NO_MEMORY_FOR_GRAB 0xC0030003u
#define VEXA_E_ILLEGAL_PACKET_SIZE 0xC0030004u
#define VEXA_E_LOST_HEARTBEAT 0x80030005u
#define VEXA_E_NO_ZEPHRA_NIC 0x80050001u
#define VEXA_E_NO_ZEPHRA_REGISTRY 0x80050002u
#define VEXA_E_ZEPHRA_START 0xC0050003u
#define VEXA_E_SOCKET_OPEN 0xC0FF0001u
#define VEXA_E_THREAD_START 0xC0FF0002u
#define VEXA_E_OUT_OF_MEMORY 0xC0FF0003u
#define VEXA_E_BUFFER_TOO_SMALL 0x80FF0004u
#define VEXA_E_BAD_PARAMETER 0x80FF0005u
#define VEXA_E_BAD_OBJECT 0x80FF0006u
#define VEXA_E_NO_LINK 0x80FF0007u
#define VEXA_E_NO_DEVICE 0x80FF0008u
/* A device's GVCP status word S (as its two bytes stand on the wire, read
 * little-endian) is recorded as 0x800F0000 | S. */
#define VEXA_E_GVCP_STATUS(carried) (0x800F0000u | ((uint32_t)(carried)&0xFFFFu))

#ifdef __cplusplus
}

/* Status texts of a device, one table per opened device. Codes are GigE Vision
 * status words in the library's carried form (0x8001 is stored as 0x0180). */
class VEXA_API Errors {
 public:
  static constexpr int kCapacity = 15;
  Errors();
  // Texts are held inline, so copies are independent and nothing leaks.
  Errors(const Errors&) = default;
  Errors& operator=(const Errors&) = default;

  uint16_t GetErrorCode(int index) const;
  bool SetErrorCode(int index, uint16_t code);
  bool SetErrorMsg(int index, const char* text);
  const char* GetErrorMsg(uint16_t code) const;
  bool InsertErrorCode(uint16_t code, const char* text);
  bool DeleteErrorCode(uint16_t code);
  int Count() const { return m_count; }

 private:
  int32_t m_count;
  uint16_t m_codes[kCapacity];
  bool m_hasMsg[kCapacity];
  char m_msgs[kCapacity][256];
};
#endif

#endif /* VEXA_ERRORS_H */
