// The rules, groups and mute as JSON, in the API's member names (the same
// form the rules file holds), and the checks a value passes before it is
// stored.
//
// Decoding fills in every member the value leaves out: enabled true,
// min_severity "notice", empty lists, calendar, fallback and mute null,
// numbers 0 (fallback_after 600), templates "" (the default mail). A refused value is described by a
// Refusal whose `param` is the path of the member at fault, as the API
// answers it ("rule.calendar.from", "group.addresses[2]").
#ifndef NIVO_NOTIFY_RULES_RULE_CODEC_H_
#define NIVO_NOTIFY_RULES_RULE_CODEC_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/rule_book.h"

namespace nivo::notify {

struct Refusal {
  std::string param;                    // path of the member
  std::string reason;                   // one line, for people
  std::optional<std::size_t> position;  // byte offset in a template
};

// The most addresses one group holds.
inline constexpr std::size_t kMaxGroupAddresses = 100;

// "" when `name` is 1 to 64 letters, digits, '.', '_' or '-'; else why not.
std::string NameProblem(std::string const& name);

// `known_groups` and `known_targets`: the names a rule may send to
// ("default" among the groups); its "targets" and "fallback" must be
// among the targets. Without `known_targets`, no target is known.
std::optional<Refusal> DecodeRule(
    Json::Value const& value, std::vector<std::string> const& known_groups,
    std::vector<std::string> const& known_targets, Rule* rule);
std::optional<Refusal> DecodeRule(Json::Value const& value,
                                  std::vector<std::string> const& known_groups,
                                  Rule* rule);
Json::Value EncodeRule(Rule const& rule);

std::optional<Refusal> DecodeGroup(Json::Value const& value, Group* group);
Json::Value EncodeGroup(Group const& group);

// With `now`, an `until` not after it is refused (a mute being set); the
// rules file's own mute is read without it.
std::optional<Refusal> DecodeMute(Json::Value const& value,
                                  std::optional<int64_t> now, Mute* mute);
// null when there is no mute or it ended before `now`.
Json::Value EncodeMute(std::optional<Mute> const& mute, int64_t now);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULE_CODEC_H_
