// NIVOMailSendMessage: the mail sender's C entry point (nivo/mail.h).
//
// It reads the sender's settings from "/usr/nivo/etc/nivosmtp.conf":
//   smtp_ca_file            CA bundle (a path on this machine, used as
//                           given) that the SMTP server's certificate must
//                           chain to; empty or absent: the system's store
//   smtp_connect_timeout    seconds allowed to connect (default 15)
//   smtp_timeout            seconds allowed for the whole send (default 60)
//                           but for the wait below
//   smtp_data_timeout       seconds to wait for the reply to the end of the
//                           message's data (default 600, 10 to 3600)
//   smtp_tls_mode           "starttls" or "implicit"; empty or absent: by
//                           the record's ssl and port (smtp_sender.h)
//   smtp_allow_plain_login  "yes": a login may go over an unencrypted
//                           connection to any server, not only to this one
//   smtp_helo_name          the EHLO name and mail domain (mail_name.h)
//   notify_language         the test mail's language (mail_texts.h; "en"
//                           when absent or not a language it has)
// A timeout that is not a decimal number in its range (1 to 3600 unless
// told) counts as absent;
// another smtp_tls_mode or an unusable smtp_helo_name refuses the send.
//
// At most kMaxTestSends test mails are sent at a time in one process; one
// more is not sent, with a reason that starts "busy: ".
//
// Outcome: 0 and a cleared last error when every recipient took the
// message; otherwise -1, last error NIVO_ERR_MAIL_NOT_SENT, one LOG_WARNING
// line, and the reason under "smtp_err_msg" in "/tmp/nivosmtp_errmsg.<pid>"
// when that file exists (it is never created here; each calling thread has
// its own, see state_root.h). The reason is one line of at most 1023 bytes
// without control characters, and never holds a password or token. No
// exception leaves this file. The library's own C++ core does the work: no
// public C function is called, so the last error is set once, here.
#include "transport/smtp/mail_send.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error_codes.h"
#include "kv_file.h"
#include "last_error.h"
#include "message/device_mail_locale.h"
#include "message/mail_message.h"
#include "message/mail_name.h"
#include "message/message_id_domain.h"
#include "nivo/mail.h"
#include "oauth/oauth_send.h"
#include "queue/queue_api.h"
#include "queue/test_mail_recorder.h"
#include "result.h"
#include "transport/mail_api/mail_way.h"
#include "transport/mail_api/test_mail_api.h"
#include "transport/smtp/smtp_destination.h"
#include "transport/smtp/smtp_failure_text.h"
#include "transport/smtp/smtp_route.h"
#include "transport/smtp/smtp_sender.h"

namespace nivo::syslib {
namespace {

constexpr char kSenderSettings[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr int kMaxTestSends = 4;

std::atomic<int> test_sends{0};

// A place among the test mails being sent, or none when all are taken.
class SendSlot {
 public:
  SendSlot() : taken_(test_sends.fetch_add(1) < kMaxTestSends) {}
  ~SendSlot() { test_sends.fetch_sub(1); }
  SendSlot(SendSlot const&) = delete;
  SendSlot& operator=(SendSlot const&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

std::string Field(char const* text) { return text != nullptr ? text : ""; }

Status NotSent(std::string const& reason) {
  return NIVO_FAILURE(kErrMailNotSent, reason);
}

long Seconds(std::string const& text, long fallback, long least = 1) {
  if (text.empty() || text.size() > 4) return fallback;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= least && seconds <= 3600 ? seconds : fallback;
}

// Any non-zero auth_type means authentication on; only 2 names OAuth.
SmtpLogin LoginOf(int auth_type) {
  if (auth_type == 0) return SmtpLogin::kNone;
  return auth_type == 2 ? SmtpLogin::kXoauth2 : SmtpLogin::kPassword;
}

struct SenderKeys {
  std::string ca_file;
  std::string connect_timeout;
  std::string timeout;
  std::string data_timeout;
  std::string tls_mode;
  std::string allow_plain_login;
  std::string helo_name;
  std::string language;
  mailqueue::MailWayChoice way;  // mail_transport and the API's address
};

// All of them from one snapshot of the file ("" for an absent key).
Result<SenderKeys> ReadSenderKeys() {
  Result<std::shared_ptr<KvDocument const>> document =
      ReadDocument(kSenderSettings);
  if (!document.ok())
    return NotSent(std::string("message not sent: cannot read ") +
                   kSenderSettings);
  SenderKeys keys;
  std::pair<char const*, std::string*> const wanted[] = {
      {"smtp_ca_file", &keys.ca_file},
      {"smtp_connect_timeout", &keys.connect_timeout},
      {"smtp_timeout", &keys.timeout},
      {"smtp_data_timeout", &keys.data_timeout},
      {"smtp_tls_mode", &keys.tls_mode},
      {"smtp_allow_plain_login", &keys.allow_plain_login},
      {"smtp_helo_name", &keys.helo_name},
      {"notify_language", &keys.language},
  };
  for (auto const& [key, value] : wanted)
    *value = document.value()->Get(key).value_or("");
  keys.way = mailqueue::MailWayIn(*document.value());
  return keys;
}

Result<SmtpSettings> Settings(_tag_NIVO_MAIL_ const& mail,
                              SenderKeys const& keys) {
  SmtpSettings settings;
  settings.server = Field(mail.server);
  if (settings.server.find_first_of("\r\n") != std::string::npos)
    return NotSent("message refused: the server name holds a line break");
  settings.port = mail.port;
  // Any non-zero value asks for TLS: never clear text by accident.
  settings.tls = mail.ssl != 0;
  if (keys.tls_mode == "starttls") {
    settings.tls_mode = SmtpTlsMode::kStartTls;
  } else if (keys.tls_mode == "implicit") {
    settings.tls_mode = SmtpTlsMode::kImplicit;
  } else if (!keys.tls_mode.empty()) {
    return NotSent(
        "message not sent: smtp_tls_mode must be starttls or implicit");
  }
  settings.login = LoginOf(mail.auth_type);
  if (settings.login != SmtpLogin::kNone) {
    settings.user = Field(mail.user);
    settings.secret = Field(mail.pass);
  }
  settings.allow_plain_login = keys.allow_plain_login == "yes";
  settings.ca_file = keys.ca_file;
  settings.connect_timeout_seconds = Seconds(keys.connect_timeout, 15);
  settings.timeout_seconds = Seconds(keys.timeout, 60);
  settings.data_timeout_seconds = Seconds(keys.data_timeout, 600, 10);
  if (!keys.helo_name.empty() && !IsPlainDnsName(keys.helo_name) &&
      !IsAddressLiteral(keys.helo_name))
    return NotSent(
        "message not sent: smtp_helo_name is not a host name or address "
        "literal");
  return settings;
}

// The test mail through Graph or Gmail when mail_transport names one of
// them; nullopt when SMTP is chosen.
std::optional<Status> SendByChosenApi(_tag_NIVO_MAIL_ const& mail,
                                      std::string const& host_name,
                                      std::time_t now,
                                      std::string const& unique,
                                      SenderKeys const& keys) {
  if (keys.way.way == mailqueue::MailWay::kSmtp) return std::nullopt;
  Result<MailMessage> message =
      BuildTestMail(mail, host_name, "", now, unique,
                    MessageIdDomain(keys.helo_name),
                    DeviceMailLocale(keys.language));
  if (!message.ok()) return message.status();
  SendSlot slot;
  if (!slot.taken())
    return NotSent("busy: " + std::to_string(kMaxTestSends) +
                   " test mails are being sent already: try again when one "
                   "has finished");
  return mailqueue::SendTestMailByApi(keys.way, mail, message.value(),
                                      host_name);
}

// The Message-ID header's value of `text` ("" when it has none).
std::string MessageIdOf(std::string const& text) {
  constexpr std::string_view kHeader = "\r\nMessage-ID: ";
  std::size_t const at = text.find(kHeader);
  if (at == std::string::npos) return "";
  std::size_t const begin = at + kHeader.size();
  return text.substr(begin, text.find("\r\n", begin) - begin);
}

// The test mail as an item of the queue, for the Deliveries list; when it
// was sent, the server works and a failure banner of the queue for it ends,
// in the same commit. Written behind the answer (test_mail_recorder.h); the
// outcome of the mail does not depend on it: a failure is only logged.
void RecordOutcome(std::string const& host_name, MailMessage const& message,
                   SmtpSettings const& smtp, SendReport const& report) {
  mailqueue::TestMailOutcome outcome;
  outcome.subject = "Test message from " + MailHostName(host_name);
  outcome.to = message.envelope_to;
  outcome.message_id = MessageIdOf(message.text);
  outcome.sent = report.failure == SmtpFailure::kNone;
  outcome.stage = outcome.sent ? "" : report.stage;
  outcome.reply = outcome.sent ? report.reply : ReportText(report.text);
  outcome.destination = SmtpDestination(smtp.server, smtp.port);
  mailqueue::RecordTestMailLater(std::move(outcome));
}

// `tls_mode`: in place of the stored smtp_tls_mode; null: the stored one.
Status Send(char const* name, char const* subject, char const* body,
            _tag_NIVO_MAIL_ const* mail, char const* tls_mode = nullptr) {
  if (name == nullptr || std::strcmp(name, "TestMail") != 0)
    return NotSent("message refused: unknown message");
  if (subject != nullptr || body != nullptr)
    return NotSent("message refused: subject and body are reserved");
  if (mail == nullptr) return NotSent("message refused: no mail settings");

  std::string const host_name = HostName();
  std::time_t const now = std::time(nullptr);
  std::string const unique = UniqueText();
  // Refuse unusable material before any name is looked up.
  Result<MailMessage> checked = BuildTestMail(*mail, host_name, "", now, "0");
  if (!checked.ok()) return checked.status();
  Result<SenderKeys> keys = ReadSenderKeys();
  if (!keys.ok()) return keys.status();
  if (std::optional<Status> by_api =
          SendByChosenApi(*mail, host_name, now, unique, keys.value()))
    return *by_api;
  if (tls_mode != nullptr) keys.value().tls_mode = tls_mode;
  Result<SmtpSettings> settings = Settings(*mail, keys.value());
  if (!settings.ok()) return settings.status();
  Status const server = CheckServerName(settings.value());
  if (!server.ok()) return server;

  SendSlot slot;
  if (!slot.taken())
    return NotSent("busy: " + std::to_string(kMaxTestSends) +
                   " test mails are being sent already: try again when one "
                   "has finished");
  SmtpSettings& smtp = settings.value();
  smtp.ehlo_name = LocalMailName(keys.value().helo_name, smtp.server, smtp.port,
                                 smtp.connect_timeout_seconds);
  Result<MailMessage> message =
      BuildTestMail(*mail, host_name, smtp.ehlo_name, now, unique,
                    MessageIdDomain(keys.value().helo_name),
                    DeviceMailLocale(keys.value().language));
  if (!message.ok()) return message.status();
  SendReport const report = SendReportWithOAuthRefresh(smtp, message.value());
  RecordOutcome(host_name, message.value(), smtp, report);
  if (report.failure != SmtpFailure::kNone) return NotSent(report.text);
  return Status();
}

void ReportFailure(Status const& status) {
  std::string const text = ReportText(status.message());
  syslog(LOG_WARNING, "mail sender: message not sent: %s", text.c_str());
  std::string const error_file =
      "/tmp/nivosmtp_errmsg." + std::to_string(static_cast<long>(getpid()));
  Result<bool> exists = FileExists(error_file);
  if (exists.ok() && exists.value()) {
    // A failed write leaves the caller an empty reason; the outcome below
    // still says "not sent".
    (void)WriteKeys(error_file, {KeyValue("smtp_err_msg", text)});
  }
}

}  // namespace
}  // namespace nivo::syslib

namespace nivo::syslib {

Result<SmtpSettings> StoredSmtpSettings(_tag_NIVO_MAIL_ const& mail) {
  Result<SenderKeys> keys = ReadSenderKeys();
  if (!keys.ok()) return keys.status();
  Result<SmtpSettings> settings = Settings(mail, keys.value());
  if (!settings.ok()) return settings.status();
  Status const server = CheckServerName(settings.value());
  if (!server.ok()) return server;
  SmtpSettings& smtp = settings.value();
  smtp.ehlo_name = LocalMailName(keys.value().helo_name, smtp.server, smtp.port,
                                 smtp.connect_timeout_seconds);
  return settings;
}

}  // namespace nivo::syslib

namespace {

int SendTest(char const* message, char const* subject, char const* body,
             _tag_NIVO_MAIL_* mail, char const* tls_mode) {
  using nivo::syslib::Status;
  Status status;
  try {
    status = nivo::syslib::Send(message, subject, body, mail, tls_mode);
  } catch (...) {
    status = NIVO_FAILURE(nivo::syslib::kErrMailNotSent,
                          "send failed: out of memory");
  }
  if (status.ok()) {
    nivo::syslib::ClearLastError();
    return 0;
  }
  try {
    nivo::syslib::ReportFailure(status);
  } catch (...) {
    // The reason could not be written; the outcome still says "not sent".
  }
  status.SetAsLastError();
  return -1;
}

}  // namespace

extern "C" int NIVOMailSendMessage(char const* message, char const* subject,
                                   char const* body, _tag_NIVO_MAIL_* mail) {
  // Every other message is a notification for the queue.
  if (message != nullptr && std::strcmp(message, "TestMail") != 0)
    return nivo::syslib::mailqueue::QueueNamedMessage(message, subject, body);
  return SendTest(message, subject, body, mail, nullptr);
}

extern "C" int NIVOMailSendTestMail(_tag_NIVO_MAIL_* mail,
                                    char const* tls_mode) {
  return SendTest("TestMail", nullptr, nullptr, mail, tls_mode);
}
