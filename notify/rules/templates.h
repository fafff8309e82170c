// The Mustache templates of a rule's mail: checked when a rule is stored,
// never at send time.
#ifndef NIVO_NOTIFY_RULES_TEMPLATES_H_
#define NIVO_NOTIFY_RULES_TEMPLATES_H_

#include <cstddef>
#include <optional>
#include <string>

namespace nivo::notify {

struct TemplateProblem {
  std::string reason;         // one line
  std::size_t position = 0;   // byte offset in the template
};

// Why `text` is not a usable template; nullopt when it is ("" is: the
// default template).
std::optional<TemplateProblem> CheckTemplate(std::string const& text);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TEMPLATES_H_
