#include <syslog.h>

#include "delivery_module.h"
#include "oauth_flow.h"
#include "worker/queue_worker.h"

// The delivery worker runs in the host process from Start to Stop.
extern "C" int NIVOModuleStart(void) {
  auto status = nivo::syslib::mailqueue::StartDeliveryWorker();
  if (!status.ok()) {
    syslog(LOG_ERR, "delivery: %s", status.message().c_str());
    return -1;
  }
  return 0;
}

extern "C" int NIVOModuleStop(void) {
  nivo::syslib::mailqueue::StopDeliveryWorker();
  // Sign-ins in progress end with the module (their threads are joined).
  nivo::delivery::StopSignIns();
  return 0;
}
