// AuthSet: SMTP authentication on or off, the login name and the encrypted
// password, as three keys of the system settings file.
#include <cstring>
#include <string>

#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "nivo/crypt.h"
#include "nivo/file.h"

int MailNotifyWebAPI::AuthSet() {
  int ret = -1;
  bool enabled = false;
  std::string user;
  std::string pass;
  char encrypted[1024];
  std::memset(encrypted, 0, sizeof(encrypted));
  Json::Value const null_value;

  if (!request->HasParam("smtp_auth")) {
    MAIL_LOG_FAILURE("Bad parameter. {smtp_auth}");
    SetErrCode(ERR_MAIL_BAD_PARAMETER);
    return ret;
  }
  char const* names[] = {"smtp_auth"};
  if (!CheckRequestParams(names, 1)) return ret;

  Json::Value const auth = request->GetParam("smtp_auth", null_value);
  enabled = auth.get("enable", false).asBool();
  if (enabled) {
    user = auth.get("user", "").asString();
    pass = auth.get("pass", "").asString();
  }

  // Encrypted before the first write: without a cipher text the stored
  // password would silently become "", and a failure after "eventuser" would
  // leave the new login name with the old password.
  if (NLIBCryptSzEncrypt(pass.c_str(), encrypted, sizeof(encrypted)) == 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCryptSzEncrypt failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("eventauth", enabled ? "yes" : "no") != 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("Failed to set [%s] in nivoinfo.[0x%04X %s:%d]",
                     "eventauth", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("eventuser", user.c_str()) != 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("Failed to set [%s] in nivoinfo.[0x%04X %s:%d]",
                     "eventuser", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("eventpasscrypted", encrypted) != 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("Failed to set [%s] in nivoinfo.[0x%04X %s:%d]",
                     "eventpasscrypted", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  SMTPLogAuthChanges(enabled, user);
  ret = 0;
  return ret;
}
