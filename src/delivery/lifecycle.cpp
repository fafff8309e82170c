#include "delivery_module.h"

// The delivery worker runs in the host process from Start to Stop.
extern "C" int NIVOModuleStart(void) { return 0; }

extern "C" int NIVOModuleStop(void) { return 0; }
