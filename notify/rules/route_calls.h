// What Rules/preview and Rules/test do, and the device's time zone as
// Transport/get tells it: parameters as a JSON object, answers as
// rules_calls.h describes them.
#ifndef NIVO_NOTIFY_RULES_ROUTE_CALLS_H_
#define NIVO_NOTIFY_RULES_ROUTE_CALLS_H_

#include <json/value.h>

#include "rules/rules_calls.h"

namespace nivo::notify {

// {"event", "severity"?, "fields"?: {name: text}} -> rules_preview.h's
// answer at the current time.
CallAnswer PreviewRules(Json::Value const& params);

// {"name"} -> {"results": [{"group", "addresses", "reply"} or {"group",
// "addresses", "err_msg"}]} (rule_test_send.h); 4600 {"param": "name"}
// for a rule the book does not hold.
CallAnswer TestRule(Json::Value const& params);

// {"time_zone": name}.
CallAnswer TimeZoneAnswer();

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_ROUTE_CALLS_H_
