/*
 * Turns a rule book's field matches into a table indexed by rule and field position, compiling the
 * regexes up front, so that Matches only looks up an entry and compares text or runs regexec.
 */
#include "rules/field_patterns.h"

namespace nivo::notify {

FieldPatterns::Compiled::~Compiled() {
  // regfree is valid only on a regex_t that regcomp filled, so a failed compile is left alone.
  if (ok) regfree(&regex);
}

FieldPatterns::FieldPatterns(RuleBook const& book) {
  rules_.reserve(book.rules.size());
  for (Rule const& rule : book.rules) {
    std::vector<Field>& fields = rules_.emplace_back();
    for (FieldMatch const& match : rule.fields) {
      Field field;
      field.regex = match.regex;
      if (match.regex) {
        field.compiled = std::make_shared<Compiled>();
        field.compiled->ok =
            regcomp(&field.compiled->regex, match.match.c_str(),
                    REG_EXTENDED | REG_NOSUB) == 0;
      } else {
        field.text = match.match;
      }
      fields.push_back(std::move(field));
    }
  }
}

bool FieldPatterns::Matches(std::size_t rule, std::size_t field,
                            std::string const& value) const {
  if (rule >= rules_.size() || field >= rules_[rule].size()) return false;
  Field const& f = rules_[rule][field];
  if (!f.regex) return value == f.text;
  // ok is tested first, as regexec needs a compiled pattern.
  return f.compiled->ok &&
         regexec(&f.compiled->regex, value.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace nivo::notify
