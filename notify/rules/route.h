// Where a notification goes: the rules, recipient groups and mute stored in
// the rules file decide, when it is queued, which destinations get it and
// when. The queue stores one item per destination (queue_store.h) and
// never asks the rules again: what waits keeps its destinations.
#ifndef NIVO_NOTIFY_RULES_ROUTE_H_
#define NIVO_NOTIFY_RULES_ROUTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace nivo::notify {

// Most severe first; a rule's minimum severity matches it and every
// severity before it.
enum class Severity { kCritical, kError, kWarning, kNotice, kInfo };

// "critical", "error", "warning", "notice", "info".
char const* SeverityWord(Severity severity);
std::optional<Severity> ParseSeverity(std::string_view word);

// The event name of a notification given without one (the callers that
// predate events), and of mail handed to nivo-sendmail.
inline constexpr char kCustomEvent[] = "Custom";
inline constexpr char kLocalMailEvent[] = "LocalMail";

// One notification as its caller describes it.
struct Event {
  std::string event;  // a catalog name, or any other name
  Severity severity = Severity::kNotice;
  std::string title;    // one line
  std::string message;  // the text
  std::vector<std::pair<std::string, std::string>> fields;  // in given order
  // A mail handed to nivo-sendmail: only the subject is templated, the
  // message goes as it came.
  bool local_mail = false;
};

// Why a destination does not get it now.
enum class When {
  kNow,
  kDigest,  // collected and sent with the rule's other ones at `at`
  kQuiet,   // held by the rule's calendar until `at`
  kMuted,   // held by the mute until `at`, or dropped (`dropped`)
};
char const* WhenWord(When when);  // "now", "digest", "quiet", "muted"

// One destination of a notification: a recipient group or a channel
// target of one rule.
struct Destination {
  std::string rule;
  std::string group;   // "" for a target
  std::string target;  // "" for a group
  // The group's addresses now; nullopt for the group "default", whose
  // addresses are the stored recipients at the time of sending.
  std::optional<std::vector<std::string>> addresses;
  When when = When::kNow;
  int64_t at = 0;        // unix seconds it may go out (now for kNow)
  bool dropped = false;  // muted with "drop": recorded, never sent
  // The rule's settings that the queue applies; 0 is off (for `limit`:
  // the global "notify_limit" applies).
  int64_t digest_every = 0;
  int64_t repeat_after = 0;
  int64_t limit = 0;
  int64_t limit_window = 0;
  // The same event with the same fields to the same destination: what
  // repeat suppression compares.
  std::string repeat_key;
  // The mail, by the rule's templates ("" templates: today's mail).
  std::string subject;
  std::string body;
  // A critical or error notification of a rule with a fallback target:
  // that target also gets it when this destination fails or has not been
  // sent `fallback_after` seconds after queuing ("" none).
  std::string fallback;
  int64_t fallback_after = 0;
};

// The destinations of `event` at unix time `now` under the stored rules
// (read again only when the rules file changes). Empty: no rule matches
// (the queue records it "unmatched"). Critical notifications always come
// back kNow: limits, digests, quiet hours and mute never hold them.
syslib::Result<std::vector<Destination>> Route(Event const& event,
                                               int64_t now);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_ROUTE_H_
