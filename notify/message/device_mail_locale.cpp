/*
 * Builds a mail locale whose offset function shares ownership of the device's time zone, so the
 * zone lives as long as any copy of that function.
 */
#include "message/device_mail_locale.h"

#include <memory>

#include "rules/device_time_zone.h"

namespace nivo::syslib {

MailLocale DeviceMailLocale(std::string_view language) {
  MailLocale locale;
  locale.language = MailLanguageOr(language);
  std::shared_ptr<notify::TimeZone const> zone = notify::DeviceTimeZone();
  locale.utc_offset = [zone](std::time_t when) -> int64_t {
    return zone->Local(static_cast<int64_t>(when)).offset;
  };
  return locale;
}

}  // namespace nivo::syslib
