// Rules/test: a test notification through one rule, sent now to each of
// its groups, outside the queue.
#ifndef NIVO_NOTIFY_RULES_RULE_TEST_SEND_H_
#define NIVO_NOTIFY_RULES_RULE_TEST_SEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace nivo::notify {

struct GroupSendResult {
  std::string group;
  std::vector<std::string> addresses;  // the ones it was sent to
  bool sent = false;
  // Sent: the server's reply to the message ("250 2.0.0 Ok: queued"),
  // followed by "(sent, but ...)" when some recipients refused it; "sent"
  // when the server's words are unknown. Not sent: why, one line.
  std::string text;
};

// Sends the notification "Test through rule NAME" (event Custom, the
// rule's minimum severity, through the rule's templates) to each group of
// rule `name`, one after the other, with the mail settings stored now.
// kErrNotFound when the book has no such rule. A group without addresses
// is reported, not sent to.
syslib::Result<std::vector<GroupSendResult>> SendRuleTest(
    std::string const& name, int64_t now);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULE_TEST_SEND_H_
