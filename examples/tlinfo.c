/* tlinfo: opens the transport layer and prints what it says about itself and
 * its settings. The smallest program that uses the vexa C interface. */
#include <stdio.h>
#include <string.h>

#include "vexa/gentl.h"

/* Prints one TLInfo string under its label; size starts as the 512-byte capacity of text, and when
   the call fails the line is simply left out, so the output shows only what the transport layer
   answered. */
static void PrintInfo(TL_HANDLE tl, TL_INFO_CMD cmd, const char* label) {
  char text[512];
  uint32_t size = sizeof text;
  if (TLInfo(tl, cmd, NULL, text, &size) == GC_ERR_SUCCESS) printf("  %-14s %s\n", label, text);
}

int main(int argc, char** argv) {
  /* Only the first argument is checked for help; any other arguments are ignored and the program
     runs normally. */
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "usage: %s\n\nOpens the vexa transport layer and prints the library's information and its\n"
        "settings (the transport layer's registers). Settings are kept in\n"
        "$VEXA_CONFIG_DIR, else $XDG_CONFIG_HOME/vexa, else ~/.config/vexa.\n",
        argv[0]);
    return 0;
  }
  TL_HANDLE tl = NULL;
  /* Without an open transport layer nothing else can be queried, so failure exits with status 1
     before any output. */
  GC_ERROR err = TLOpen(&tl);
  if (err != GC_ERR_SUCCESS) {
    fprintf(stderr, "TLOpen failed: %d\n", (int)err);
    return 1;
  }
  printf("Transport layer\n");
  PrintInfo(tl, TL_INFO_VENDOR, "vendor");
  PrintInfo(tl, TL_INFO_MODEL, "model");
  PrintInfo(tl, TL_INFO_VERSION, "version");
  PrintInfo(tl, TL_INFO_TLTYPE, "type");
  PrintInfo(tl, TL_INFO_DISPLAYNAME, "display name");
  PrintInfo(tl, TL_INFO_PATHNAME, "library");
  char url[256];
  uint32_t size = sizeof url;
  if (GCGetURL(tl, url, &size) == GC_ERR_SUCCESS) printf("  %-14s %s\n", "description", url);

  /* Each register is read as 4 raw bytes; isFloat only chooses how those bytes are printed. */
  static const struct {
    uint32_t address;
    const char* name;
    int isFloat;
  } regs[] = {
      {TLC_REGISTER_COMM_TIMEOUT, "TLC_REGISTER_COMM_TIMEOUT", 1},
      {TLC_REGISTER_HEARTBEAT_MGMT, "TLC_REGISTER_HEARTBEAT_MGMT", 0},
      {TLC_REGISTER_NUM_OF_RETRIES, "TLC_REGISTER_NUM_OF_RETRIES", 0},
      {TLC_REGISTER_MAX_IMAGE_TIME, "TLC_REGISTER_MAX_IMAGE_TIME", 1},
      {TLC_REGISTER_MAX_RETRANS_TIME, "TLC_REGISTER_MAX_RETRANS_TIME", 1},
      {TLC_REGISTER_RETRANS_ENABLED, "TLC_REGISTER_RETRANS_ENABLED", 0},
      {TLC_REGISTER_MTU_CHECK_ENABLED, "TLC_REGISTER_MTU_CHECK_ENABLED", 0},
      {TLC_REGISTER_DRIVER_TYPE_INUSE, "TLC_REGISTER_DRIVER_TYPE_INUSE", 0},
  };
  printf("Settings\n");
  for (size_t i = 0; i < sizeof regs / sizeof regs[0]; ++i) {
    uint32_t four = 4;
    /* The union lets the same 4 bytes be shown as a float or as an unsigned number without any
       conversion of the value. */
    union {
      float f;
      uint32_t u;
    } v;
    /* An unreadable register is reported on its own line and the loop goes on to the next one. */
    if (GCReadData(tl, regs[i].address, &v, &four) != GC_ERR_SUCCESS) {
      printf("  %-32s (unreadable)\n", regs[i].name);
      continue;
    }
    if (regs[i].isFloat)
      printf("  %-32s %.0f ms\n", regs[i].name, (double)v.f);
    else
      printf("  %-32s %u\n", regs[i].name, v.u);
  }
  /* The exit status is 0 even when some settings were unreadable. */
  TLClose(tl);
  return 0;
}
