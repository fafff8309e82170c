// Until rules are stored: every notification goes to the group "default",
// now, as it always has.
#include "rules/route.h"

namespace nivo::notify {

char const* SeverityWord(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return "critical";
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kNotice:
      return "notice";
    case Severity::kInfo:
      return "info";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so that a
  // compiler can warn about a severity without a word.
  return "notice";
}

// Compares against SeverityWord, so the two cannot disagree on spelling. The match is exact:
// "Error" gives nullopt. A new severity must be added to this list as well.
std::optional<Severity> ParseSeverity(std::string_view word) {
  for (Severity s : {Severity::kCritical, Severity::kError, Severity::kWarning,
                     Severity::kNotice, Severity::kInfo}) {
    if (word == SeverityWord(s)) return s;
  }
  return std::nullopt;
}

char const* WhenWord(When when) {
  switch (when) {
    case When::kNow:
      return "now";
    case When::kDigest:
      return "digest";
    case When::kQuiet:
      return "quiet";
    case When::kMuted:
      return "muted";
  }
  return "now";
}

syslib::Result<std::vector<Destination>> Route(Event const& event,
                                               int64_t now) {
  Destination d;
  d.rule = "default";
  // The addresses stay nullopt, which for this group means the recipients stored at the time of
  // sending; digest, repeat and limit settings stay 0.
  d.group = "default";
  d.at = now;
  d.repeat_key = event.event;
  d.subject = event.title;
  d.body = event.message;
  return std::vector<Destination>{d};
}

}  // namespace nivo::notify
