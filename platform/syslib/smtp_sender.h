// Delivery of one message over SMTP with libcurl.
//
// Transport: `tls` false is plain SMTP. `tls` true on port 465 is implicit
// TLS ("smtps"); on any other port STARTTLS is required and the transfer
// fails, before any login or mail command, when the server does not offer
// it or the upgrade fails. The server's certificate is always verified (and
// its name checked) against `ca_file` when given, else the system's trust
// store.
//
// Login: kPassword lets libcurl pick a mechanism the server offers for
// `user` / `secret`; kXoauth2 uses SASL XOAUTH2 with `secret` as the bearer
// token. Neither the secret nor any AUTH line is logged, kept or reported.
//
// Failure: SendMail answers kErrMailNotSent with a text
// "<stage> failed: <reason>". The stage is the step that failed: connect,
// TLS, login, sender, recipient or data. The reason is the server's last
// reply line with its code ("535 5.7.8 Username and Password not
// accepted") when it refused the step; "timed out: no answer within N
// seconds" when the time limit ended the transfer; else libcurl's
// description of the failure (with the operating system's reason, such as
// "Connection refused", where there is one). The text may still hold
// control characters that a server sent; the caller makes it printable.
#ifndef NIVO_SYSLIB_SMTP_SENDER_H_
#define NIVO_SYSLIB_SMTP_SENDER_H_

#include <string>

#include "mail_message.h"
#include "result.h"

namespace nivo::syslib {

enum class SmtpLogin { kNone, kPassword, kXoauth2 };

struct SmtpSettings {
  std::string server;  // host name or IP address literal
  int port = 25;
  bool tls = false;
  SmtpLogin login = SmtpLogin::kNone;
  std::string user;
  std::string secret;   // password, or the OAuth access token
  std::string ca_file;  // empty: the system's trust store
  long connect_timeout_seconds = 15;
  long timeout_seconds = 60;  // the whole transfer, connect included
  std::string ehlo_name = "localhost";
};

// Sends `message` to its envelope recipients. Returns within about
// `timeout_seconds` whatever the server does (a watchdog thread ends a
// transfer that overruns). Thread-safe: every call uses its own connection.
Status SendMail(SmtpSettings const& settings, MailMessage const& message);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_SENDER_H_
