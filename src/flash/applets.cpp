// Placeholder applets: they end cleanly until the flash utilities are built.
#include "flash/applets.h"

#include <cstdio>

int flashcp_main(int, char**) {
  fputs("update: flashcp is not available in this build\n", stderr);
  return 1;
}

int flash_eraseall_main(int, char**) {
  fputs("update: flash_eraseall is not available in this build\n", stderr);
  return 1;
}
