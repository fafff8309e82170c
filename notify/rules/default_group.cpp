/*
 * Reads and writes the default group's addresses as the two recipient fields of the mail settings.
 * Storing loads the settings, replaces only those two fields and writes everything back, so the
 * other settings keep the values just loaded.
 */
#include "rules/default_group.h"

#include <ctime>

#include "mail_store.h"
#include "nivo/event_codes.h"
#include "write_batch.h"

namespace nivo::notify {

syslib::Result<std::vector<std::string>> DefaultGroupAddresses() {
  syslib::Result<syslib::MailSettings> settings = syslib::LoadMailSettings();
  if (!settings.ok()) return settings.status();
  std::vector<std::string> addresses;
  for (std::string const* mail :
       {&settings.value().mail1, &settings.value().mail2}) {
    // Empty fields are left out, so a position in the list need not match the field: with only
    // mail2 set, its address comes first. Storing that list again moves it to mail1 and clears
    // mail2.
    if (!mail->empty()) addresses.push_back(*mail);
  }
  return addresses;
}

syslib::Status StoreDefaultGroupAddresses(
    std::vector<std::string> const& addresses) {
  syslib::Result<syslib::MailSettings> settings = syslib::LoadMailSettings();
  if (!settings.ok()) return settings.status();
  syslib::MailSettings next = settings.value();
  next.mail1 = addresses.size() > 0 ? addresses[0] : "";
  next.mail2 = addresses.size() > 1 ? addresses[1] : "";
  if (syslib::Status stored = syslib::StoreMailSettings(next); !stored.ok())
    return stored;
  auto record = [](uint32_t code, std::string const& text) {
    // A record that cannot be written has its own system-log line.
    (void)syslib::RecordEvent(
        syslib::PendingEvent{static_cast<int64_t>(std::time(nullptr)),
                             NIVO_EVENT_LEVEL_INFO,
                             NIVO_EVENT_CATEGORY_SETTINGS,
                             code,
                             {text, "", "", ""}});
  };
  // Runs only after the store succeeded; `settings` still holds the old values to compare with. A
  // cleared recipient is recorded with an empty text.
  if (next.mail1 != settings.value().mail1)
    record(NIVO_EVENT_SMTP_MAIL1, next.mail1);
  if (next.mail2 != settings.value().mail2)
    record(NIVO_EVENT_SMTP_MAIL2, next.mail2);
  return syslib::Status();
}

}  // namespace nivo::notify
