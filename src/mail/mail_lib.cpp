// The member operations of MailNotifyWebAPI.
//
// Every failure writes one line to the system log at error priority. The
// line names this file as "mail_lib" and the reporting statement's line;
// after a failed system-library call it ends with the library's last error
// "[0x%04X file:line]". No line carries a parameter value, a password or a
// token: the byte length of an over-long sender name is the one value logged.
#include <curl/curl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib_error.h"
#include "mail_notify_webapi.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "nivo/event_codes.h"
#include "nivo/file.h"
#include "nivo/log.h"
#include "nivo/mail.h"
#include "nivo/webapi.h"
#include "scoped_mail_record.h"

namespace {

constexpr char kLogFile[] = "mail_lib";

constexpr char kInfoConf[] = "/etc/nivoinfo.conf";
constexpr char kSmtpConf[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr char kOAuthConf[] = "/tmp/nivosmtpoauth.conf";
constexpr char kErrMsgFormat[] = "/tmp/nivosmtp_errmsg.%d";
// A key and its quoted value on one line: smtp_expire_in with 3600 becomes smtp_expire_in="3600".
// A line break inside a value would split that line in two.
constexpr char kLineFormat[] = "%s=\"%s\"\n";
// Used when oauth_revoke_url is empty in the SMTP settings file.
constexpr char kDefaultRevokeUrl[] =
    "https://accounts.google.com/o/oauth2/revoke";

// Event codes of the change records.
constexpr int kEventServer = NIVO_EVENT_SMTP_SERVER;
constexpr int kEventMail1 = NIVO_EVENT_SMTP_MAIL1;
constexpr int kEventMail2 = NIVO_EVENT_SMTP_MAIL2;
constexpr int kEventAuthOff = NIVO_EVENT_SMTP_AUTH_OFF;
constexpr int kEventAuthOn = NIVO_EVENT_SMTP_AUTH_ON;
constexpr int kEventAuthUser = NIVO_EVENT_SMTP_AUTH_USER;
constexpr int kEventPort = NIVO_EVENT_SMTP_PORT;
constexpr int kEventSsl = NIVO_EVENT_SMTP_SSL;
constexpr int kEventSubjectPrefix = NIVO_EVENT_SMTP_SUBJECT_PREFIX;

// The first five names of ConfSet's list; no other operation uses them.
char const* const kConfSetParams[] = {"smtp_info", "mail", "send_welcome_mail",
                                      "sender_name", "sender_mail"};
// Keep equal to the number of names above; ConfSet copies them by index and checks that many in
// one call.
constexpr int kConfSetParamCount = 5;

// SendTestMail checks all four in one call. That works although the last two are optional, because
// their rules pass when the parameter is absent.
char const* const kSendTestParams[] = {"smtp_info", "mail", "subject_prefix",
                                       "smtp_auth"};
constexpr int kSendTestParamCount = 4;

// The limits count bytes, not characters, and are inclusive: a server name of 255 bytes passes and
// one of 256 is refused.
constexpr size_t kMaxServer = 255;
constexpr size_t kMaxMail = 512;
constexpr size_t kMaxSubjectPrefix = 128;
constexpr size_t kMaxCredential = 256;
constexpr size_t kMaxSenderName = 256;

// A record text; a field that holds no text reads as "".
char const* Text(char const* text) { return text != nullptr ? text : ""; }

// A heap copy that only NIVOMailFree releases.
char* Dup(std::string const& text) { return strdup(text.c_str()); }

// A control character would end up inside a settings line or a mail header.
bool HasControlChar(std::string const& text) {
  // The unsigned type matters. Where char is signed, the UTF-8 byte 0xC3 would read as -61, fall
  // below 0x20 and get every accented text refused; as 195 it passes.
  for (unsigned char c : text) {
    // Refuses tab (0x09), line feed (0x0A) and DEL (0x7F), while a space (0x20) is the lowest
    // value let through.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The validator's rules, one per parameter name. Each returns true when the
// parameter passes and otherwise logs its message and returns false.

bool CheckSmtpInfo(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("smtp_info")) {
    syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_info}", kLogFile, __LINE__);
    return false;
  }
  Json::Value const info = request->GetParam("smtp_info", null_value);
  if (!info.isObject()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_info}", kLogFile, __LINE__);
    return false;
  }
  // All three fields are required and their types are strict: port 25 passes, the string "25" does
  // not. Callers rely on this when they convert the values without a further test.
  if (!info.isMember("server") || !info["server"].isString() ||
      !info.isMember("port") || !info["port"].isInt() ||
      !info.isMember("ssl") || !info["ssl"].isBool()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_info}", kLogFile, __LINE__);
    return false;
  }
  std::string const server = info["server"].asString();
  // The server may not be empty here. ConfSet reaches this rule only with mail enabled, and stores
  // an empty server by itself when mail is off.
  if (server.empty() || server.size() > kMaxServer || HasControlChar(server)) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"server\"", kLogFile, __LINE__);
    return false;
  }
  int const port = info["port"].asInt();
  if (!NIVO::APIValidator::IsPort(port)) {
    syslog(LOG_ERR, "%s:%d Bad parameter. (port)", kLogFile, __LINE__);
    return false;
  }
  return true;
}

// Demands a valid first address and allows a second. Entries from the third on are not looked at,
// and the callers do not read them either.
bool CheckMail(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("mail")) {
    syslog(LOG_ERR, "%s:%d Bad parameter. [mail]", kLogFile, __LINE__);
    return false;
  }
  Json::Value const mail = request->GetParam("mail", null_value);
  if (!mail.isArray()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. [mail]", kLogFile, __LINE__);
    return false;
  }
  if (mail.size() < 1 || !mail[0u].isString()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. [mail]", kLogFile, __LINE__);
    return false;
  }
  std::string const mail1 = mail[0u].asString();
  if (mail1.empty() || mail1.size() > kMaxMail ||
      !NIVO::APIValidator::IsEMail(mail1)) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"mail1\"", kLogFile, __LINE__);
    return false;
  }
  // With one entry there is no second to test; the callers then store "" for it.
  if (mail.size() == 1) return true;
  if (!mail[1u].isString()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"mail2\"", kLogFile, __LINE__);
    return false;
  }
  std::string const mail2 = mail[1u].asString();
  // An empty second address is valid and means there is none, so only a non-empty one goes through
  // IsEMail.
  if (mail2.size() > kMaxMail ||
      (!mail2.empty() && !NIVO::APIValidator::IsEMail(mail2))) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"mail2\"", kLogFile, __LINE__);
    return false;
  }
  return true;
}

// Absence passes, which leaves the choice of a fallback to the caller: ConfSet keeps the stored
// prefix, SendTestMail uses "".
bool CheckSubjectPrefix(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("subject_prefix")) return true;
  Json::Value const prefix = request->GetParam("subject_prefix", null_value);
  if (!prefix.isString()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"subject_prefix\"", kLogFile,
           __LINE__);
    return false;
  }
  std::string const text = prefix.asString();
  // The limit is 128 bytes, so text in three-byte UTF-8 characters fits up to 42 of them (126
  // bytes); 43 make 129 and are refused.
  if (text.size() > kMaxSubjectPrefix || HasControlChar(text)) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"subject_prefix\"", kLogFile,
           __LINE__);
    return false;
  }
  return true;
}

// Unlike the optional parameters, a missing value fails here, and so does a string such as "yes":
// only a JSON boolean passes.
bool CheckSendWelcomeMail(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("send_welcome_mail") ||
      !request->GetParam("send_welcome_mail", null_value).isBool()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. send_welcome_mail", kLogFile,
           __LINE__);
    return false;
  }
  return true;
}

// Passes when smtp_auth is absent, so a caller that needs it, such as AuthSet, must test for its
// presence first.
bool CheckSmtpAuth(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("smtp_auth")) return true;
  Json::Value const auth = request->GetParam("smtp_auth", null_value);
  if (!auth.isObject()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_auth}", kLogFile, __LINE__);
    return false;
  }
  if (!auth.isMember("enable") || !auth["enable"].isBool()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_auth}", kLogFile, __LINE__);
    return false;
  }
  // A disabled login ends the check, so an object with only enable set to false is enough. Any
  // user or pass sent along stays unchecked and must not be assumed to be a string.
  if (!auth["enable"].asBool()) return true;
  if (!auth.isMember("user") || !auth["user"].isString() ||
      !auth.isMember("pass") || !auth["pass"].isString()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"user\" or \"pass\"", kLogFile,
           __LINE__);
    return false;
  }
  // Both must be non-empty and at most 256 bytes. Control characters are refused in the login
  // name, whereas a tab or line break in the password is accepted.
  std::string const user = auth["user"].asString();
  std::string const pass = auth["pass"].asString();
  // The password may hold any byte but NUL: it is stored only encrypted,
  // but AUTH PLAIN separates the login name and the password by NUL.
  if (user.empty() || pass.empty() || user.size() > kMaxCredential ||
      pass.size() > kMaxCredential || HasControlChar(user) ||
      pass.find('\0') != std::string::npos) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"user\" or \"pass\"", kLogFile,
           __LINE__);
    return false;
  }
  return true;
}

// Absent or empty passes. A present name is tested for type, then length, then characters, and the
// first failure decides which message is logged.
bool CheckSenderName(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("sender_name")) return true;
  Json::Value const name = request->GetParam("sender_name", null_value);
  if (!name.isString()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"sender_name\"", kLogFile, __LINE__);
    return false;
  }
  std::string const text = name.asString();
  if (text.size() > kMaxSenderName) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"sender_name\" (len: %d)", kLogFile,
           __LINE__, static_cast<int>(text.size()));
    return false;
  }
  // In a mail header "=?" opens an encoded word, and a quote or backslash ends or escapes a quoted
  // string. Any one of these four characters is enough to refuse the name.
  if (text.find_first_of("=?\"\\") != std::string::npos ||
      HasControlChar(text)) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"sender_name\" (invalid char)",
           kLogFile, __LINE__);
    return false;
  }
  return true;
}

// An empty address passes, so a request can clear the stored sender; only a non-empty one is held
// to the length limit and IsEMail.
bool CheckSenderMail(NIVO::APIRequest* request) {
  Json::Value const null_value;
  if (!request->HasParam("sender_mail")) return true;
  Json::Value const mail = request->GetParam("sender_mail", null_value);
  if (!mail.isString()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"sender_mail\"", kLogFile, __LINE__);
    return false;
  }
  std::string const text = mail.asString();
  if (text.empty()) return true;
  if (text.size() > kMaxMail || !NIVO::APIValidator::IsEMail(text)) {
    syslog(LOG_ERR, "%s:%d Bad parameter. \"sender_mail\"", kLogFile, __LINE__);
    return false;
  }
  return true;
}

// The body of the revocation answer is not used; it must reach neither
// stdout (libcurl's default) nor a log.
size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  // libcurl takes any other count than the one it delivered as a write error and aborts the
  // transfer, so the full size must be claimed although nothing is kept.
  return size * count;
}

// Deleter for the unique_ptr in RevokeGoogleOAuth, so that each of its early returns releases the
// handle.
struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void LogEvent(int code, char const* text) {
  NIVOLogSet1(2, 1, code, text, "", "", "");
}

}  // namespace

// Keeps the request pointer without taking ownership, so the request must outlive the object. The
// code starts as ERR_MAIL_UNKNOWN, which is what GetErrCode returns until an operation sets
// another.
MailNotifyWebAPI::MailNotifyWebAPI(NIVO::APIRequest* request)
    : errCode(ERR_MAIL_UNKNOWN), request(request) {}

MailNotifyWebAPI::~MailNotifyWebAPI() = default;

// The last code set wins, and no operation resets it on success. Read it only after an operation
// has returned a failure.
void MailNotifyWebAPI::SetErrCode(int code) { errCode = code; }

int MailNotifyWebAPI::GetErrCode() { return errCode; }

// Loads the record itself, so it works alone as well as from ConfGet. Adds only the smtp_auth key
// to result and leaves it out when the load fails; the password is not part of the answer.
int MailNotifyWebAPI::AuthGet(Json::Value& result) {
  int ret = -1;
  Json::Value auth;
  ScopedMailRecord mail;
  if (NIVOMailGet(mail.get()) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NIVOMailGet failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  // True for type 1 (login and password) and for type 2 (OAuth) alike. ConfGet adds enable_oauth,
  // which lets a reader tell the two apart.
  auth["enable"] = mail->auth_type != 0;
  auth["user"] = Text(mail->user);
  result["smtp_auth"] = auth;
  ret = 0;
  return ret;
}

// Combines three sources: the mail record, two switches in the nivoinfo file, and the login part
// added by AuthGet. Returns 0 once every key is set; after -1 result may be partly filled.
int MailNotifyWebAPI::ConfGet(Json::Value& result) {
  int ret = -1;
  Json::Value smtp_info;
  Json::Value mail_list;
  char enabled[16];
  std::memset(enabled, 0, sizeof(enabled));
  ScopedMailRecord mail;

  if (NIVOMailGet(mail.get()) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NIVOMailGet failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCFileGetKeyValue(kInfoConf, "smtp_mail_enabled", enabled,
                           sizeof(enabled), 0) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d get smtp_mail_enabled failed.[0x%04X %s:%d]",
           kLogFile, __LINE__, e.code, e.file, e.line);
    return ret;
  }
  // Guarantees an end for strcasecmp even if the value filled all 16 bytes; at most 15 characters
  // count.
  enabled[sizeof(enabled) - 1] = '\0';

  // These point into the record, not to copies, and are used until the list is built below, so
  // mail must not be reloaded or freed in between.
  char const* server = Text(mail->server);
  char const* mail1 = Text(mail->mail1);
  smtp_info["server"] = server;
  smtp_info["port"] = mail->port;
  smtp_info["ssl"] = mail->ssl == 1;
  result["smtp_info"] = smtp_info;

  // Reports whether mail can really be sent: the switch must be "yes" in any case, and both a
  // server and a first address must be stored.
  bool const mail_enabled =
      strcasecmp(enabled, "yes") == 0 && server[0] != '\0' && mail1[0] != '\0';

  // AuthGet has already logged the cause and set the error code, so here only the failed step is
  // added to the log.
  if (AuthGet(result) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to AuthGet", kLogFile, __LINE__);
    return ret;
  }

  // Both slots are filled even when empty, so the client sees two entries where CheckMail would
  // also accept one.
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

// Ties each parameter name to its rule. Names are checked in list order and the first failure ends
// the loop, so only one bad parameter is logged per call. A new parameter needs a branch here as
// well as an entry in the caller's list.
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
      // passed is still false at this point, so a name without a rule is refused like a bad value.
      syslog(LOG_ERR, "%s:%d Unknown parameter.", kLogFile, __LINE__);
    }
    // The one place that sets the error code for all the rules above, which is why they only log
    // and return false.
    if (!passed) {
      SetErrCode(ERR_MAIL_BAD_PARAMETER);
      return false;
    }
  }
  return true;
}

// Writes one event per differing field, carrying the new value: a port going from 25 to 587 gives
// a single record with "587". Text makes null and "" compare equal, so a field going from unset to
// empty is not logged. Login and sender fields are not compared here.
void MailNotifyWebAPI::SMTPLogConfChanges(_tag_NIVO_MAIL_* old_mail,
                                          _tag_NIVO_MAIL_* new_mail) {
  if (std::strcmp(Text(old_mail->server), Text(new_mail->server)) != 0) {
    LogEvent(kEventServer, Text(new_mail->server));
  }
  if (old_mail->port != new_mail->port) {
    // Sixteen bytes hold any 32-bit number: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char port[16];
    std::memset(port, 0, sizeof(port));
    std::snprintf(port, sizeof(port), "%d", new_mail->port);
    LogEvent(kEventPort, port);
  }
  if (old_mail->ssl != new_mail->ssl) {
    LogEvent(kEventSsl, new_mail->ssl != 0 ? "yes" : "no");
  }
  if (std::strcmp(Text(old_mail->mail1), Text(new_mail->mail1)) != 0) {
    LogEvent(kEventMail1, Text(new_mail->mail1));
  }
  if (std::strcmp(Text(old_mail->mail2), Text(new_mail->mail2)) != 0) {
    LogEvent(kEventMail2, Text(new_mail->mail2));
  }
  if (std::strcmp(Text(old_mail->subject_prefix),
                  Text(new_mail->subject_prefix)) != 0) {
    LogEvent(kEventSubjectPrefix, Text(new_mail->subject_prefix));
  }
}

// Records the state that was set without comparing it with the old one, so storing the same login
// again is logged again. Enabled gives two records, disabled one.
void MailNotifyWebAPI::SMTPLogAuthChanges(bool enabled, std::string& user) {
  if (enabled) {
    LogEvent(kEventAuthOn, "");
    LogEvent(kEventAuthUser, user.c_str());
  } else {
    LogEvent(kEventAuthOff, "");
  }
}

// Stores only the login, as three separate keys written one after another, and leaves server and
// addresses alone. Returns 0 once all three are written.
int MailNotifyWebAPI::AuthSet() {
  int ret = -1;
  bool enabled = false;
  std::string user;
  std::string pass;
  char encrypted[1024];
  std::memset(encrypted, 0, sizeof(encrypted));
  Json::Value const null_value;

  // Needed besides the rule check below, because CheckSmtpAuth lets a missing smtp_auth pass.
  if (!request->HasParam("smtp_auth")) {
    syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_auth}", kLogFile, __LINE__);
    SetErrCode(ERR_MAIL_BAD_PARAMETER);
    return ret;
  }
  char const* names[] = {"smtp_auth"};
  if (!CheckRequestParams(names, 1)) return ret;

  Json::Value const auth = request->GetParam("smtp_auth", null_value);
  enabled = auth.get("enable", false).asBool();
  // When the login is disabled both strings stay empty, so eventuser is written as "" and
  // eventpasscrypted gets the cipher text of an empty password. Old credentials are thus
  // overwritten, not left behind.
  if (enabled) {
    user = auth.get("user", "").asString();
    pass = auth.get("pass", "").asString();
  }

  if (NLIBCINFOSetKeyValue("eventauth", enabled ? "yes" : "no") != 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d Failed to set [%s] in nivoinfo.[0x%04X %s:%d]",
           kLogFile, __LINE__, "eventauth", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("eventuser", user.c_str()) != 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d Failed to set [%s] in nivoinfo.[0x%04X %s:%d]",
           kLogFile, __LINE__, "eventuser", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  // Without a cipher text the stored password would silently become "".
  if (NLIBCryptSzEncrypt(pass.c_str(), encrypted, sizeof(encrypted)) == 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NLIBCryptSzEncrypt failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("eventpasscrypted", encrypted) != 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d Failed to set [%s] in nivoinfo.[0x%04X %s:%d]",
           kLogFile, __LINE__, "eventpasscrypted", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  // Reached only after all three keys were written, so a failed store leaves no event.
  SMTPLogAuthChanges(enabled, user);
  ret = 0;
  return ret;
}

// Reads the stored refresh token, decrypts it and posts it to the revocation address. Returns 0
// when the server answered 200 and also when there is no token to revoke; a negative value means
// failure. ConfSet calls it when the settings leave OAuth.
int MailNotifyWebAPI::RevokeGoogleOAuth() {
  int ret = -1;
  long http_code = 200;
  long body_length = 0;
  char encrypted[1024];
  char token[4096];
  char body[512];
  char url[1024];
  char ca_file[1024];
  std::memset(encrypted, 0, sizeof(encrypted));
  std::memset(token, 0, sizeof(token));
  std::memset(url, 0, sizeof(url));
  std::memset(ca_file, 0, sizeof(ca_file));

  int const read = NLIBCFileGetKeyValue(kSmtpConf, "smtp_refresh_token",
                                        encrypted, sizeof(encrypted), 0);
  if (read < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NLIBCFileGetKeyValue.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return read;
  }
  // Nothing was read, so there is nothing to revoke. Returning 0 keeps ConfSet from logging a
  // failure for it.
  if (read == 0) return 0;
  encrypted[sizeof(encrypted) - 1] = '\0';

  // Here 0 means failure, whereas the key reads around it report failure as a negative number.
  // Keep the two tests apart when changing either.
  if (NLIBCryptSzDecrypt(encrypted, token, sizeof(token)) == 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NLIBCryptSzDecrypt failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  token[sizeof(token) - 1] = '\0';
  // A stored value that decrypts to an empty text is treated like a missing token, so no request
  // is sent with an empty one.
  if (token[0] == '\0') return 0;

  if (NLIBCFileGetKeyValue(kSmtpConf, "oauth_revoke_url", url, sizeof(url), 0) <
      0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NLIBCFileGetKeyValue.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCFileGetKeyValue(kSmtpConf, "oauth_ca_file", ca_file, sizeof(ca_file),
                           0) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NLIBCFileGetKeyValue.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  url[sizeof(url) - 1] = '\0';
  ca_file[sizeof(ca_file) - 1] = '\0';
  // The configured address wins; the built-in one is used only when the setting is empty.
  char const* endpoint = url[0] != '\0' ? url : kDefaultRevokeUrl;

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    syslog(LOG_ERR, "%s:%d Failed to init curl", kLogFile, __LINE__);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  // The body is cut to 511 bytes: "token=" and at most 505 bytes of token.
  std::snprintf(body, sizeof(body), "token=%.*s",
                static_cast<int>(sizeof(body) - sizeof("token=")), token);
  // Kept as a long because curl_easy_setopt takes variable arguments and reads a long for this
  // option; another integer type would not be converted.
  body_length = static_cast<long>(std::strlen(body));

  // Certificate verification stays libcurl's default: on.
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint);
  // Turns the request into a POST. libcurl does not copy the data for this option, so body must
  // stay alive and unchanged until the transfer is over.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, body_length);
  // With no file configured the option is left alone and libcurl uses its default certificate
  // store; setting an empty path would replace that default.
  if (ca_file[0] != '\0') {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file);
  }
  // Ten seconds to connect and thirty for the whole transfer, connecting included. ConfSet waits
  // for this call, so the limits also bound how long saving the settings can hang here.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // Stops libcurl from using signals for its timeouts, which could disturb other threads of the
  // process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardBody);

  // Covers transport errors only: an answer such as 400 still counts as CURLE_OK, hence the
  // separate test of the status below.
  if (curl_easy_perform(curl.get()) != CURLE_OK) {
    syslog(LOG_ERR, "%s:%d Failed to exec curl command", kLogFile, __LINE__);
    return ret;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &http_code);
  // Redirects are not followed by default, so a 302 is a failure here just like a 400.
  if (http_code != 200) {
    syslog(LOG_ERR, "%s:%d Error httpCode: %ld", kLogFile, __LINE__, http_code);
    return ret;
  }
  ret = 0;
  return ret;
}

// Gathers every value first, each from the request or else from the old record, then writes.
// Returns 0 once the mail record is stored and the changes are logged. When mail is off, the call
// still stores a full record, with server and addresses emptied.
int MailNotifyWebAPI::ConfSet() {
  int ret = -1;
  // The last two names are checked one at a time through &names[5] and &names[6], so changing the
  // order of this list breaks those calls.
  char const* names[7] = {kConfSetParams[0], kConfSetParams[1],
                          kConfSetParams[2], kConfSetParams[3],
                          kConfSetParams[4], "subject_prefix",
                          "smtp_auth"};
  // Declared in this order so that the old record is released first.
  ScopedMailRecord new_mail;
  ScopedMailRecord old_mail;
  // Shared by both tokens in turn: the refresh token's cipher text has to be stored before the
  // next encryption overwrites it.
  char encrypted[4096];
  std::memset(encrypted, 0, sizeof(encrypted));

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

  // Supplies the fallback for each setting the request leaves out, so without it there is nothing
  // to continue with.
  if (NIVOMailGet(old_mail.get()) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NIVOMailGet failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  if (!request->HasParam("enable_mail") ||
      !request->GetParam("enable_mail", null_value).isBool()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. enable_mail", kLogFile, __LINE__);
    SetErrCode(ERR_MAIL_BAD_PARAMETER);
    return ret;
  }
  mail_enabled = request->GetParam("enable_mail", null_value).asBool();

  // The required parameters matter only with mail on. When it is off, smtp_info and mail stay null
  // and must not be indexed later.
  if (mail_enabled) {
    if (!CheckRequestParams(names, kConfSetParamCount)) return ret;
    smtp_info = request->GetParam("smtp_info", null_value);
    mail = request->GetParam("mail", null_value);
    welcome = request->GetParam("send_welcome_mail", null_value).asBool();
  }

  if (mail_enabled && request->HasParam("subject_prefix")) {
    if (!CheckRequestParams(&names[5], 1)) return ret;
    subject_prefix = request->GetParam("subject_prefix", null_value).asString();
  } else {
    subject_prefix = Text(old_mail->subject_prefix);
  }

  // A login sent while mail is off is ignored and the stored one kept; auth_given then stays false
  // and no login event is written.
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
    // Both type 1 and type 2 read as enabled. With OAuth switched off and no smtp_auth sent, type
    // 2 thus becomes type 1.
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
    // All three fields were required by CheckSmtpInfo, so the fallbacks in these lookups do not
    // come into play. ssl is stored as 1 or 0, and ConfGet reports only 1 as true.
    new_mail->server = Dup(smtp_info.get("server", "").asString());
    new_mail->port = smtp_info.get("port", old_mail->port).asInt();
    new_mail->ssl = smtp_info.get("ssl", old_mail->ssl).asBool() ? 1 : 0;
  } else {
    new_mail->server = Dup("");
    new_mail->port = old_mail->port;
    new_mail->ssl = old_mail->ssl;
  }

  // A non-boolean switch is refused here, before anything is written.
  if (request->HasParam("enable_oauth") &&
      !request->GetParam("enable_oauth", false).isBool()) {
    syslog(LOG_ERR, "%s:%d Bad parameter. enable_oauth", kLogFile, __LINE__);
    SetErrCode(ERR_MAIL_BAD_PARAMETER);
    return ret;
  }
  // Read whether mail is on or off, and false when missing, so a client that wants to keep OAuth
  // has to send the switch every time.
  oauth = request->GetParam("enable_oauth", false).asBool();

  if (oauth) {
    // Type 2 stands for OAuth and takes precedence over smtp_auth: auth_enabled no longer affects
    // the stored type.
    new_mail->auth_type = 2;
    if (request->HasParam("smtp_oauth")) {
      smtp_oauth = request->GetParam("smtp_oauth", null_value);
      // Each isMember test guards the lookup after it, and both values must be strings: "3600"
      // passes as expiry, the number 3600 is refused.
      if (!smtp_oauth.isObject() || !smtp_oauth.isMember("refresh_token") ||
          !smtp_oauth["refresh_token"].isString() ||
          !smtp_oauth.isMember("expires_in") ||
          !smtp_oauth["expires_in"].isString()) {
        syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_oauth}", kLogFile,
               __LINE__);
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        return ret;
      }
      refresh_token = smtp_oauth.get("refresh_token", "").asString();
      expires_in = smtp_oauth.get("expires_in", "").asString();
      // Refused before the first write: the expiry is stored as it stands and
      // a settings line cannot hold a control character, so a later refusal
      // would leave the tokens half stored. The refresh token is held to the
      // same rule.
      if (HasControlChar(refresh_token) || HasControlChar(expires_in)) {
        syslog(LOG_ERR, "%s:%d Bad parameter. {smtp_oauth}", kLogFile,
               __LINE__);
        SetErrCode(ERR_MAIL_BAD_PARAMETER);
        return ret;
      }

      if (NLIBCryptSzEncrypt(refresh_token.c_str(), encrypted,
                             sizeof(encrypted)) == 0) {
        syslog(LOG_ERR, "%s:%d NLIBCryptSzEncrypt failed", kLogFile, __LINE__);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      if (NLIBCFileSetKeyValue(kSmtpConf, "smtp_refresh_token", encrypted,
                               kLineFormat) < 0) {
        LibError const e = LibError::Capture();
        syslog(LOG_ERR, "%s:%d Failed to save [%s][0x%04X %s:%d]", kLogFile,
               __LINE__, "smtp_refresh_token", e.code, e.file, e.line);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      // In OAuth mode pass carries the access token, taken from smtp_auth or, without it, from the
      // old record.
      if (NLIBCryptSzEncrypt(pass.c_str(), encrypted, sizeof(encrypted)) == 0) {
        syslog(LOG_ERR, "%s:%d NLIBCryptSzEncrypt failed", kLogFile, __LINE__);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      if (NLIBCFileSetKeyValue(kOAuthConf, "smtp_access_token", encrypted,
                               kLineFormat) < 0) {
        LibError const e = LibError::Capture();
        syslog(LOG_ERR, "%s:%d Failed to save [%s][0x%04X %s:%d]", kLogFile,
               __LINE__, "smtp_access_token", e.code, e.file, e.line);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
      if (NLIBCFileSetKeyValue(kOAuthConf, "smtp_expire_in", expires_in.c_str(),
                               kLineFormat) < 0) {
        LibError const e = LibError::Capture();
        syslog(LOG_ERR, "%s:%d Failed to save [%s][0x%04X %s:%d]", kLogFile,
               __LINE__, "smtp_expire_in", e.code, e.file, e.line);
        SetErrCode(ERR_MAIL_OPERATION_FAILED);
        return ret;
      }
    }
  } else {
    // Type 1 is login and password, 0 is no login. Revocation runs only if the old type was 2, so
    // an ordinary save causes no network traffic.
    new_mail->auth_type = auth_enabled ? 1 : 0;
    if (old_mail->auth_type == 2 && RevokeGoogleOAuth() < 0) {
      // Not a failure of the store: the settings are written all the same.
      syslog(LOG_ERR, "%s:%d Failed to revoke token.", kLogFile, __LINE__);
    }
  }

  // The record needs heap copies of its own: user, pass and the others are locals, and
  // NIVOMailFree releases each field.
  new_mail->user = Dup(user);
  new_mail->pass = Dup(pass);
  // The conditions keep a null mail from being indexed when mail is off; a missing second address
  // is stored as "".
  new_mail->mail1 = Dup(mail_enabled ? mail[0u].asString() : "");
  new_mail->mail2 =
      Dup(mail_enabled && mail.size() > 1 ? mail[1u].asString() : "");
  new_mail->subject_prefix = Dup(subject_prefix);
  new_mail->sender_name = Dup(sender_name);
  new_mail->sender_mail = Dup(sender_mail);

  if (NLIBCINFOSetKeyValue("smtp_mail_enabled", mail_enabled ? "yes" : "no") <
      0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d Failed to save [%s] in nivoinfo.conf.[0x%04X %s:%d]",
           kLogFile, __LINE__, "smtp_mail_enabled", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCINFOSetKeyValue("sendnewusermail", welcome ? "yes" : "no") < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d Failed to save [%s] in nivoinfo.conf.[0x%04X %s:%d]",
           kLogFile, __LINE__, "sendnewusermail", e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  // The record goes last, after both switches, so reaching it means that all earlier writes
  // succeeded.
  if (NIVOMailSet(new_mail.get()) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NIVOMailSet failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  // Needs both records alive and old_mail as it was loaded, so old_mail must not be altered on the
  // way here.
  SMTPLogConfChanges(old_mail.get(), new_mail.get());
  if (auth_given) SMTPLogAuthChanges(auth_enabled, user);
  ret = 0;
  return ret;
}

// Sends one message with the settings in the request, without storing them. What the request omits
// comes from the stored record. Returns 0 unless a step fails or the library reports the mail as
// not sent; in that case result may hold err_msg.
int MailNotifyWebAPI::SendTestMail(Json::Value& result) {
  // Declared in this order so that the stored record is released first.
  ScopedMailRecord test_mail;
  ScopedMailRecord stored;
  // Stays empty until the file name is built, which tells the clean-up whether there can be a file
  // to remove.
  char err_file[1024];
  char err_msg[1024];
  std::memset(err_file, 0, sizeof(err_file));
  std::memset(err_msg, 0, sizeof(err_msg));
  Json::Value smtp_info;
  Json::Value mail;
  Json::Value auth;
  std::string subject_prefix;
  Json::Value const null_value;

  // Steps up to the send; every path ends at the clean-up below.
  int const ret = [&]() -> int {
    // The cast only fits the parameter type: CheckRequestParams reads the names and does not
    // change the list.
    if (!CheckRequestParams(const_cast<char const**>(kSendTestParams),
                            kSendTestParamCount)) {
      return -1;
    }
    smtp_info = request->GetParam("smtp_info", null_value);
    mail = request->GetParam("mail", null_value);
    subject_prefix = request->GetParam("subject_prefix", "").asString();

    // Needed even if the request brings its own login, because the sender name and address are
    // always taken from the store.
    if (NIVOMailGet(stored.get()) < 0) {
      LibError const e = LibError::Capture();
      syslog(LOG_ERR, "%s:%d NIVOMailGet failed.[0x%04X %s:%d]", kLogFile,
             __LINE__, e.code, e.file, e.line);
      SetErrCode(ERR_MAIL_OPERATION_FAILED);
      return -1;
    }

    if (request->HasParam("smtp_auth")) {
      auth = request->GetParam("smtp_auth", null_value);
    } else {
      // Translates the stored type into the keys a request would use: 2 sets enable_oauth, 1 sets
      // enable, 0 sets neither. The code below can then treat both sources alike.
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

    // If both switches are true, OAuth wins and the type becomes 2; with neither, it is 0 and no
    // login is passed on.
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
      // The types are tested again because CheckSmtpAuth skips user and pass when enable is false,
      // while enable_oauth can still turn the login on. A value that is not a string is left
      // empty.
      if (auth.isMember("user") && auth["user"].isString()) {
        user = auth["user"].asString();
      }
      if (auth.isMember("pass") && auth["pass"].isString()) {
        pass = auth["pass"].asString();
      }
    }
    test_mail->user = Dup(user);
    test_mail->pass = Dup(pass);
    // A sender_name or sender_mail in the request has no effect on the test; the stored sender has
    // to be saved first to be tested.
    test_mail->sender_name = Dup(Text(stored->sender_name));
    test_mail->sender_mail = Dup(Text(stored->sender_mail));

    // The process id separates processes that test at the same time: process 1234 uses the name
    // ending in .1234.
    std::snprintf(err_file, sizeof(err_file), kErrMsgFormat,
                  static_cast<int>(getpid()));
    // The file must exist before the send, so a failure here ends the test without sending
    // anything.
    if (NLIBCFileTouch(err_file) < 0) {
      LibError const e = LibError::Capture();
      syslog(LOG_ERR, "%s:%d NLIBCFileTouch failed.[0x%04X %s:%d]", kLogFile,
             __LINE__, e.code, e.file, e.line);
      return -1;
    }

    // The outcome is taken from the last error, not from a return value. Put no other library call
    // between these two statements, or it could replace that error.
    NIVOMailSendMessage("TestMail", nullptr, nullptr, test_mail.get());
    if (NLIBCErrGet() != NIVO_ERR_MAIL_NOT_SENT) return 0;

    // The reason for the failure is read from the per-process file. If that read fails, the test
    // still returns -1, only without err_msg in result.
    if (NLIBCFileGetKeyValue(err_file, "smtp_err_msg", err_msg, sizeof(err_msg),
                             0) < 0) {
      LibError const e = LibError::Capture();
      syslog(LOG_ERR, "%s:%d NLIBCFileGetKeyValue failed.[0x%04X %s:%d]",
             kLogFile, __LINE__, e.code, e.file, e.line);
    } else {
      err_msg[sizeof(err_msg) - 1] = '\0';
      result["err_msg"] = err_msg;
    }
    return -1;
  }();

  // Runs after success and failure alike. The name is empty if an early step failed, and the
  // existence test covers a file that was never created. A failed removal is only logged and does
  // not change the result.
  if (err_file[0] != '\0' && NLIBCFileExist(err_file) == 1 &&
      NLIBCSysRemove(err_file) < 0) {
    LibError const e = LibError::Capture();
    syslog(LOG_ERR, "%s:%d NLIBCSysRemove failed.[0x%04X %s:%d]", kLogFile,
           __LINE__, e.code, e.file, e.line);
  }
  return ret;
}
