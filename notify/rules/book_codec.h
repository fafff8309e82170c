// The rules file's text: {"rules": [...], "groups": [...], "targets":
// [...], "mute": null | {"until", "drop"}} in the API's member names (a
// target's secret settings as the device cipher's text).
#ifndef NIVO_NOTIFY_RULES_BOOK_CODEC_H_
#define NIVO_NOTIFY_RULES_BOOK_CODEC_H_

#include <string>

#include "result.h"
#include "rules/rule_book.h"

namespace nivo::notify {

// The book of a device that never stored rules: the default rule alone
// (every severity, "info" up, to the group "default").
RuleBook DefaultRuleBook();

std::string EncodeBook(RuleBook const& book);

// The book the text holds, checked as the API checks what it stores; a
// book without the default rule gets it back (it cannot be removed). A
// text that is not such a book fails (kErrIo, naming the member at fault).
syslib::Result<RuleBook> DecodeBook(std::string const& text);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_BOOK_CODEC_H_
