// The regular expressions of a rule book's field matches, compiled once
// for the book and used by every notification routed with it.
#ifndef NIVO_NOTIFY_RULES_FIELD_PATTERNS_H_
#define NIVO_NOTIFY_RULES_FIELD_PATTERNS_H_

#include <regex.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "rules/rule_book.h"

namespace nivo::notify {

class FieldPatterns {
 public:
  // Compiles every regex field match of `book` (POSIX extended syntax).
  explicit FieldPatterns(RuleBook const& book);

  // Whether `value` matches field match `field` of rule `rule` (indexes in
  // the book given to the constructor): the whole text for a text match;
  // anywhere in it for a regex (anchor it with ^ and $). A regex that does
  // not compile matches nothing. Thread-safe.
  bool Matches(std::size_t rule, std::size_t field,
               std::string const& value) const;

 private:
  struct Compiled {
    Compiled() = default;
    Compiled(Compiled const&) = delete;
    Compiled& operator=(Compiled const&) = delete;
    ~Compiled();
    regex_t regex{};
    bool ok = false;
  };
  struct Field {
    bool regex = false;
    std::string text;
    std::shared_ptr<Compiled> compiled;
  };
  std::vector<std::vector<Field>> rules_;
};

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_FIELD_PATTERNS_H_
