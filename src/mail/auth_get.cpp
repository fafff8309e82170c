// AuthGet: whether SMTP authentication is on, and the login name.
#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/mail.h"
#include "scoped_mail_record.h"

using mail_lib::Text;

// Returns 0 on success. On failure it returns -1 with the error code set and leaves `result`
// untouched, because the answer is built in `auth` first.
int MailNotifyWebAPI::AuthGet(Json::Value& result) {
  int ret = -1;
  Json::Value auth;
  ScopedMailRecord mail;
  if (NIVOMailGet(mail.get()) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NIVOMailGet failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  auth["enable"] = mail->auth_type != 0;
  // The login name is given even while authentication is off.
  auth["user"] = Text(mail->user);
  result["smtp_auth"] = auth;
  ret = 0;
  return ret;
}
