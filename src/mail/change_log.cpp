// SMTPLogConfChanges and SMTPLogAuthChanges: the event-log records of a
// change of the mail settings or of the SMTP authentication.
#include <cstdio>
#include <cstring>
#include <string>

#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/event_codes.h"
#include "nivo/log.h"

namespace {

using mail_lib::Text;

// Writes one settings event at info level; `text` fills the first of four text arguments and the
// others stay empty.
void LogEvent(int code, char const* text) {
  NIVOLogSet1(NIVO_EVENT_LEVEL_INFO, NIVO_EVENT_CATEGORY_SETTINGS, code, text,
              "", "", "");
}

}  // namespace

// Compares the two records field by field and logs one event with the new value for each
// difference. A port changed from 25 to 587 gives a single event with "587"; equal records give
// none.
void MailNotifyWebAPI::SMTPLogConfChanges(_tag_NIVO_MAIL_* old_mail,
                                          _tag_NIVO_MAIL_* new_mail) {
  if (std::strcmp(Text(old_mail->server), Text(new_mail->server)) != 0) {
    LogEvent(NIVO_EVENT_SMTP_SERVER, Text(new_mail->server));
  }
  if (old_mail->port != new_mail->port) {
    // Room for any 32-bit int: at most eleven characters with the sign, and the NUL.
    char port[16];
    std::memset(port, 0, sizeof(port));
    std::snprintf(port, sizeof(port), "%d", new_mail->port);
    LogEvent(NIVO_EVENT_SMTP_PORT, port);
  }
  if (old_mail->ssl != new_mail->ssl) {
    LogEvent(NIVO_EVENT_SMTP_SSL, new_mail->ssl != 0 ? "yes" : "no");
  }
  if (std::strcmp(Text(old_mail->mail1), Text(new_mail->mail1)) != 0) {
    LogEvent(NIVO_EVENT_SMTP_MAIL1, Text(new_mail->mail1));
  }
  if (std::strcmp(Text(old_mail->mail2), Text(new_mail->mail2)) != 0) {
    LogEvent(NIVO_EVENT_SMTP_MAIL2, Text(new_mail->mail2));
  }
  if (std::strcmp(Text(old_mail->subject_prefix),
                  Text(new_mail->subject_prefix)) != 0) {
    LogEvent(NIVO_EVENT_SMTP_SUBJECT_PREFIX, Text(new_mail->subject_prefix));
  }
}

// Compares nothing, so each call logs, even when the settings stayed the same. AuthSet calls it
// after its last write has succeeded, so a failed change leaves no event here. `user` is used only
// when `enabled` is true.
void MailNotifyWebAPI::SMTPLogAuthChanges(bool enabled, std::string& user) {
  if (enabled) {
    LogEvent(NIVO_EVENT_SMTP_AUTH_ON, "");
    LogEvent(NIVO_EVENT_SMTP_AUTH_USER, user.c_str());
  } else {
    LogEvent(NIVO_EVENT_SMTP_AUTH_OFF, "");
  }
}
