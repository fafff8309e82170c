// The locale of the device's own mails: a stored language and the device's
// time zone as it stands now.
#ifndef NIVO_NOTIFY_MESSAGE_DEVICE_MAIL_LOCALE_H_
#define NIVO_NOTIFY_MESSAGE_DEVICE_MAIL_LOCALE_H_

#include <string_view>

#include "message/mail_locale.h"

namespace nivo::syslib {

// `language` ("en" when it has no catalog) with the offsets of the device's
// zone (rules/device_time_zone.h), read once for this locale.
MailLocale DeviceMailLocale(std::string_view language);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_DEVICE_MAIL_LOCALE_H_
