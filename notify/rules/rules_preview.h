// Where a notification would go, told before it is sent: the answer of
// Rules/preview.
#ifndef NIVO_NOTIFY_RULES_RULES_PREVIEW_H_
#define NIVO_NOTIFY_RULES_RULES_PREVIEW_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "result.h"
#include "rules/route.h"

namespace nivo::notify {

// {"matches": [{"rule", "groups", "targets", "addresses", "when", "at"}]}
// under the stored rules at `now`: one entry per rule that matches, in the
// rules' order; empty when none does (the queue would record it
// "unmatched"). "addresses" are every address the rule's groups reach now,
// the stored recipients for "default", each once. "when" is "suppressed"
// when the queue holds a repeat of it within the rule's repeat_after for
// one of its groups; "at" is null for "now" and "suppressed", else the unix
// time it would go out.
syslib::Result<Json::Value> PreviewRoute(Event const& event, int64_t now);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULES_PREVIEW_H_
