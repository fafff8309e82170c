// What the Targets API does, one function per method, with the request's
// parameters as a JSON object and the answer as the API gives it, as
// rules_calls.h describes (4600 refused, 4601 failed, 4602 stale), and:
// Targets/test answers 4630 {"err_msg"} when the service did not take the
// test notification. Each stored change writes one event record
// (NIVO_EVENT_NOTIFY_TARGETS). No answer, record or error text holds a
// secret setting.
#ifndef NIVO_NOTIFY_RULES_TARGETS_TARGETS_CALLS_H_
#define NIVO_NOTIFY_RULES_TARGETS_TARGETS_CALLS_H_

#include <json/value.h>

#include "rules/rules_calls.h"

namespace nivo::notify {

inline constexpr int kCallNotSent = 4630;

// {"targets": [{"name", "kind", "enabled", "settings", "secrets_set",
// "health": {"last_success", "failing_since", "last_reply"}}],
// "revision"}.
CallAnswer ListTargets();
// {"target", "revision"?}: stores the target, replacing the one of its
// name; a secret setting given as "" keeps the stored one.
CallAnswer SetTarget(Json::Value const& params);
// {"name", "revision"?}: refused while a rule sends to it or falls back
// to it.
CallAnswer RemoveTarget(Json::Value const& params);
// {"name", "severity"? (default "warning")}: a test notification sent now
// to the target, {"reply": the service's answer}.
CallAnswer TestTarget(Json::Value const& params);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TARGETS_TARGETS_CALLS_H_
