// The entry points of the delivery module,
// NIVO.Core.Notification.Mail.Delivery.so: the web APIs beside the
// five-method mail module (the queue of notifications, and more rows added
// to gTable in api_table.cpp), and the optional lifecycle entries through
// which the host starts and stops the delivery worker.
//
// Handlers answer with exactly one SetSuccess or SetError.
#ifndef NIVO_DELIVERY_DELIVERY_MODULE_H_
#define NIVO_DELIVERY_DELIVERY_MODULE_H_

#include "nivo/export.h"
#include "nivo/webapi.h"

extern APITableEntry const gTable[];

extern "C" NIVO_EXPORT APITableEntry const* GetAPITable();

// 0 when the delivery worker runs (or already ran); negative otherwise.
extern "C" NIVO_EXPORT int NIVOModuleStart(void);
// Stops the worker, waiting for a delivery in flight to finish. 0.
extern "C" NIVO_EXPORT int NIVOModuleStop(void);

// "NIVO.Core.Notification.Mail.Queue" v1.
void QueueList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void QueueRetry_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void QueueRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

// "NIVO.Core.Notification.Mail.OAuth" v1 (oauth_handlers.cpp).
void OAuthStart_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void OAuthFinish_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void OAuthStatus_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void OAuthCancel_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

#endif  // NIVO_DELIVERY_DELIVERY_MODULE_H_
