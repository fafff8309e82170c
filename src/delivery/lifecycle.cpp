#include <syslog.h>

#include "delivery_module.h"
#include "nivo/notify.h"
#include "oauth_flow.h"

// The delivery worker runs in the host process from Start to Stop.
extern "C" int NIVOModuleStart(void) {
  if (NIVONotifyStart() != 0) {
    syslog(LOG_ERR, "delivery: %s", NIVONotifyLastReason());
    return -1;
  }
  return 0;
}

extern "C" int NIVOModuleStop(void) {
  NIVONotifyStop();
  // Sign-ins in progress end with the module (their threads are joined).
  nivo::delivery::StopSignIns();
  return 0;
}
