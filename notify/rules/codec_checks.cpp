/*
 * Holds the checks and conversions behind the rule codecs: names, integers, unknown members and
 * clock times. Problems come back as values, either a text that is empty when all is well or an
 * optional, so that callers can build a refusal from them.
 */
#include "rules/codec_checks.h"

#include <cstdio>

namespace nivo::notify {

std::string NameProblem(std::string const& name) {
  if (name.empty()) return "is empty";
  if (name.size() > 64) return "is longer than 64 characters";
  // Read as unsigned bytes: each byte of a non-ASCII letter is above 127 and fails, so 64 bytes
  // are also 64 characters.
  for (unsigned char c : name) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return "may hold only letters, digits, '.', '_' and '-'";
  }
  return "";
}

namespace codec {

bool IsInteger(Json::Value const& value) {
  // The type is tested too because isInt64 alone also accepts a real such as 30.0. An unsigned
  // value above the signed 64-bit maximum fails the second test.
  return (value.type() == Json::intValue || value.type() == Json::uintValue) &&
         value.isInt64();
}

std::optional<Refusal> Refuse(std::string param, std::string reason) {
  return Refusal{std::move(param), std::move(reason), std::nullopt};
}

std::optional<Refusal> UnknownMember(
    Json::Value const& object, std::string const& path,
    std::initializer_list<char const*> members) {
  for (std::string const& name : object.getMemberNames()) {
    bool known = false;
    for (char const* member : members) known = known || name == member;
    if (!known) return Refuse(path + "." + name, "is not a known member");
  }
  return std::nullopt;
}

std::optional<int> ParseClock(std::string const& text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // The size comes first, so that the index reads after it stay within the text.
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) ||
      !digit(3) || !digit(4)) {
    return std::nullopt;
  }
  int const hours = (text[0] - '0') * 10 + (text[1] - '0');
  int const minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  // "07:45" gives 7 * 60 + 45 = 465; "24:00" was refused above.
  return hours * 60 + minutes;
}

std::string FormatClock(int minute) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", (minute / 60) % 100,
                minute % 60);
  return text;
}

}  // namespace codec
}  // namespace nivo::notify
