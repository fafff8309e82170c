// The stored rules, recipient groups and mute, as the service holds them
// once read: what rules_store reads and writes, what Route evaluates.
#ifndef NIVO_NOTIFY_RULES_RULE_BOOK_H_
#define NIVO_NOTIFY_RULES_RULE_BOOK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"
#include "rules/route.h"

namespace nivo::notify {

// The rule a device that never touched its rules has: every severity to
// the group "default".
inline constexpr char kDefaultRule[] = "default";
// The group of the two stored recipients.
inline constexpr char kDefaultGroup[] = "default";

struct FieldMatch {
  std::string name;
  std::string match;  // the text, or an extended regular expression
  bool regex = false;
};

struct Calendar {
  enum class Mode { kDuring, kOutside };
  enum class Action { kMatch, kHold };
  Mode mode = Mode::kDuring;
  // Bit 0 Monday ... bit 6 Sunday; all seven when the list was empty.
  unsigned days = 0x7f;
  int from_minute = 0;  // minutes after midnight, device time zone
  int to_minute = 0;    // before `from_minute`: the range runs over midnight
  Action action = Action::kMatch;
};

struct Rule {
  std::string name;
  bool enabled = true;
  Severity min_severity = Severity::kNotice;
  std::vector<std::string> events;  // empty: every event
  std::vector<FieldMatch> fields;   // all must match
  std::optional<Calendar> calendar;
  std::vector<std::string> groups;
  std::vector<std::string> targets;
  // A target that also gets a critical or error notification whose
  // destination failed or waited longer than `fallback_after` seconds.
  std::optional<std::string> fallback;
  int64_t fallback_after = 600;
  int64_t digest_every = 0;  // seconds; 0: off
  int64_t repeat_after = 0;  // seconds; 0: off
  int64_t limit = 0;         // mails per window; 0: the global limit
  int64_t limit_window = 0;  // seconds
  std::string subject_template;  // "": the default
  std::string body_template;     // "": the default
};

struct Group {
  std::string name;
  std::vector<std::string> addresses;
};

// A channel beside mail (rules/targets/target_kinds.h names the kinds and
// their settings).
struct Target {
  std::string name;
  std::string kind;
  bool enabled = true;
  // The kind's settings by name, as stored: a secret one holds the device
  // cipher's text ("" when not set), every other one its text ("" when not
  // set). "ca_file" names the CA file, also one stored from "ca_cert".
  std::map<std::string, std::string> settings;
  // A webhook's extra headers, in the administrator's order.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Mute {
  int64_t until = 0;  // unix seconds
  bool drop = false;  // drop what it silences instead of holding it
};

struct RuleBook {
  std::vector<Rule> rules;  // in the administrator's order
  // Every group but "default", whose addresses are the stored recipients
  // (read with them, not kept here).
  std::vector<Group> groups;
  std::optional<Mute> mute;
  std::vector<Target> targets;  // in the order they were first stored
};

// The stored book, read again only when the rules file changed; a device
// without the file has the default rule alone.
syslib::Result<std::shared_ptr<RuleBook const>> LoadRuleBook();

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULE_BOOK_H_
