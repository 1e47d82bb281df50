// The legacy internal interface under the exports: its information record,
// error texts and the port read with a 64-bit size.
#include <gtest/gtest.h>

#include <cstring>

#include "api/VexaClientDummy.h"
#include "test_env.h"
#include "transport/TLC.h"
#include "vexa/platform/debug.h"

using namespace _OldGenTL;

// The record is filled only with its full size of 776 bytes; one byte less is an invalid
// parameter, and the 0xAA fill shows nothing was written. On success the size stays 776 and the
// last byte of model is a NUL.
TEST(Legacy, InformationRecordNeedsItsWholeSize) {
  TL_INFO_RECORD rec;
  std::memset(&rec, 0xAA, sizeof rec);
  uint32_t size = sizeof rec - 1;
  EXPECT_EQ(__TLInfo(nullptr, &rec, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(rec.version, 0xAAAAAAAAu) << "nothing written on failure";
  size = sizeof rec;
  ASSERT_EQ(__TLInfo(nullptr, &rec, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 776u) << "the size is not changed";
  EXPECT_EQ(rec.version, 1u);
  EXPECT_EQ(rec.size, 776u);
  EXPECT_STREQ(rec.vendor, "Corvane_Meltrix_Electric_Inc");
  EXPECT_STREQ(rec.model, "QrXTLC");
  EXPECT_STREQ(rec.tlType, "GigE-Vision");
  EXPECT_EQ(rec.model[255], 0);
}

// Code GC_ERR_ERROR has a text, while code 5 answers GC_ERR_NO_DATA and a null text. The callback
// and buffer-ID calls fail with GC_ERR_ERROR, and the trace names the legacy function.
TEST(Legacy, ErrorTextsAndFixedFailures) {
  const char* text = "x";
  EXPECT_EQ(__GCGetErrorText(nullptr, GC_ERR_ERROR, &text), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "General error");
  EXPECT_EQ(__GCGetErrorText(nullptr, 5, &text), GC_ERR_NO_DATA);
  EXPECT_EQ(text, nullptr);
  vexa::platform::DebugCapture dbg;
  EXPECT_EQ(__TLSetCallback(nullptr, nullptr, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(__TLRemoveCallback(nullptr, nullptr), GC_ERR_ERROR);
  EXPECT_EQ(__DSGetBufferID(nullptr, 0, nullptr), GC_ERR_ERROR);
  EXPECT_NE(dbg.Text().find("(_OldGenTL::__TLSetCallback)"), std::string::npos) << dbg.Text();
  CVexa a, b;
  EXPECT_EQ(&(a = b), &a);
}

// __GCReadData takes a 64-bit size; a size of 2^32 + 4 is refused with GC_ERR_ERROR although its
// low 32 bits are 4. __TLGetXml reads the URL from the current controller, so after __TLClose it
// answers GC_ERR_INVALID_HANDLE.
TEST(Legacy, TransportLayerPortWithA64BitSize) {
  vexa::test::ScopedConfigDir cfg;
  TL_HANDLE tl = nullptr;
  ASSERT_EQ(__TLOpen(nullptr, nullptr, &tl), GC_ERR_SUCCESS);
  uint32_t v = 0;
  uint64_t size = 4;
  ASSERT_EQ(__GCReadData(tl, 0, TLC_REGISTER_NUM_OF_RETRIES, &v, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 3u);
  size = (uint64_t{1} << 32) | 4;  // not a 4-byte access, whatever the low word says
  EXPECT_EQ(__GCReadData(tl, 0, TLC_REGISTER_NUM_OF_RETRIES, &v, &size), GC_ERR_ERROR);
  EXPECT_EQ(__GCReadData(tl, 0, 0, &v, nullptr), GC_ERR_INVALID_PARAMETER);
  char url[64];
  uint32_t urlSize = sizeof url;
  ASSERT_EQ(__TLGetXml(nullptr, url, &urlSize), GC_ERR_SUCCESS);
  EXPECT_STREQ(url, "file:TLCGigE_Kesmo_v1.xml");
  EXPECT_EQ(__TLClose(tl), GC_ERR_SUCCESS);
  EXPECT_EQ(__TLGetXml(nullptr, url, &urlSize), GC_ERR_INVALID_HANDLE) << "no controller any more";
}
