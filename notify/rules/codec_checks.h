// Small checks the rule, group and mute codecs share.
#ifndef NIVO_NOTIFY_RULES_CODEC_CHECKS_H_
#define NIVO_NOTIFY_RULES_CODEC_CHECKS_H_

#include <json/value.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "rules/rule_codec.h"

namespace nivo::notify::codec {

// A number written as an integer ("30", not "30.0") in the signed 64-bit
// range; a boolean is not one.
bool IsInteger(Json::Value const& value);

std::optional<Refusal> Refuse(std::string param, std::string reason);

// The first member of `object` not in `members`, as a refusal under
// `path` ("rule" + ".colour").
std::optional<Refusal> UnknownMember(
    Json::Value const& object, std::string const& path,
    std::initializer_list<char const*> members);

// "HH:MM" (00:00 to 23:59) as minutes after midnight.
std::optional<int> ParseClock(std::string const& text);
std::string FormatClock(int minute);

}  // namespace nivo::notify::codec

#endif  // NIVO_NOTIFY_RULES_CODEC_CHECKS_H_
