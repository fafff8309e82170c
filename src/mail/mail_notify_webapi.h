// The per-call handler object of the mail-notification module.
//
// One MailNotifyWebAPI lives for one call of one handler. It carries the
// request of that call and the error code that the handler reports when the
// called operation fails. It owns nothing: the request belongs to the host.
//
// Result convention of ConfGet, AuthGet, ConfSet, AuthSet and SendTestMail:
// 0 on success, -1 on failure. A failure writes one system-log line, with two
// exceptions: a failed test send whose error text was read writes none (the
// text is the answer), and a ConfGet that fails in its AuthGet step writes
// two. Except on the paths that leave ERR_MAIL_UNKNOWN, a failing operation
// has called SetErrCode. No operation throws of its own; an exception from the
// JSON library or the host passes through to the caller.
//
// Thread safety: an object is used by one thread. The operations share no
// state between objects.
#ifndef NIVO_MAIL_MAIL_NOTIFY_WEBAPI_H_
#define NIVO_MAIL_MAIL_NOTIFY_WEBAPI_H_

#include <json/value.h>

#include <string>

#include "nivo/mail.h"
#include "nivo/webapi.h"

// A request parameter is missing, has the wrong JSON type or breaks its rule.
constexpr int ERR_MAIL_BAD_PARAMETER = 4600;
// A call into the system library failed.
constexpr int ERR_MAIL_OPERATION_FAILED = 4601;
// The initial code: reported when an operation fails without setting one.
constexpr int ERR_MAIL_UNKNOWN = 4630;

class MailNotifyWebAPI {
 public:
  // REQUIRES: `request` stays valid for the lifetime of the object.
  explicit MailNotifyWebAPI(NIVO::APIRequest* request);
  ~MailNotifyWebAPI();

  MailNotifyWebAPI(MailNotifyWebAPI const&) = delete;
  MailNotifyWebAPI& operator=(MailNotifyWebAPI const&) = delete;

  void SetErrCode(int code);
  int GetErrCode();

  // Sets "smtp_info", "smtp_auth", "mail", "subject_prefix", "enable_mail",
  // "send_welcome_mail", "sender_name", "sender_mail" and "enable_oauth" of
  // `result` from the stored settings. Never sets the password. On failure
  // `result` may hold some members; the handler does not send them.
  int ConfGet(Json::Value& result);
  // Sets "smtp_auth" ({"enable", "user"}) of `result`.
  int AuthGet(Json::Value& result);
  // Stores the whole mail configuration of the request.
  int ConfSet();
  // Stores SMTP authentication on or off, the login name and the encrypted
  // password in the system settings file.
  int AuthSet();
  // Sends one test message with the request's SMTP settings. After a failed
  // send whose error text could be read, `result` holds {"err_msg": text}.
  int SendTestMail(Json::Value& result);

  // Tests the `count` named parameters of the request in list order and stops
  // at the first that fails: logs the reason, sets ERR_MAIL_BAD_PARAMETER and
  // returns false. True when every one passes (also for a count of 0 or less);
  // then nothing has changed.
  bool CheckRequestParams(char const** names, int count);

  // Revokes the stored OAuth refresh token at the provider. 0 when the
  // provider answered 200 or no token is stored; negative on failure (logged;
  // ERR_MAIL_OPERATION_FAILED set when the token or the settings could not be
  // read or decrypted, or no transfer handle could be made). A failed read of
  // the token returns the read's own negative value, every other failure -1.
  // Changes no file.
  int RevokeGoogleOAuth();

  // Writes one event record for each of server, port, ssl, mail1, mail2 and
  // subject_prefix that differs between the records (a null text counts as
  // ""). Reads both records only.
  static void SMTPLogConfChanges(_tag_NIVO_MAIL_* old_mail,
                                 _tag_NIVO_MAIL_* new_mail);
  // Writes "switched on" and the login name, or "switched off".
  static void SMTPLogAuthChanges(bool enabled, std::string& user);

 private:
  int errCode;
  NIVO::APIRequest* request;
};

#endif  // NIVO_MAIL_MAIL_NOTIFY_WEBAPI_H_
