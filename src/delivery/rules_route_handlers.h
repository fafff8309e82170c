// "NIVO.Core.Notification.Rules" v1, the methods that ask the rules rather
// than change them:
//
// preview {"event": name, "severity"?: word (default: the event's),
//          "fields"?: {name: text}} -> {"matches": [{"rule", "groups",
//          "targets", "addresses", "when": "now"|"digest"|"quiet"|"muted"|
//          "suppressed", "at": unix seconds or null}]}, one entry per rule
//          that matches now; empty: the notification would be "unmatched".
// test    {"name": rule} -> {"results": [{"group", "addresses", "reply"} or
//          {"group", "addresses", "err_msg"}]}: a test notification through
//          the rule's templates, sent now to each of its groups.
//
// Errors (nivo/rules.h): 4600 {"param", "reason"} for a bad parameter or
// an unknown rule; 4601 {"reason"} when the rules or settings cannot be
// read. Every failure writes one system-log line.
#ifndef NIVO_DELIVERY_RULES_ROUTE_HANDLERS_H_
#define NIVO_DELIVERY_RULES_ROUTE_HANDLERS_H_

#include "nivo/webapi.h"

void RulesPreview_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void RulesTest_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

#endif  // NIVO_DELIVERY_RULES_ROUTE_HANDLERS_H_
