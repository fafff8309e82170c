// The group "default": the two stored recipients of the mail settings
// record (smtp_mail1, smtp_mail2), read and written as Conf/get and
// Conf/set do, so either API shows what the other stored.
#ifndef NIVO_NOTIFY_RULES_DEFAULT_GROUP_H_
#define NIVO_NOTIFY_RULES_DEFAULT_GROUP_H_

#include <string>
#include <vector>

#include "result.h"

namespace nivo::notify {

// The stored recipients that are set (none while mail is off).
syslib::Result<std::vector<std::string>> DefaultGroupAddresses();

// Stores `addresses` (1 or 2, checked by the caller) as the recipients, and
// writes the record of each recipient that changed, as Conf/set does.
syslib::Status StoreDefaultGroupAddresses(
    std::vector<std::string> const& addresses);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_DEFAULT_GROUP_H_
