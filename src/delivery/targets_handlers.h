// "NIVO.Core.Notification.Targets" version 1: the channel targets beside
// mail (list, set, remove, test). Members, defaults and errors are those
// of nivo/targets.h (README: "Targets"); each handler answers what the
// targets' C interface answers, after this module read a "ca_cert" given
// to set as certificates (transport_ca.h), as the Transport API does.
#ifndef NIVO_DELIVERY_TARGETS_HANDLERS_H_
#define NIVO_DELIVERY_TARGETS_HANDLERS_H_

#include "nivo/webapi.h"

void TargetsList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void TargetsSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void TargetsRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void TargetsTest_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

#endif  // NIVO_DELIVERY_TARGETS_HANDLERS_H_
