/* The transport layer from a plain C program: open, read every information item,
 * read and write every internal register, close, reopen and find the persisted
 * values. Exits non-zero on the first mismatch. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexa/errors.h"
#include "vexa/gentl.h"

/* failures counts failed checks; CHECK prints file, line and the condition and carries on, so the
   run reports every mismatch and main returns 1 at the end. */
static int failures = 0;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Three float and four integer registers; the loops below count 3 and 4 of them. */
static const uint32_t kFloatRegs[] = {TLC_REGISTER_COMM_TIMEOUT, TLC_REGISTER_MAX_IMAGE_TIME,
                                      TLC_REGISTER_MAX_RETRANS_TIME};
static const uint32_t kIntRegs[] = {TLC_REGISTER_HEARTBEAT_MGMT, TLC_REGISTER_NUM_OF_RETRIES,
                                    TLC_REGISTER_RETRANS_ENABLED, TLC_REGISTER_MTU_CHECK_ENABLED};

int main(void) {
  /* mkdtemp fills in the six X characters; VEXA_CONFIG_DIR then points the settings store at the
     new empty directory, so the reopen below finds only what this run wrote. */
  char dir[] = "/tmp/vexa-ctest-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  setenv("VEXA_CONFIG_DIR", dir, 1);

  TL_HANDLE tl = NULL;
  CHECK(TLOpen(&tl) == GC_ERR_SUCCESS && tl != NULL);

  /* Library information: every command answers a non-empty string. */
  for (TL_INFO_CMD cmd = TL_INFO_VENDOR; cmd <= TL_INFO_DISPLAYNAME; ++cmd) {
    uint32_t size = 0;
    /* A size above 1 means at least one character before the NUL. */
    CHECK(GCInfo(tl, cmd, NULL, NULL, &size) == GC_ERR_INVALID_BUFFER_SIZE && size > 1);
    char* text = malloc(size);
    INFO_DATATYPE type = 0;
    CHECK(GCInfo(tl, cmd, &type, text, &size) == GC_ERR_SUCCESS);
    /* strlen + 1 == size: the reported size counts exactly the string and its NUL. */
    CHECK(type == INFO_DATATYPE_STRING && strlen(text) + 1 == size);
    printf("info %d: %s\n", (int)cmd, text);
    /* The path names the shared library this program linked, not the program. */
    if (cmd == TL_INFO_PATHNAME) CHECK(text[0] == '/' && strstr(text, "/libvexa.so") != NULL);
    free(text);
  }

  /* Port information of the transport layer's own port. */
  const PORT_INFO_CMD portCmds[] = {0, 1, 2, 3, 5, 6, 8, 9, 10, 11};
  /* Ten commands; 4 and 7 are left out, being among those the port refuses as invalid. */
  for (size_t i = 0; i < sizeof portCmds / sizeof portCmds[0]; ++i) {
    char buf[64];
    uint32_t size = sizeof buf;
    INFO_DATATYPE type = 0;
    CHECK(GCGetPortInfo(tl, portCmds[i], &type, buf, &size) == GC_ERR_SUCCESS);
    CHECK(type == INFO_DATATYPE_STRING || type == INFO_DATATYPE_BOOL8);
  }
  {
    char name[32];
    uint32_t size = sizeof name;
    CHECK(GCGetPortInfo(tl, PORT_INFO_PORTNAME, NULL, name, &size) == GC_ERR_SUCCESS &&
          strcmp(name, "GrabberPort") == 0);
    char url[64];
    size = sizeof url;
    CHECK(GCGetURL(tl, url, &size) == GC_ERR_SUCCESS && strcmp(url, "file:TLCGigE_Kesmo_v1.xml") == 0);
  }

  /* Every register: read the default, write a new value. */
  uint32_t size = 4;
  for (size_t i = 0; i < 3; ++i) {
    float f = 0;
    /* Each float register starts positive; the new value is 1000.75 + i, so 1002.75 for the third. */
    CHECK(GCReadData(tl, kFloatRegs[i], &f, &size) == GC_ERR_SUCCESS && f > 0);
    f = 1000.75f + (float)i;
    CHECK(GCWriteData(tl, kFloatRegs[i], &f, &size) == GC_ERR_SUCCESS);
  }
  for (size_t i = 0; i < 4; ++i) {
    uint32_t v = 99;
    /* v starts at 99 so the read must overwrite it; each integer default is at most 3, and the new
       value is 10 + i. */
    CHECK(GCReadData(tl, kIntRegs[i], &v, &size) == GC_ERR_SUCCESS && v <= 3);
    v = 10 + (uint32_t)i;
    CHECK(GCWriteData(tl, kIntRegs[i], &v, &size) == GC_ERR_SUCCESS);
  }
  /* 77 shows the read wrote 0; the register is then refused for writing. */
  uint32_t driverType = 77;
  CHECK(GCReadData(tl, TLC_REGISTER_DRIVER_TYPE_INUSE, &driverType, &size) == GC_ERR_SUCCESS && driverType == 0);
  CHECK(GCWriteData(tl, TLC_REGISTER_DRIVER_TYPE_INUSE, &driverType, &size) == GC_ERR_ERROR);

  /* Bad input. */
  uint32_t v = 0, eight = 8;
  CHECK(GCReadData(tl, 0x0006, &v, &size) == GC_ERR_INVALID_ADDRESS);
  CHECK(GCReadData(tl, 0x0020, &v, &size) == GC_ERR_INVALID_ADDRESS);
  /* eight is a size of 8, not the 4 a register takes, and is refused with GC_ERR_ERROR. */
  CHECK(GCReadData(tl, TLC_REGISTER_NUM_OF_RETRIES, &v, &eight) == GC_ERR_ERROR);
  CHECK(GCReadData(NULL, 0, &v, &size) == GC_ERR_INVALID_HANDLE);
  CHECK(GCInfo(tl, 7, NULL, NULL, &size) == GC_ERR_INVALID_PARAMETER);

  CHECK(TLClose(tl) == GC_ERR_SUCCESS);

  /* A new transport layer reads the values back from the settings store. */
  CHECK(TLOpen(&tl) == GC_ERR_SUCCESS);
  /* 1000.75 + i was stored as 1000 + i, so the floats read back are 1000.0, 1001.0 and 1002.0. */
  for (size_t i = 0; i < 3; ++i) {
    float f = 0;
    CHECK(GCReadData(tl, kFloatRegs[i], &f, &size) == GC_ERR_SUCCESS);
    CHECK(f == 1000.0f + (float)i); /* stored truncated toward zero */
  }
  for (size_t i = 0; i < 4; ++i) {
    CHECK(GCReadData(tl, kIntRegs[i], &v, &size) == GC_ERR_SUCCESS && v == 10 + (uint32_t)i);
  }
  CHECK(TLClose(tl) == GC_ERR_SUCCESS);
  CHECK(Vexa_GetLastError() == 0);

  char cmd[128];
  /* The directory name from mkdtemp is 22 characters, well inside 128 with the command around it. */
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("transport layer frame: all checks passed\n");
  return 0;
}
