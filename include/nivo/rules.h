// The notification rules: the event catalog, the rules, the recipient
// groups and the mute, as the delivery module's Events, Rules and Groups
// APIs serve them (README: "Events, Groups and Rules APIs").
//
// C interface: no exception crosses it. Parameters and answers are JSON
// text in the APIs' member names. Each function that takes `params` wants
// the request's parameters as one JSON object; each writes to `*answer` a
// malloc'ed JSON text that the caller releases with NIVORulesFree, and
// returns what to answer:
//   0     success: `*answer` is the method's data;
//   4600  a parameter was refused: {"param", "reason"} (a template that
//         does not parse adds "position", its byte offset), or {"reason"}
//         when the change is refused as a whole;
//   4601  the rules could not be read or stored: {"reason"}, and the last
//         error (nivo/error.h) is set;
//   4602  the given "revision" is not the stored one: {"revision"}.
// `*answer` is null only when memory ran out (the result is then 4601).
// Each stored change writes one event record (nivo/event_codes.h); inside
// the host's write batch it commits with the call.
#ifndef NIVO_RULES_H_
#define NIVO_RULES_H_

#include "nivo/export.h"

#define NIVO_RULES_REFUSED 4600
#define NIVO_RULES_FAILED 4601
#define NIVO_RULES_STALE 4602

extern "C" {

// Events / list: {"events": [{"name", "severity", "description",
// "fields": [names]}]}.
NIVO_EXPORT int NIVOEventsList(char** answer);

// Rules / list: {"rules": [...], "revision", "mute": null | {"until",
// "drop"}}. Rules / set {"rule", "revision"?}, remove {"name",
// "revision"?}, mute {"until", "drop"?} and unmute {} answer as list.
NIVO_EXPORT int NIVORulesList(char** answer);
NIVO_EXPORT int NIVORulesSet(char const* params, char** answer);
NIVO_EXPORT int NIVORulesRemove(char const* params, char** answer);
NIVO_EXPORT int NIVORulesMute(char const* params, char** answer);
NIVO_EXPORT int NIVORulesUnmute(char const* params, char** answer);

// Groups / list: {"groups": [{"name", "addresses"}], "revision"}, the group
// "default" (the stored recipients) first. Groups / set {"group",
// "revision"?} and remove {"name", "revision"?} answer as list.
NIVO_EXPORT int NIVOGroupsList(char** answer);
NIVO_EXPORT int NIVOGroupsSet(char const* params, char** answer);
NIVO_EXPORT int NIVOGroupsRemove(char const* params, char** answer);

// Rules / preview {"event", "severity"?, "fields"?: {name: text}}: where a
// notification would go now, {"matches": [{"rule", "groups", "targets",
// "addresses", "when", "at"}]}, one entry per matching rule (severity
// omitted: the event's default).
NIVO_EXPORT int NIVORulesPreview(char const* params, char** answer);

// Rules / test {"name"}: a test notification through the rule, sent now to
// each of its groups, {"results": [{"group", "addresses", "reply"} or
// {"group", "addresses", "err_msg"}]}; an unknown rule is refused (4600).
NIVO_EXPORT int NIVORulesTest(char const* params, char** answer);

// {"time_zone": the device's IANA zone name that calendars are read in}
// ("UTC" when none is set or its zone file cannot be read).
NIVO_EXPORT int NIVORulesTimeZone(char** answer);

// Releases an answer of this header (null is fine).
NIVO_EXPORT void NIVORulesFree(char* text);

}  // extern "C"

#endif  // NIVO_RULES_H_
