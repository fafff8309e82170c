// The language and zone the device's own mail texts are written in, and
// moments written for people in them.
#ifndef NIVO_NOTIFY_MESSAGE_MAIL_LOCALE_H_
#define NIVO_NOTIFY_MESSAGE_MAIL_LOCALE_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "message/mail_texts.h"

namespace nivo::syslib {

struct MailLocale {
  std::string language = kDefaultMailLanguage;
  // Seconds east of UTC at a moment in the device's zone; empty for UTC.
  std::function<int64_t(std::time_t)> utc_offset;
};

bool IsEnglish(MailLocale const& locale);

// `when` as the catalog's "moment" of the locale's language, in the device's
// zone, the zone written "UTC+hh:mm" ("UTC" on the hour of UTC). English
// keeps UTC whatever the zone: its mails read byte for byte as they did
// before there was a language to choose.
std::string MailMoment(MailLocale const& locale, std::time_t when);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_MAIL_LOCALE_H_
