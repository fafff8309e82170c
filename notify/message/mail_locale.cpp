/*
 * Turns a point in time into text for a mail's reader: the locale's offset is added to the time,
 * the sum is broken down as if it were UTC, and the numbers fill the catalog's "moment" text.
 */
#include "message/mail_locale.h"

#include <cstdio>
#include <cstdlib>

namespace nivo::syslib {
namespace {

std::string TwoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string ZoneText(int64_t offset) {
  // Seconds beyond a full minute are dropped: 19800 gives 330 minutes and "UTC+05:30".
  if (offset == 0) return "UTC";
  int64_t const minutes = std::llabs(offset) / 60;
  return std::string("UTC") + (offset < 0 ? "-" : "+") +
         TwoDigits(static_cast<int>(minutes / 60)) + ":" +
         TwoDigits(static_cast<int>(minutes % 60));
}

}  // namespace

bool IsEnglish(MailLocale const& locale) {
  // A tag without a catalog counts as English too, since MailLanguageOr turns it into the default.
  return MailLanguageOr(locale.language) == kDefaultMailLanguage;
}

std::string MailMoment(MailLocale const& locale, std::time_t when) {
  int64_t const offset =
      IsEnglish(locale) || !locale.utc_offset ? 0 : locale.utc_offset(when);
  // Shifting first lets gmtime_r yield the device's local fields without consulting the process's
  // own time zone.
  std::time_t const shifted = when + static_cast<std::time_t>(offset);
  std::tm local{};
  gmtime_r(&shifted, &local);
  return MailText(locale.language, "moment",
                  {{"year", std::to_string(local.tm_year + 1900)},
                   {"month", TwoDigits(local.tm_mon + 1)},
                   {"day", TwoDigits(local.tm_mday)},
                   {"hour", TwoDigits(local.tm_hour)},
                   {"minute", TwoDigits(local.tm_min)},
                   {"second", TwoDigits(local.tm_sec)},
                   {"zone", ZoneText(offset)}});
}

}  // namespace nivo::syslib
