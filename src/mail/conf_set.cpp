// ConfSet: stores the whole mail configuration of a request, keeps or
// revokes the OAuth tokens and logs what changed.
#include <cstring>
#include <string>

#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/crypt.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "scoped_mail_record.h"

namespace {

using mail_lib::Dup;
using mail_lib::HasControlChar;
using mail_lib::kLineFormat;
using mail_lib::kOAuthConf;
using mail_lib::kSmtpConf;
using mail_lib::Text;

// The first five names of ConfSet's list; no other operation uses them.
char const* const kConfSetParams[] = {"smtp_info", "mail", "send_welcome_mail",
                                      "sender_name", "sender_mail"};
// Must equal the length of the array above. ConfSet passes it as the count, so the two optional
// names that follow in its own list stay out of the first check.
constexpr int kConfSetParamCount = 5;

}  // namespace

// Works in stages: load the old record, check the request, fill a new record from request values
// or old ones, write the stores, log the changes. Returns 0 only after NIVOMailSet has succeeded;
// every other exit returns -1 with an error code set.
int MailNotifyWebAPI::ConfSet() {
  int ret = -1;
  // The positions matter: entries 0 to 4 are checked in one call, while entries 5 and 6 are passed
  // singly by address, and only if the request carries them.
  char const* names[7] = {kConfSetParams[0], kConfSetParams[1],
                          kConfSetParams[2], kConfSetParams[3],
                          kConfSetParams[4], "subject_prefix",
                          "smtp_auth"};
  // Declared in this order so that the old record is released first.
  ScopedMailRecord new_mail;
  ScopedMailRecord old_mail;
  // Two buffers are needed because both cipher texts must exist side by side before either is
  // stored.
  char encrypted_refresh[4096];
  char encrypted_access[4096];
  std::memset(encrypted_refresh, 0, sizeof(encrypted_refresh));
  std::memset(encrypted_access, 0, sizeof(encrypted_access));

  bool mail_enabled = false;
  bool welcome = false;
  bool oauth = false;
  bool auth_enabled = false;
  bool auth_given = false;
  std::string subject_prefix;
  std::string user;
  std::string pass;
  std::string sender_name;
  std::string sender_mail;
  std::string refresh_token;
  std::string expires_in;
  Json::Value smtp_info;
  Json::Value mail;
  Json::Value smtp_auth;
  Json::Value smtp_oauth;
  Json::Value const null_value;

  // Loaded before anything else, since absent parameters fall back to these values and the change
  // log compares against them.
  if (NIVOMailGet(old_mail.get()) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NIVOMailGet failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  // The switch is mandatory whatever else is sent. When it is false, the parameters tied to mail
  // are neither checked nor used; only the OAuth ones still are.
  if (!request->HasParam("enable_mail") ||
      !request->GetParam("enable_mail", null_value).isBool()) {
    MAIL_LOG_FAILURE("Bad parameter. enable_mail");
    SetErrCode(ERR_MAIL_BAD_PARAMETER);
    return ret;
  }
  mail_enabled = request->GetParam("enable_mail", null_value).asBool();

  // With mail off this block is skipped, so welcome keeps its false and sendnewusermail is written
  // as "no" below.
  if (mail_enabled) {
    // Covers the optional sender_name and sender_mail as well, so their reads further down can
    // call asString without a type test.
    if (!CheckRequestParams(names, kConfSetParamCount)) return ret;
    smtp_info = request->GetParam("smtp_info", null_value);
    mail = request->GetParam("mail", null_value);
    welcome = request->GetParam("send_welcome_mail", null_value).asBool();
  }

  // Absent and empty differ: without the parameter the stored prefix is kept, while "" replaces it
  // and so clears it.
  if (mail_enabled && request->HasParam("subject_prefix")) {
    if (!CheckRequestParams(&names[5], 1)) return ret;
    subject_prefix = request->GetParam("subject_prefix", null_value).asString();
  } else {
    subject_prefix = Text(old_mail->subject_prefix);
  }

  // Three outcomes: enabled takes the login from the request, disabled clears it, and a missing
  // smtp_auth keeps the stored one.
  if (mail_enabled && request->HasParam("smtp_auth")) {
    if (!CheckRequestParams(&names[6], 1)) return ret;
    smtp_auth = request->GetParam("smtp_auth", null_value);
    auth_enabled = smtp_auth.get("enable", false).asBool();
    if (auth_enabled) {
      user = smtp_auth.get("user", "").asString();
      pass = smtp_auth.get("pass", "").asString();
    } else {
      user = "";
      pass = "";
    }
    auth_given = true;
  } else {
    // Type 2 counts as enabled too. A request that turns OAuth off and has no smtp_auth therefore
    // ends with type 1 and the stored login.
    auth_enabled = old_mail->auth_type != 0;
    user = Text(old_mail->user);
    pass = Text(old_mail->pass);
  }

  if (mail_enabled && request->HasParam("sender_name")) {
    sender_name = request->GetParam("sender_name", null_value).asString();
  } else {
    sender_name = Text(old_mail->sender_name);
  }
  if (mail_enabled && request->HasParam("sender_mail")) {
    sender_mail = request->GetParam("sender_mail", null_value).asString();
  } else {
    sender_mail = Text(old_mail->sender_mail);
  }

  if (mail_enabled) {
    new_mail->server = Dup(smtp_info.get("server", "").asString());
    new_mail->port = smtp_info.get("port", old_mail->port).asInt();
    new_mail->ssl = smtp_info.get("ssl", old_mail->ssl).asBool() ? 1 : 0;
  } else {
    // Switching mail off empties the server and, below, both addresses; port and ssl survive, so
    // they are there when mail is switched on again.
    new_mail->server = Dup("");
    new_mail->port = old_mail->port;
    new_mail->ssl = old_mail->ssl;
  }

  // A non-boolean switch is refused here, before anything is written.
  if (request->HasParam("enable_oauth") &&
      !request->GetParam("enable_oauth", false).isBool()) {
    MAIL_LOG_FAILURE("Bad parameter. enable_oauth");
    SetErrCode(ERR_MAIL_BAD_PARAMETER);
    return ret;
  }
  // A missing switch reads as false and takes the else branch below, which ends OAuth if it was in
  // use.
  oauth = request->GetParam("enable_oauth", false).asBool();

  // Choosing OAuth without sending smtp_oauth only sets the type; the token files are not written.
  if (oauth) {
    new_mail->auth_type = 2;
    if (request->HasParam("smtp_oauth")) {
      smtp_oauth = request->GetParam("smtp_oauth", null_value);
      // Token answers carry the expiry as a number of seconds; it is stored
      // as its decimal text either way.
      Json::Value const expiry = smtp_oauth.isObject()
                                     ? smtp_oauth.get("expires_in", null_value)
                                     : null_value;
      // Both "3600" and 3600 are accepted and stored as 3600. A fraction such as 3600.5, a boolean
      // or a missing value is refused.
      bool const expiry_ok = expiry.isString() ||
                             expiry.type() == Json::intValue ||
                             expiry.type() == Json::uintValue;
      // The isObject test must come first, because isMember and the key lookup expect an object.
      if (!smtp_oauth.isObject() || !smtp_oauth.isMember("refresh_token") ||
          !smtp_oauth["refresh_token"].isString() || !expiry_ok) {
        MAIL_LOG_FAILURE("Bad parameter. {smtp_oauth}");
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        return ret;
      }
      refresh_token = smtp_oauth.get("refresh_token", "").asString();
      expires_in = expiry.asString();
      // Refused before the first write: the expiry is stored as it stands and
      // a settings line cannot hold a control character, so a later refusal
      // would leave the tokens half stored. The refresh token is held to the
      // same rule.
      if (HasControlChar(refresh_token) || HasControlChar(expires_in)) {
        MAIL_LOG_FAILURE("Bad parameter. {smtp_oauth}");
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        return ret;
      }

      // Both tokens are encrypted before the first write, so that a failed
      // encryption leaves the stored pair as it was.
      if (NLIBCryptSzEncrypt(refresh_token.c_str(), encrypted_refresh,
                             sizeof(encrypted_refresh)) == 0) {
        MAIL_LOG_FAILURE("NLIBCryptSzEncrypt failed");
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      // With OAuth on, pass holds the access token: it is encrypted here and stored under
      // smtp_access_token.
      if (NLIBCryptSzEncrypt(pass.c_str(), encrypted_access,
                             sizeof(encrypted_access)) == 0) {
        MAIL_LOG_FAILURE("NLIBCryptSzEncrypt failed");
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      if (NLIBCFileSetKeyValue(kSmtpConf, "smtp_refresh_token",
                               encrypted_refresh, kLineFormat) < 0) {
        LibError const e = LibError::Capture();
        MAIL_LOG_FAILURE("Failed to save [%s][0x%04X %s:%d]",
                         "smtp_refresh_token", e.code, e.file, e.line);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      if (NLIBCFileSetKeyValue(kOAuthConf, "smtp_access_token",
                               encrypted_access, kLineFormat) < 0) {
        LibError const e = LibError::Capture();
        MAIL_LOG_FAILURE("Failed to save [%s][0x%04X %s:%d]",
                         "smtp_access_token", e.code, e.file, e.line);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      if (NLIBCFileSetKeyValue(kOAuthConf, "smtp_expire_in", expires_in.c_str(),
                               kLineFormat) < 0) {
        LibError const e = LibError::Capture();
        MAIL_LOG_FAILURE("Failed to save [%s][0x%04X %s:%d]", "smtp_expire_in",
                         e.code, e.file, e.line);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
    }
  } else {
    new_mail->auth_type = auth_enabled ? 1 : 0;
    // Revokes only on the step from type 2 to another type. A failure there may set the error code
    // although ConfSet goes on to return 0, so that code has meaning only after -1.
    if (old_mail->auth_type == 2 && RevokeGoogleOAuth() < 0) {
      // Not a failure of the store: the settings are written all the same.
      MAIL_LOG_FAILURE("Failed to revoke token.");
    }
  }

  new_mail->user = Dup(user);
  new_mail->pass = Dup(pass);
  // With mail off the local mail is still a null value, hence the test before indexing. Entries
  // after the second are ignored.
  new_mail->mail1 = Dup(mail_enabled ? mail[0u].asString() : "");
  new_mail->mail2 =
      Dup(mail_enabled && mail.size() > 1 ? mail[1u].asString() : "");
  new_mail->subject_prefix = Dup(subject_prefix);
  new_mail->sender_name = Dup(sender_name);
  new_mail->sender_mail = Dup(sender_mail);

  // Both switches are written before the record; if either write fails, NIVOMailSet is not
  // reached.
  if (NLIBCINFOSetKeyValue("smtp_mail_enabled", mail_enabled ? "yes" : "no") <
      0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("Failed to save [%s] in nivoinfo.conf.[0x%04X %s:%d]",
                     "smtp_mail_enabled", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("sendnewusermail", welcome ? "yes" : "no") < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("Failed to save [%s] in nivoinfo.conf.[0x%04X %s:%d]",
                     "sendnewusermail", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NIVOMailSet(new_mail.get()) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NIVOMailSet failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  // Comes after the last write, so a request that failed part way leaves no change records.
  SMTPLogConfChanges(old_mail.get(), new_mail.get());
  // Skipped when the login was carried over from the old record, since the request then said
  // nothing about it.
  if (auth_given) SMTPLogAuthChanges(auth_enabled, user);
  ret = 0;
  return ret;
}
