// SendTestMail: one test message with the request's SMTP settings (and an
// optional "smtp_tls_mode" in place of the stored one); a failed send
// answers with the sender's error text.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "scoped_mail_record.h"

namespace {

using mail_lib::Dup;
using mail_lib::Text;

constexpr char kErrMsgFormat[] = "/tmp/nivosmtp_errmsg.%d";

char const* const kSendTestParams[] = {"smtp_info", "mail", "subject_prefix",
                                       "smtp_auth"};
constexpr int kSendTestParamCount = 4;

}  // namespace

int MailNotifyWebAPI::SendTestMail(Json::Value& result) {
  // Declared in this order so that the stored record is released first.
  ScopedMailRecord test_mail;
  ScopedMailRecord stored;
  char err_file[1024];
  char err_msg[1024];
  std::memset(err_file, 0, sizeof(err_file));
  std::memset(err_msg, 0, sizeof(err_msg));
  Json::Value smtp_info;
  Json::Value mail;
  Json::Value auth;
  std::string subject_prefix;
  std::optional<std::string> tls_mode;  // nullopt: the stored one
  Json::Value const null_value;

  // Steps up to the send; every path ends at the clean-up below.
  int const ret = [&]() -> int {
    if (!CheckRequestParams(const_cast<char const**>(kSendTestParams),
                            kSendTestParamCount)) {
      return -1;
    }
    // The validator leaves "enable_oauth" alone; a value that is not a
    // boolean is refused here, as Conf/set refuses it, before anything is
    // read or sent.
    if (request->HasParam("smtp_auth")) {
      Json::Value const given = request->GetParam("smtp_auth", null_value);
      if (given.isMember("enable_oauth") && !given["enable_oauth"].isBool()) {
        MAIL_LOG_FAILURE("Bad parameter. enable_oauth");
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        return -1;
      }
      // With OAuth on and "enable" off the validator has not seen the
      // token; AUTH cannot carry a NUL, which would cut it.
      Json::Value const pass = given.get("pass", null_value);
      if (given.get("enable_oauth", false).asBool() && pass.isString() &&
          pass.asString().find('\0') != std::string::npos) {
        MAIL_LOG_FAILURE("Bad parameter. \"user\" or \"pass\"");
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        return -1;
      }
    }
    // An unsaved encryption choice of the form, checked as Transport/set
    // checks the stored one; the stored setting is not changed.
    if (request->HasParam("smtp_tls_mode")) {
      Json::Value const given = request->GetParam("smtp_tls_mode", null_value);
      std::string const mode = given.isString() ? given.asString() : "";
      if (!given.isString() ||
          (!mode.empty() && mode != "starttls" && mode != "implicit")) {
        MAIL_LOG_FAILURE("Bad parameter. smtp_tls_mode");
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        result["param"] = "smtp_tls_mode";
        result["reason"] = given.isString()
                               ? "not \"\", \"starttls\" or \"implicit\""
                               : "not a string";
        return -1;
      }
      tls_mode = mode;
    }
    smtp_info = request->GetParam("smtp_info", null_value);
    mail = request->GetParam("mail", null_value);
    subject_prefix = request->GetParam("subject_prefix", "").asString();

    if (NIVOMailGet(stored.get()) < 0) {
      LibError const e = LibError::Capture();
      MAIL_LOG_FAILURE("NIVOMailGet failed.[0x%04X %s:%d]", e.code, e.file,
                       e.line);
      SetErrCode(ERR_MAIL_OPERATION_FAILED);
      return -1;
    }

    if (request->HasParam("smtp_auth")) {
      auth = request->GetParam("smtp_auth", null_value);
    } else {
      auth["enable_oauth"] = stored->auth_type == 2;
      auth["enable"] = stored->auth_type == 1;
      auth["user"] = Text(stored->user);
      auth["pass"] = Text(stored->pass);
    }

    test_mail->server = Dup(smtp_info.get("server", "").asString());
    test_mail->port = smtp_info.get("port", 25).asInt();
    test_mail->ssl = smtp_info.get("ssl", false).asBool() ? 1 : 0;
    test_mail->mail1 = Dup(mail[0u].asString());
    test_mail->mail2 = Dup(mail.size() > 1 ? mail[1u].asString() : "");
    test_mail->subject_prefix = Dup(subject_prefix);

    bool const oauth = auth.get("enable_oauth", false).asBool();
    bool const enable = auth.get("enable", false).asBool();
    bool auth_on = false;
    if (oauth) {
      test_mail->auth_type = 2;
      auth_on = true;
    } else {
      test_mail->auth_type = enable ? 1 : 0;
      auth_on = enable;
    }
    std::string user;
    std::string pass;
    if (auth_on) {
      if (auth.isMember("user") && auth["user"].isString()) {
        user = auth["user"].asString();
      }
      if (auth.isMember("pass") && auth["pass"].isString()) {
        pass = auth["pass"].asString();
      }
    }
    test_mail->user = Dup(user);
    test_mail->pass = Dup(pass);
    test_mail->sender_name = Dup(Text(stored->sender_name));
    test_mail->sender_mail = Dup(Text(stored->sender_mail));

    std::snprintf(err_file, sizeof(err_file), kErrMsgFormat,
                  static_cast<int>(getpid()));
    if (NLIBCFileTouch(err_file) < 0) {
      LibError const e = LibError::Capture();
      MAIL_LOG_FAILURE("NLIBCFileTouch failed.[0x%04X %s:%d]", e.code, e.file,
                       e.line);
      return -1;
    }

    if (tls_mode) {
      NIVOMailSendTestMail(test_mail.get(), tls_mode->c_str());
    } else {
      NIVOMailSendMessage("TestMail", nullptr, nullptr, test_mail.get());
    }
    if (NLIBCErrGet() != NIVO_ERR_MAIL_NOT_SENT) return 0;

    if (NLIBCFileGetKeyValue(err_file, "smtp_err_msg", err_msg, sizeof(err_msg),
                             0) < 0) {
      LibError const e = LibError::Capture();
      MAIL_LOG_FAILURE("NLIBCFileGetKeyValue failed.[0x%04X %s:%d]", e.code,
                       e.file, e.line);
    } else {
      err_msg[sizeof(err_msg) - 1] = '\0';
      result["err_msg"] = err_msg;
    }
    return -1;
  }();

  if (err_file[0] != '\0' && NLIBCFileExist(err_file) == 1 &&
      NLIBCSysRemove(err_file) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCSysRemove failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
  }
  return ret;
}
