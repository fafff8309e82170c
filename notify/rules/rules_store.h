// Reading and changing the stored rule book (the rules file, rules_file.h).
#ifndef NIVO_NOTIFY_RULES_RULES_STORE_H_
#define NIVO_NOTIFY_RULES_RULES_STORE_H_

#include <functional>

#include "result.h"
#include "rules/rule_book.h"

namespace nivo::notify {

// Changes the book under the rules file's lock: `change` gets the book as
// stored at that moment and edits it in place; it answers true to store
// the result (one replacement of the file) or false to leave the file as
// it is (a refusal it recorded for its caller). A failure it returns is
// passed on, with nothing written. LoadRuleBook sees the change at once,
// in this process and in any other.
syslib::Status ChangeRuleBook(
    std::function<syslib::Result<bool>(RuleBook* book)> const& change);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULES_STORE_H_
