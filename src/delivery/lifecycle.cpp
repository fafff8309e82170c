#include "delivery_module.h"
#include "oauth_flow.h"

// The delivery worker runs in the host process from Start to Stop.
extern "C" int NIVOModuleStart(void) { return 0; }

extern "C" int NIVOModuleStop(void) {
  // Sign-ins in progress end with the module (their threads are joined).
  nivo::delivery::StopSignIns();
  return 0;
}
