// The words of severities and of a destination's timing, as the API, the
// queue and the commands spell them.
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
  return "notice";
}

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

}  // namespace nivo::notify
