/* Ends the test guest with a status the host sees: a write to QEMU's
 * isa-debug-exit port (0xf4) makes QEMU exit with (status << 1) | 1. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s STATUS\n", argv[0]);
    return 2;
  }
  if (ioperm(0xf4, 4, 1) != 0) {
    perror("ioperm");
    return 1;
  }
  outl((unsigned)atoi(argv[1]) & 0x7f, 0xf4);
  return 0;
}
