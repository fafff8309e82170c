// ConfGet: the JSON view of the stored mail settings.
#include <strings.h>

#include <cstring>

#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "scoped_mail_record.h"

using mail_lib::kInfoConf;
using mail_lib::Text;

// Fills result step by step and returns 0, or -1 at the first step that fails. By then result may
// already hold smtp_info, so check the return value before using it.
int MailNotifyWebAPI::ConfGet(Json::Value& result) {
  int ret = -1;
  Json::Value smtp_info;
  Json::Value mail_list;
  char enabled[16];
  std::memset(enabled, 0, sizeof(enabled));
  ScopedMailRecord mail;

  if (NIVOMailGet(mail.get()) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NIVOMailGet failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCFileGetKeyValue(kInfoConf, "smtp_mail_enabled", enabled,
                           sizeof(enabled), 0) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("get smtp_mail_enabled failed.[0x%04X %s:%d]", e.code,
                     e.file, e.line);
    return ret;
  }
  enabled[sizeof(enabled) - 1] = '\0';

  // Both pointers refer to the record's own text or to a static "", so they stay valid only as
  // long as mail is in scope and unchanged.
  char const* server = Text(mail->server);
  char const* mail1 = Text(mail->mail1);
  smtp_info["server"] = server;
  smtp_info["port"] = mail->port;
  smtp_info["ssl"] = mail->ssl == 1;
  result["smtp_info"] = smtp_info;

  // The stored switch alone does not decide: "yes" or "YES" with an empty server or an empty first
  // address still yields enable_mail false.
  bool const mail_enabled =
      strcasecmp(enabled, "yes") == 0 && server[0] != '\0' && mail1[0] != '\0';

  if (AuthGet(result) < 0) {
    MAIL_LOG_FAILURE("Failed to AuthGet");
    return ret;
  }

  // Both addresses are appended even when empty, so readers can rely on exactly two entries.
  mail_list.append(mail1);
  mail_list.append(Text(mail->mail2));
  result["mail"] = mail_list;
  result["subject_prefix"] = Text(mail->subject_prefix);
  result["enable_mail"] = mail_enabled;
  result["send_welcome_mail"] = false;
  if (NLIBCFileCheckKeyValue(kInfoConf, "sendnewusermail", "yes", 0) != 0) {
    result["send_welcome_mail"] = true;
  }
  result["sender_name"] = Text(mail->sender_name);
  result["sender_mail"] = Text(mail->sender_mail);
  result["enable_oauth"] = mail->auth_type == 2;
  ret = 0;
  return ret;
}
