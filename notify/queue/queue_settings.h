// The settings the notification queue reads, each time it needs them.
//
// From "/usr/nivo/etc/nivosmtp.conf", in seconds (a value that is not a
// whole number from 1 to 31536000 counts as absent):
//   notify_retry_first   first wait after a transient failure (60)
//   notify_retry_max     longest wait; the wait doubles up to it (3600)
//   notify_give_up       a message still failing this long after it was
//                        queued is failed for good (172800)
//   notify_limit         mails at most per window and rule, for a rule
//                        without a limit of its own (20; a count from 1)
//   notify_limit_window  the sliding window of the limit (3600)
//   notify_keep          a sent, failed or not-sent notification is removed
//                        this long after it was queued (2592000; from 60
//                        to 157680000, the Transport API's bounds)
//   notify_smtp_idle     an SMTP connection kept for the next message is
//                        closed after this long without one (5; 1 to 3600)
//   notify_language      the language of the device's own mail texts, a tag
//                        of message/mail_texts.h ("en" for any other value)
// From "/etc/nivoinfo.conf": "smtp_mail_enabled" and "sendnewusermail",
// each on only when "yes".
#ifndef NIVO_SYSLIB_QUEUE_SETTINGS_H_
#define NIVO_SYSLIB_QUEUE_SETTINGS_H_

#include <cstdint>
#include <string>

#include "result.h"

namespace nivo::syslib::mailqueue {

struct QueueSettings {
  int64_t retry_first = 60;
  int64_t retry_max = 3600;
  int64_t give_up = 172800;
  int64_t limit = 20;
  int64_t limit_window = 3600;
  // How long a sent, failed or not-sent notification is kept (30 days).
  int64_t keep = 2592000;
  // How long a lane keeps an idle SMTP connection open.
  int64_t smtp_idle = 5;
  // The language the digests are written in.
  std::string language = "en";
};

Result<QueueSettings> ReadQueueSettings();

// "smtp_mail_enabled" / "sendnewusermail" are "yes".
Result<bool> MailEnabled();
Result<bool> WelcomeMailEnabled();

// The wait before attempt `attempts` + 1 after `attempts` transient
// failures: retry_first doubled per failure, at most retry_max.
int64_t RetryDelay(QueueSettings const& settings, int64_t attempts);

// Changes whenever a file holding mail settings or the authentication is
// replaced or rewritten (device, inode, size and modification time of each).
std::string SettingsFingerprint();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_SETTINGS_H_
