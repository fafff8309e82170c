// Until templates are rendered, every text is accepted.
#include "rules/templates.h"

namespace nivo::notify {

std::optional<TemplateProblem> CheckTemplate(std::string const& /*text*/) {
  return std::nullopt;
}

}  // namespace nivo::notify
