/* Camera Link serial checks through clserqrx, using only its four functions (and
 * the C library to look at urt.log). One case per run, named by the first
 * argument; the driver script sets up the bus, the simulated cameras and the
 * current folder. Prints what failed and exits 1 on any failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexa/clserqrx.h"

static int failures = 0;

#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fputc('\n', stderr);                                                     \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

enum { kGuard = 32, kGuardByte = 0xA5 };

/* The whole log, NUL-terminated (empty when there is none). */
static char* ReadLog(const char* name) {
  FILE* f = fopen(name, "rb");
  char* text = calloc(1, 1);
  size_t n = 0;
  if (!f) return text;
  for (;;) {
    char chunk[4096];
    size_t got = fread(chunk, 1, sizeof chunk, f);
    if (got == 0) break;
    text = realloc(text, n + got + 1);
    memcpy(text + n, chunk, got);
    n += got;
    text[n] = 0;
  }
  fclose(f);
  return text;
}

static int Count(const char* text, const char* what) {
  int n = 0;
  for (const char* p = strstr(text, what); p; p = strstr(p + 1, what)) ++n;
  return n;
}

/* One read into a buffer of `size` bytes followed by guard bytes; checks the
 * guards and the terminating NUL, appends the bytes to out. Returns the result. */
static int GuardedRead(void* ref, uint32_t size, char* out, size_t* outLen, size_t outCap) {
  unsigned char* buf = malloc(size + kGuard);
  memset(buf, kGuardByte, size + kGuard);
  uint32_t n = size;
  int rc = clSerialRead(ref, (int8_t*)buf, &n, 1000);
  for (int i = 0; i < kGuard; ++i) CHECK(buf[size + i] == kGuardByte, "guard byte %d after a %u-byte buffer", i, size);
  if (rc == 0) {
    CHECK(n < size, "%u bytes reported in a %u-byte buffer (no room for the NUL)", n, size);
    if (n < size) {
      CHECK(buf[n] == 0, "no NUL after %u bytes", n);
      if (*outLen + n <= outCap) {
        memcpy(out + *outLen, buf, n);
        *outLen += n;
      }
    }
  }
  free(buf);
  return rc;
}

/* Reads until `want` bytes came or a read fails. */
static size_t ReadAll(void* ref, uint32_t size, char* out, size_t want) {
  size_t len = 0;
  while (len < want) {
    if (GuardedRead(ref, size, out, &len, want) != 0) break;
  }
  return len;
}

static int Write(void* ref, const char* text, uint32_t* size) {
  char* copy = strdup(text);
  int rc = clSerialWrite(ref, (int8_t*)copy, size, 1000);
  free(copy);
  return rc;
}

static void* Open(void) {
  void* ref = (void*)1;
  int rc = clSerialInit(0, &ref);
  CHECK(rc == 0, "clSerialInit(0) gave %d", rc);
  CHECK(rc != 0 || ref != NULL, "no reference");
  return rc == 0 ? ref : NULL;
}

/* Write a command, read the camera's echo back through a small buffer. */
static void CaseEcho(int checkLog) {
  void* ref = Open();
  if (!ref) return;
  const char* cmd = "exposure 1500\r";
  uint32_t size = (uint32_t)strlen(cmd) + 1;
  CHECK(Write(ref, cmd, &size) == 0, "write failed");
  CHECK(size == strlen(cmd), "write sent %u bytes", size);
  char got[64] = {0};
  size_t len = ReadAll(ref, 8, got, strlen(cmd));
  CHECK(len == strlen(cmd) && memcmp(got, cmd, len) == 0, "echo '%.*s'", (int)len, got);
  CHECK(clSerialClose(ref) == 0, "close");
  if (!checkLog) return;
  char* log = ReadLog("urt.log");
  CHECK(strstr(log,
               ":Init\n\nInitialize the COM runtime...\nGet the class factory interface for the QRXReg "
               "class...\nCreate the QRXReg object and get back the IUART interface...\n"),
        "init lines missing:\n%s", log);
  CHECK(strstr(log, ":clSerialWrite entered\n\n") && strstr(log, ":clSerialRead\n\n"), "labels missing");
  CHECK(strstr(log, ":Close\n**************************************\n\n"), "close label missing");
  CHECK(!strstr(log, "Error"), "an error was logged:\n%s", log);
  free(log);
}

/* A scripted reply longer than the read buffer, and one longer than the camera's
 * receive window, come back whole across several reads; every read is cut at
 * the buffer with its NUL, never past it. */
static void CaseSplit(const char* request, const char* reply, uint32_t bufSize) {
  void* ref = Open();
  if (!ref) return;
  uint32_t size = (uint32_t)strlen(request);
  CHECK(Write(ref, request, &size) == 0, "write failed");
  size_t want = strlen(reply);
  char* got = calloc(1, want + 1);
  /* The first read fills the buffer exactly: size - 1 bytes and the NUL. */
  size_t len = 0;
  CHECK(GuardedRead(ref, bufSize, got, &len, want) == 0, "first read failed");
  len += ReadAll(ref, bufSize, got + len, want - len);
  CHECK(len == want && memcmp(got, reply, want) == 0, "reply of %zu bytes came as %zu: '%s'", want, len, got);
  free(got);
  clSerialClose(ref);
}

/* Nothing comes back: the read fails and says so in the log; the port still works. */
static void CaseTimeout(void) {
  void* ref = Open();
  if (!ref) return;
  char buf[16];
  uint32_t size = sizeof buf;
  CHECK(clSerialRead(ref, (int8_t*)buf, &size, 10) == -1, "a read with nothing waiting succeeded");
  char* log = ReadLog("urt.log");
  CHECK(strstr(log, "ReadUART Error, return value is: "), "no read error in the log:\n%s", log);
  free(log);
  size = 3;
  CHECK(Write(ref, "ok\r", &size) == 0, "write after a time-out failed");
  char got[8] = {0};
  CHECK(ReadAll(ref, sizeof got, got, 3) == 3 && memcmp(got, "ok\r", 3) == 0, "echo after a time-out: '%s'", got);
  clSerialClose(ref);
}

/* The fixed reply comes late (after the camera's delay): the read waits for it. */
static void CaseSlow(void) {
  void* ref = Open();
  if (!ref) return;
  uint32_t size = 7;
  CHECK(Write(ref, "status\r", &size) == 0, "write failed");
  char got[16] = {0};
  CHECK(ReadAll(ref, sizeof got, got, 7) == 7 && memcmp(got, "ready\r\n", 7) == 0, "late reply: '%s'", got);
  clSerialClose(ref);
}

/* No camera answers where the server looks: the object exists, the write fails. */
static void CaseNoCamera(void) {
  void* ref = Open();
  if (!ref) return;
  uint32_t size = 4;
  CHECK(Write(ref, "abc\r", &size) == -1, "a write without a camera succeeded");
  char* log = ReadLog("urt.log");
  CHECK(strstr(log, "WriteUART Error, return value is: "), "no write error in the log:\n%s", log);
  free(log);
  clSerialClose(ref);
}

/* Serial index 1: -1, a null reference, only the header in the log. A second
 * call leaves a second header. */
static void CaseIndex(void) {
  void* ref = (void*)1;
  CHECK(clSerialInit(1, &ref) == -1, "index 1 accepted");
  CHECK(ref == NULL, "reference not cleared");
  char* log = ReadLog("urt.log");
  CHECK(Count(log, "OS date:\t") == 1 && Count(log, "OS time:\t") == 1, "one header expected:\n%s", log);
  CHECK(strstr(log, ":Init\n\n") && !strstr(log, "Initialize"), "more than the header:\n%s", log);
  const char* tab = strstr(log, "OS date:\t");
  CHECK(tab && tab[11] == '/' && tab[14] == '/' && tab[17] == '\t', "date not MM/DD/YY:\n%s", log);
  free(log);
  CHECK(clSerialInit(1, &ref) == -1, "index 1 accepted the second time");
  log = ReadLog("urt.log");
  CHECK(Count(log, "OS date:\t") == 2 && Count(log, ":Init\n\n") == 2, "two headers expected:\n%s", log);
  free(log);
}

/* No server installed for the class: -1 and "Failed!". */
static void CaseNotInstalled(void) {
  void* ref = (void*)1;
  CHECK(clSerialInit(0, &ref) == -1, "init without a server succeeded");
  CHECK(ref == NULL, "reference not cleared");
  char* log = ReadLog("urt.log");
  CHECK(strstr(log, "Get the class factory interface for the QRXReg class...\nFailed!\n"), "no Failed!:\n%s", log);
  free(log);
}

/* A reference without IUART (none at all): refused and logged; close accepts it. */
static void CaseNoUart(void) {
  char text[] = "x\r";
  uint32_t size = 2;
  CHECK(clSerialWrite(NULL, (int8_t*)text, &size, 0) == -1, "write without IUART succeeded");
  CHECK(clSerialRead(NULL, (int8_t*)text, &size, 0) == -1, "read without IUART succeeded");
  CHECK(clSerialClose(NULL) == 0, "close of nothing");
  char* log = ReadLog("urt.log");
  CHECK(strstr(log, ":clSerialWrite entered\n\n:clSerialWrite ERROR - no pUART\n\n"), "no pUART line:\n%s", log);
  CHECK(Count(log, "OS time:\t") == 3 && Count(log, "OS date:\t") == 2, "headers:\n%s", log);
  free(log);
}

/* Text longer than the cap goes out cut at 16384 bytes, and all of it comes back;
 * a buffer without a NUL is never read past its byte count. */
static void CaseLong(void) {
  void* ref = Open();
  if (!ref) return;
  enum { kLen = 20000, kCap = 16384 };
  char* text = malloc(kLen + 1);
  for (int i = 0; i < kLen; ++i) text[i] = (char)('a' + i % 26);
  text[kLen] = 0;
  uint32_t size = kLen + 1;
  CHECK(clSerialWrite(ref, (int8_t*)text, &size, 0) == 0, "long write failed");
  CHECK(size == kCap, "long write sent %u bytes", size);
  char* got = calloc(1, kCap + 1);
  size_t len = ReadAll(ref, 4096, got, kCap);
  CHECK(len == kCap && memcmp(got, text, kCap) == 0, "long echo came back as %zu bytes", len);
  free(got);
  /* No NUL within the count: exactly the count goes. */
  size = 5;
  CHECK(clSerialWrite(ref, (int8_t*)text, &size, 0) == 0 && size == 5, "counted write sent %u", size);
  char back[8] = {0};
  CHECK(ReadAll(ref, sizeof back, back, 5) == 5 && memcmp(back, "abcde", 5) == 0, "counted echo '%s'", back);
  free(text);
  clSerialClose(ref);
}

/* Results only, for folders where the log cannot be written or must not be. */
static void CaseQuiet(void) {
  void* ref = (void*)1;
  CHECK(clSerialInit(1, &ref) == -1 && ref == NULL, "index 1");
  CHECK(clSerialClose(NULL) == 0, "close of nothing");
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(
        stderr,
        "usage: clser_check echo|echo-nolog|split|window|timeout|slow|nocamera|index|notinstalled|nouart|long|quiet\n");
    return 2;
  }
  const char* c = argv[1];
  if (!strcmp(c, "echo"))
    CaseEcho(1);
  else if (!strcmp(c, "echo-nolog"))
    CaseEcho(0);
  else if (!strcmp(c, "split"))
    CaseSplit("ID?\r", "VEXA-SIM serial 0042 firmware 1.2.3\r\n", 16);
  else if (!strcmp(c, "window")) {
    static char reply[701];
    for (int i = 0; i < 700; ++i) reply[i] = (char)('0' + i % 10);
    reply[700] = 0;
    CaseSplit("DUMP?\r", reply, 100);
  } else if (!strcmp(c, "timeout"))
    CaseTimeout();
  else if (!strcmp(c, "slow"))
    CaseSlow();
  else if (!strcmp(c, "nocamera"))
    CaseNoCamera();
  else if (!strcmp(c, "index"))
    CaseIndex();
  else if (!strcmp(c, "notinstalled"))
    CaseNotInstalled();
  else if (!strcmp(c, "nouart"))
    CaseNoUart();
  else if (!strcmp(c, "long"))
    CaseLong();
  else if (!strcmp(c, "quiet"))
    CaseQuiet();
  else {
    fprintf(stderr, "unknown case %s\n", c);
    return 2;
  }
  if (failures) fprintf(stderr, "%s: %d check(s) failed\n", c, failures);
  return failures ? 1 : 0;
}
