// Delivery of one message over SMTP with libcurl.
//
// Transport (`tls_mode`):
//   kImplicit  TLS from the first byte ("smtps"), on any port.
//   kStartTls  plain SMTP upgraded with STARTTLS, which is required: the
//              transfer fails, before any login or mail command, when the
//              server does not offer it or the upgrade fails.
//   kByPort    `tls` false: plain SMTP, upgraded with STARTTLS whenever the
//              server offers it. `tls` true: implicit TLS on port 465, else
//              STARTTLS required; when such a connection gets no greeting
//              within kGreetingSeconds, implicit TLS is tried on the same
//              port before giving up.
// The server's certificate is always verified (and its name checked)
// against `ca_file` when given, else the system's trust store.
//
// Login: kPassword lets libcurl pick a mechanism the server offers for
// `user` / `secret`; kXoauth2 uses SASL XOAUTH2 with `secret` as the bearer
// token. A login goes over an unencrypted connection only to a server whose
// every address is a loopback address, or when `allow_plain_login` is set;
// otherwise STARTTLS is required for it. Neither the secret nor any AUTH
// line is logged, kept or reported.
//
// EHLO: `ehlo_name` as given; empty, LocalMailName() (smtp_route.h).
#ifndef NIVO_SYSLIB_SMTP_SENDER_H_
#define NIVO_SYSLIB_SMTP_SENDER_H_

#include <string>
#include <vector>

#include "message/mail_message.h"
#include "result.h"

namespace nivo::syslib {

class SmtpConnection;

enum class SmtpLogin { kNone, kPassword, kXoauth2 };
enum class SmtpTlsMode { kByPort, kStartTls, kImplicit };

// How long a TLS connection may stay silent before implicit TLS is tried.
inline constexpr int kGreetingSeconds = 5;

struct SmtpSettings {
  std::string server;  // host name or IP address literal
  int port = 25;
  bool tls = false;
  SmtpTlsMode tls_mode = SmtpTlsMode::kByPort;
  SmtpLogin login = SmtpLogin::kNone;
  std::string user;
  std::string secret;   // password, or the OAuth access token
  std::string ca_file;  // empty: the system's trust store
  bool allow_plain_login = false;
  long connect_timeout_seconds = 15;
  long timeout_seconds = 60;  // the whole send, connect included, except:
  // the wait for the reply to the end of the message's data, which has
  // this limit of its own
  long data_timeout_seconds = 600;
  std::string ehlo_name;  // empty: LocalMailName(server)
};

// Why a send did not reach every recipient, for a caller that decides what
// to do next.
enum class SmtpFailure {
  kNone,             // every recipient took the message
  kTransient,        // try again later: no connection, a timeout, a 4xx reply
  kMessageRefused,   // a 5xx reply to the sender, a recipient or the data
  kSettingsRefused,  // login, TLS or encryption rules: fix the settings
};

struct SendReport {
  bool accepted = false;  // the server took the message for >= 1 recipient
  SmtpFailure failure = SmtpFailure::kNone;  // kNone only when all took it
  // "connect", "TLS", "login", "sender", "recipient", "data"; "" if none.
  std::string stage;
  int reply_code = 0;           // the server's code of the failure; 0: none
  bool server_replied = false;  // `text` quotes a reply of the server
  // "<stage> failed: <reason>", one line of at most 1023 bytes (cut at a
  // character boundary), no control character and no secret. The reason is
  // the server's whole reply, starting with its code, when it refused the
  // step; else our own words, which never read as the server's.
  std::string text;
  std::vector<std::string> refused;  // "<address>: <reply>" per refusal
  // Accepted: the server's reply to the end of the message ("250 2.0.0 Ok:
  // queued as ..."), as ReportText makes it; "" otherwise.
  std::string reply;
  // The refused recipients whose reply was transient (4xx): they may take
  // the message when it is sent again.
  std::vector<std::string> deferred;
};

// Sends `message` to its envelope recipients; every recipient the server
// accepts gets it even when others are refused. Returns within about
// `timeout_seconds` plus `data_timeout_seconds` whatever the server does
// (the implicit TLS retry runs within what is left of them). Thread-safe: every
// call uses its own connection.
SendReport SendMailReport(SmtpSettings const& settings,
                          MailMessage const& message);

// The same over `session`'s connection when it is open to the same server
// with the same settings (smtp_connection.h), else over a new one that the
// session keeps; `session` nullptr: a connection of its own, closed after.
// The time limits are those of one message either way.
SendReport SendMailReport(SmtpSettings const& settings,
                          MailMessage const& message, SmtpConnection* session);

// Refuses (kErrMailNotSent, "connect failed: ...") a port outside 1..65535
// and a server that is not a host name or IP address literal.
Status CheckServerName(SmtpSettings const& settings);

// SendMailReport as a Status: kErrMailNotSent with the report's text unless
// the failure is kNone.
Status SendMail(SmtpSettings const& settings, MailMessage const& message);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_SENDER_H_
