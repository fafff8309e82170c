// What the Events, Rules and Groups APIs do, one function per method, with
// the request's parameters as a JSON object and the answer as the API gives
// it. The C interface (nivo/rules.h) wraps these for the delivery module.
//
// Answers: code 0 with the method's data; 4600 a parameter was refused,
// {"param", "reason"} (a template that does not parse adds "position"),
// or {"reason"} when the change is refused as a whole; 4601 the rules could
// not be read or stored, {"reason"}; 4602 the given "revision" is not the
// stored one, {"revision": the stored one}. A change that is stored writes
// one event record (nivo/event_codes.h); the group "default" writes the
// recipients' records instead, as Conf/set does.
#ifndef NIVO_NOTIFY_RULES_RULES_CALLS_H_
#define NIVO_NOTIFY_RULES_RULES_CALLS_H_

#include <json/value.h>

namespace nivo::notify {

inline constexpr int kCallRefused = 4600;
inline constexpr int kCallFailed = 4601;
inline constexpr int kCallStale = 4602;

struct CallAnswer {
  int code = 0;
  Json::Value data;
};

// {"events": [{"name", "severity", "description", "fields"}]}
CallAnswer ListEvents();

// {"rules": [...], "revision", "mute": null | {"until", "drop"}}
CallAnswer ListRules();
// {"rule", "revision"?}: stores the rule, replacing the one of its name.
CallAnswer SetRule(Json::Value const& params);
// {"name", "revision"?}: the default rule cannot be removed.
CallAnswer RemoveRule(Json::Value const& params);
// {"until", "drop"?}: silences everything but critical until `until`.
CallAnswer MuteRules(Json::Value const& params);
// {}: ends the mute and releases what it holds.
CallAnswer UnmuteRules(Json::Value const& params);

// {"groups": [{"name", "addresses"}], "revision"}, "default" first.
CallAnswer ListGroups();
// {"group", "revision"?}: "default" takes 1 or 2 addresses.
CallAnswer SetGroup(Json::Value const& params);
// {"name", "revision"?}: refused while a rule names the group.
CallAnswer RemoveGroup(Json::Value const& params);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULES_CALLS_H_
