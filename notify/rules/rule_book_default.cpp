// Until the rules are stored: the default rule alone.
#include "rules/rule_book.h"

namespace nivo::notify {

syslib::Result<std::shared_ptr<RuleBook const>> LoadRuleBook() {
  auto book = std::make_shared<RuleBook>();
  Rule rule;
  rule.name = kDefaultRule;
  rule.min_severity = Severity::kInfo;
  rule.groups = {kDefaultGroup};
  book->rules.push_back(rule);
  return std::shared_ptr<RuleBook const>(std::move(book));
}

}  // namespace nivo::notify
