// The mail of a rule's digest: what the rule collected, as one mail.
#ifndef NIVO_NOTIFY_MESSAGE_RULE_DIGEST_MESSAGE_H_
#define NIVO_NOTIFY_MESSAGE_RULE_DIGEST_MESSAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "message/notification_message.h"

namespace nivo::syslib {

// The subject and body of one digest of `held` (oldest first) that the
// rule `rule` collects every `every` seconds: each notification as the
// rate limit's digest lists it (DigestContent), in the locale's language.
NotificationContent RuleDigestContent(std::vector<HeldNotification> const& held,
                                      std::string const& rule, int64_t every,
                                      MailLocale const& locale = {});

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_RULE_DIGEST_MESSAGE_H_
