// The notification rules: where a notification goes, asked before it is
// sent, and a test mail through one rule.
//
// C interface: no exception crosses it. A function that fails returns null
// and sets the last error (nivo/error.h). The caller owns what it passes,
// for the call only; text returned is malloc'ed and released with
// NIVONotifyFree (nivo/notify.h).
#ifndef NIVO_RULES_H_
#define NIVO_RULES_H_

#include "nivo/error.h"
#include "nivo/export.h"

extern "C" {

// Where a notification of `event` would go now under the stored rules, as
// JSON text {"matches": [{"rule", "groups", "targets", "addresses", "when",
// "at"}]} (README: "Rules API", preview). `severity` is a severity word, or
// null for the event's default; `fields` a null-terminated list of
// "KEY=VALUE" texts, or null. NIVO_ERR_INVALID_ARGUMENT for a null event,
// an unknown severity word or a field without '='.
NIVO_EXPORT char* NIVORulesPreview(char const* event, char const* severity,
                                   char const* const* fields);

// Sends a test notification through the rule `name` to each of its groups
// now, one after the other, and answers JSON text {"results": [{"group",
// "addresses", "reply"} or {"group", "addresses", "err_msg"}]}.
// NIVO_ERR_NOT_FOUND when there is no such rule.
NIVO_EXPORT char* NIVORulesTest(char const* name);

// The device's time zone that calendars are read in: an IANA name ("UTC"
// when none is set or its zone file cannot be read).
NIVO_EXPORT char* NIVORulesTimeZone(void);

}  // extern "C"

#endif  // NIVO_RULES_H_
