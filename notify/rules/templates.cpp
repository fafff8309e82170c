// Templates are Mustache (kainjow), parsed with the library's own parser so
// that what the check accepts is exactly what renders.
#include "rules/templates.h"

#include <cctype>
#include <kainjow/mustache.hpp>

namespace nivo::notify {

std::optional<TemplateProblem> CheckTemplate(std::string const& text) {
  if (text.empty()) return std::nullopt;
  kainjow::mustache::mustache parsed(text);
  if (parsed.is_valid()) return std::nullopt;
  // The library words its errors "<reason> at <byte offset>".
  std::string message = parsed.error_message();
  TemplateProblem problem;
  std::size_t const at = message.rfind(" at ");
  if (at != std::string::npos && at + 4 < message.size()) {
    std::size_t position = 0;
    bool digits = true;
    for (std::size_t i = at + 4; i < message.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(message[i]))) {
        digits = false;
        break;
      }
      position = position * 10 + static_cast<std::size_t>(message[i] - '0');
    }
    if (digits) {
      problem.position = position;
      message.resize(at);
    }
  }
  if (!message.empty())
    message[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  problem.reason = message;
  return problem;
}

}  // namespace nivo::notify
