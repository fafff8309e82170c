// The channel targets beside mail (webhook, ntfy, gotify, slack, discord,
// teams, telegram, pushover), as the delivery module's Targets API serves
// them (README: "Targets").
//
// C interface: no exception crosses it. Parameters and answers are JSON
// text, as in nivo/rules.h: each function writes to `*answer` a malloc'ed
// JSON text that the caller releases with NIVORulesFree, and returns 0,
// NIVO_RULES_REFUSED (4600), NIVO_RULES_FAILED (4601, the last error set)
// or NIVO_RULES_STALE (4602, {"revision"}); NIVOTargetsTest also
// NIVO_TARGETS_NOT_SENT. No answer holds a secret setting in the clear:
// they are stored encrypted with the device's cipher. Each stored change
// writes one event record (NIVO_EVENT_NOTIFY_TARGETS); inside the host's
// write batch it commits with the call.
#ifndef NIVO_TARGETS_H_
#define NIVO_TARGETS_H_

#include "nivo/export.h"
#include "nivo/rules.h"

// The service did not take the test notification: {"err_msg"}.
#define NIVO_TARGETS_NOT_SENT 4630

extern "C" {

// Targets / list: {"targets": [{"name", "kind", "enabled", "settings",
// "secrets_set", "health"}], "revision"}; every secret setting is "" and
// named in "secrets_set" when it holds one.
NIVO_EXPORT int NIVOTargetsList(char** answer);

// Targets / set {"target", "revision"?}: stores one target by name (a
// secret sent as "" keeps the stored one); answers as list.
NIVO_EXPORT int NIVOTargetsSet(char const* params, char** answer);

// Targets / remove {"name", "revision"?}: refused while a rule names the
// target (4600 {"reason"}); answers as list.
NIVO_EXPORT int NIVOTargetsRemove(char const* params, char** answer);

// Targets / test {"name", "severity"?}: a test notification sent to the
// target now: {"reply": the service's status and answer}, or
// NIVO_TARGETS_NOT_SENT {"err_msg"}.
NIVO_EXPORT int NIVOTargetsTest(char const* params, char** answer);

}  // extern "C"

#endif  // NIVO_TARGETS_H_
