// CheckRequestParams: the fixed rule of each parameter name that the write
// and test methods hand to the validator.
#include <cstring>
#include <string>

#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/webapi.h"

namespace {

using mail_lib::HasControlChar;

// These limits count bytes, not characters, as they are compared with std::string::size: a name in
// UTF-8 reaches them sooner when its letters take two or more bytes.
constexpr size_t kMaxServer = 255;
constexpr size_t kMaxMail = 512;
constexpr size_t kMaxSubjectPrefix = 128;
constexpr size_t kMaxCredential = 256;
constexpr size_t kMaxSenderName = 256;

// The rules, one per parameter name. Each returns true when the parameter
// passes and otherwise logs its message and returns false.

bool CheckSmtpInfo(NIVO::APIRequest* request) {
  // Required. The checks go from the outside in: presence, object, members with their types, then
  // values. Each as...() call below relies on the type test before it.
  Json::Value const null_value;
  if (!request->HasParam("smtp_info")) {
    MAIL_LOG_FAILURE("Bad parameter. {smtp_info}");
    return false;
  }
  Json::Value const info = request->GetParam("smtp_info", null_value);
  if (!info.isObject()) {
    MAIL_LOG_FAILURE("Bad parameter. {smtp_info}");
    return false;
  }
  if (!info.isMember("server") || !info["server"].isString() ||
      !info.isMember("port") || !info["port"].isInt() ||
      !info.isMember("ssl") || !info["ssl"].isBool()) {
    MAIL_LOG_FAILURE("Bad parameter. {smtp_info}");
    return false;
  }
  std::string const server = info["server"].asString();
  // The server is checked only for length and control characters, not for the form of a host name.
  if (server.empty() || server.size() > kMaxServer || HasControlChar(server)) {
    MAIL_LOG_FAILURE("Bad parameter. \"server\"");
    return false;
  }
  int const port = info["port"].asInt();
  if (!NIVO::APIValidator::IsPort(port)) {
    MAIL_LOG_FAILURE("Bad parameter. (port)");
    return false;
  }
  return true;
}

// Required: an array whose first entry is a valid address. The second entry may be missing or "",
// but must be an address otherwise. Entries after the second are not looked at, so they neither
// fail the check nor get validated.
bool CheckMail(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("mail")) {
    MAIL_LOG_FAILURE("Bad parameter. [mail]");
    return false;
  }
  Json::Value const mail = request->GetParam("mail", null_value);
  if (!mail.isArray()) {
    MAIL_LOG_FAILURE("Bad parameter. [mail]");
    return false;
  }
  if (mail.size() < 1 || !mail[0u].isString()) {
    MAIL_LOG_FAILURE("Bad parameter. [mail]");
    return false;
  }
  std::string const mail1 = mail[0u].asString();
  if (mail1.empty() || mail1.size() > kMaxMail ||
      !NIVO::APIValidator::IsEMail(mail1)) {
    MAIL_LOG_FAILURE("Bad parameter. \"mail1\"");
    return false;
  }
  // Must come before the second entry is read, since a list of one address is complete.
  if (mail.size() == 1) return true;
  if (!mail[1u].isString()) {
    MAIL_LOG_FAILURE("Bad parameter. \"mail2\"");
    return false;
  }
  std::string const mail2 = mail[1u].asString();
  if (mail2.size() > kMaxMail ||
      (!mail2.empty() && !NIVO::APIValidator::IsEMail(mail2))) {
    MAIL_LOG_FAILURE("Bad parameter. \"mail2\"");
    return false;
  }
  return true;
}

// Optional: an absent prefix passes, and so does an empty one. Control characters are refused,
// which keeps a line break out of the text.
bool CheckSubjectPrefix(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("subject_prefix")) return true;
  Json::Value const prefix = request->GetParam("subject_prefix", null_value);
  if (!prefix.isString()) {
    MAIL_LOG_FAILURE("Bad parameter. \"subject_prefix\"");
    return false;
  }
  std::string const text = prefix.asString();
  if (text.size() > kMaxSubjectPrefix || HasControlChar(text)) {
    MAIL_LOG_FAILURE("Bad parameter. \"subject_prefix\"");
    return false;
  }
  return true;
}

bool CheckSendWelcomeMail(NIVO::APIRequest* request) {
  Json::Value const null_value;
  // Required, unlike the prefix. The order matters: GetParam is asked for the value only once the
  // parameter is known to be there.
  if (!request->HasParam("send_welcome_mail") ||
      !request->GetParam("send_welcome_mail", null_value).isBool()) {
    MAIL_LOG_FAILURE("Bad parameter. send_welcome_mail");
    return false;
  }
  return true;
}

bool CheckSmtpAuth(NIVO::APIRequest* request) {
  Json::Value const null_value;
  // Absence passes here, so a method that cannot work without the parameter must test for it
  // itself, as AuthSet does before it calls CheckRequestParams.
  if (!request->HasParam("smtp_auth")) return true;
  Json::Value const auth = request->GetParam("smtp_auth", null_value);
  if (!auth.isObject()) {
    MAIL_LOG_FAILURE("Bad parameter. {smtp_auth}");
    return false;
  }
  if (!auth.isMember("enable") || !auth["enable"].isBool()) {
    MAIL_LOG_FAILURE("Bad parameter. {smtp_auth}");
    return false;
  }
  // When authentication is being switched off, "user" and "pass" are neither needed nor checked.
  // AuthSet matches this by reading them only when "enable" is true; a caller that used them
  // anyway would hold unchecked values.
  if (!auth["enable"].asBool()) return true;
  if (!auth.isMember("user") || !auth["user"].isString() ||
      !auth.isMember("pass") || !auth["pass"].isString()) {
    MAIL_LOG_FAILURE("Bad parameter. \"user\" or \"pass\"");
    return false;
  }
  std::string const user = auth["user"].asString();
  std::string const pass = auth["pass"].asString();
  // The password may hold any byte but NUL: it is stored only encrypted,
  // but AUTH PLAIN separates the login name and the password by NUL.
  if (user.empty() || pass.empty() || user.size() > kMaxCredential ||
      pass.size() > kMaxCredential || HasControlChar(user) ||
      pass.find('\0') != std::string::npos) {
    MAIL_LOG_FAILURE("Bad parameter. \"user\" or \"pass\"");
    return false;
  }
  return true;
}

// Optional, and an empty name passes. The length is tested before the characters, so a name that
// breaks both rules is logged for its length.
bool CheckSenderName(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("sender_name")) return true;
  Json::Value const name = request->GetParam("sender_name", null_value);
  if (!name.isString()) {
    MAIL_LOG_FAILURE("Bad parameter. \"sender_name\"");
    return false;
  }
  std::string const text = name.asString();
  if (text.size() > kMaxSenderName) {
    MAIL_LOG_FAILURE("Bad parameter. \"sender_name\" (len: %d)",
                     static_cast<int>(text.size()));
    return false;
  }
  // Any one of the four characters is enough to refuse the name, so "A=B" fails. In mail headers
  // "=?" opens an encoded word, and the quote and backslash have a special meaning inside a quoted
  // string.
  if (text.find_first_of("=?\"\\") != std::string::npos ||
      HasControlChar(text)) {
    MAIL_LOG_FAILURE("Bad parameter. \"sender_name\" (invalid char)");
    return false;
  }
  return true;
}

bool CheckSenderMail(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("sender_mail")) return true;
  Json::Value const mail = request->GetParam("sender_mail", null_value);
  if (!mail.isString()) {
    MAIL_LOG_FAILURE("Bad parameter. \"sender_mail\"");
    return false;
  }
  std::string const text = mail.asString();
  // An empty text passes without being an address, so a caller must be ready for "" as well as for
  // an absent parameter.
  if (text.empty()) return true;
  if (text.size() > kMaxMail || !NIVO::APIValidator::IsEMail(text)) {
    MAIL_LOG_FAILURE("Bad parameter. \"sender_mail\"");
    return false;
  }
  return true;
}

}  // namespace

// Runs the rule of each name in the order given and stops at the first failure, so one call logs
// at most one refused parameter. The rules only log; the error code is set here, in one place, and
// callers just return. `names` must hold at least `count` entries, and a count of 0 passes.
// Parameters in the request that `names` does not list are not checked.
bool MailNotifyWebAPI::CheckRequestParams(char const** names, int count) {
  for (int i = 0; i < count; ++i) {
    char const* name = names[i];
    bool passed = false;
    if (std::strcmp(name, "smtp_info") == 0) {
      passed = CheckSmtpInfo(request);
    } else if (std::strcmp(name, "mail") == 0) {
      passed = CheckMail(request);
    } else if (std::strcmp(name, "subject_prefix") == 0) {
      passed = CheckSubjectPrefix(request);
    } else if (std::strcmp(name, "send_welcome_mail") == 0) {
      passed = CheckSendWelcomeMail(request);
    } else if (std::strcmp(name, "smtp_auth") == 0) {
      passed = CheckSmtpAuth(request);
    } else if (std::strcmp(name, "sender_name") == 0) {
      passed = CheckSenderName(request);
    } else if (std::strcmp(name, "sender_mail") == 0) {
      passed = CheckSenderMail(request);
    } else {
      // `passed` is still false here, so a name without a rule is refused like a bad value. A new
      // parameter therefore needs its branch above before any method can list it.
      MAIL_LOG_FAILURE("Unknown parameter.");
    }
    if (!passed) {
      SetErrCode(ERR_MAIL_BAD_PARAMETER);
      return false;
    }
  }
  return true;
}
