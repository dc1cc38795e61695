// The boot environment decision. This build never re-seals the environment:
// the decision answers "no need", and the re-sealing has nothing to do.
#include "bootenv/bootenv.h"

int CheckEnvUpdate() { return 0; }

int UpdateEnvCrc() { return 0; }
