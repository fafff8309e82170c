// NIVOMailSendMessage: the mail sender's C entry point (nivo_mail.h).
//
// It reads the sender's settings from "/usr/nivo/etc/nivosmtp.conf":
//   smtp_ca_file          CA bundle (a path on this machine, used as given)
//                         that the SMTP server's certificate must chain to;
//                         empty or absent: the system's trust store
//   smtp_connect_timeout  seconds allowed to connect (default 15)
//   smtp_timeout          seconds allowed for the whole send (default 60)
// A timeout that is not a decimal number from 1 to 3600 counts as absent.
//
// Outcome: 0 and a cleared last error when the server accepted the message;
// otherwise -1, last error NIVO_ERR_MAIL_NOT_SENT, one LOG_WARNING line, and
// the reason under "smtp_err_msg" in "/tmp/nivosmtp_errmsg.<pid>" when that
// file exists (it is never created here). The reason is one line of at most
// 1023 bytes without control characters, and never holds a password or
// token. No exception leaves this file.
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "error_codes.h"
#include "last_error.h"
#include "mail_message.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "oauth_send.h"
#include "queue_api.h"
#include "result.h"
#include "smtp_sender.h"

namespace nivo::syslib {
namespace {

constexpr char kSenderSettings[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr std::size_t kMaxErrorText = 1023;

std::string Field(char const* text) { return text != nullptr ? text : ""; }

// The value of `key` in the sender settings: "" when absent, nullopt when
// the file exists and cannot be read.
Result<std::string> SenderSetting(char const* key) {
  char value[4096] = {};
  if (NLIBCFileGetKeyValue(kSenderSettings, key, value, sizeof value, 0) < 0)
    return NIVO_FAILURE(
        kErrMailNotSent,
        std::string("message not sent: cannot read ") + kSenderSettings);
  return std::string(value);
}

long Seconds(std::string const& text, long fallback) {
  if (text.empty() || text.size() > 4) return fallback;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= 1 && seconds <= 3600 ? seconds : fallback;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string UniqueText() {
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness, time and process still tell sends apart enough
    // for a Message-ID.
    static unsigned counter = 0;
    std::string fallback = std::to_string(std::time(nullptr)) + "x" +
                           std::to_string(getpid()) + "x" +
                           std::to_string(++counter);
    return fallback;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Any non-zero auth_type means authentication on; only 2 names OAuth.
SmtpLogin LoginOf(int auth_type) {
  if (auth_type == 0) return SmtpLogin::kNone;
  return auth_type == 2 ? SmtpLogin::kXoauth2 : SmtpLogin::kPassword;
}

Result<SmtpSettings> Settings(_tag_NIVO_MAIL_ const& mail,
                              std::string const& host_name) {
  SmtpSettings settings;
  settings.server = Field(mail.server);
  if (settings.server.find_first_of("\r\n") != std::string::npos)
    return NIVO_FAILURE(kErrMailNotSent,
                        "message refused: the server name holds a line break");
  settings.port = mail.port;
  // Any non-zero value asks for TLS: never clear text by accident.
  settings.tls = mail.ssl != 0;
  settings.login = LoginOf(mail.auth_type);
  if (settings.login != SmtpLogin::kNone) {
    settings.user = Field(mail.user);
    settings.secret = Field(mail.pass);
  }
  Result<std::string> ca_file = SenderSetting("smtp_ca_file");
  if (!ca_file.ok()) return ca_file.status();
  Result<std::string> connect = SenderSetting("smtp_connect_timeout");
  if (!connect.ok()) return connect.status();
  Result<std::string> total = SenderSetting("smtp_timeout");
  if (!total.ok()) return total.status();
  settings.ca_file = ca_file.value();
  settings.connect_timeout_seconds = Seconds(connect.value(), 15);
  settings.timeout_seconds = Seconds(total.value(), 60);
  settings.ehlo_name = MailHostName(host_name);
  return settings;
}

Status Send(char const* name, char const* subject, char const* body,
            _tag_NIVO_MAIL_ const* mail) {
  if (name == nullptr || std::strcmp(name, "TestMail") != 0)
    return NIVO_FAILURE(kErrMailNotSent, "message refused: unknown message");
  if (subject != nullptr || body != nullptr)
    return NIVO_FAILURE(kErrMailNotSent,
                        "message refused: subject and body are reserved");
  if (mail == nullptr)
    return NIVO_FAILURE(kErrMailNotSent, "message refused: no mail settings");

  std::string const host_name = HostName();
  Result<MailMessage> message =
      BuildTestMail(*mail, host_name, std::time(nullptr), UniqueText());
  if (!message.ok()) return message.status();
  Result<SmtpSettings> settings = Settings(*mail, host_name);
  if (!settings.ok()) return settings.status();
  return SendWithOAuthRefresh(settings.value(), message.value());
}

// One line of at most kMaxErrorText bytes, cut at a character boundary.
std::string ErrorText(std::string text) {
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  if (text.size() > kMaxErrorText) {
    std::size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    text.resize(cut);
  }
  return text;
}

void ReportFailure(Status const& status) {
  std::string const text = ErrorText(status.message());
  syslog(LOG_WARNING, "mail sender: message not sent: %s", text.c_str());
  std::string const error_file =
      "/tmp/nivosmtp_errmsg." + std::to_string(static_cast<long>(getpid()));
  if (NLIBCFileExist(error_file.c_str()) == 1) {
    // A failed write leaves the caller an empty reason; the outcome below
    // still says "not sent".
    (void)NLIBCFileSetKeyValue(error_file.c_str(), "smtp_err_msg", text.c_str(),
                               nullptr);
  }
  // Last, so that the file calls above cannot overwrite it.
  status.SetAsLastError();
}

}  // namespace
}  // namespace nivo::syslib

extern "C" int NIVOMailSendMessage(char const* message, char const* subject,
                                   char const* body, _tag_NIVO_MAIL_* mail) {
  // Every other message is a notification for the queue.
  if (message != nullptr && std::strcmp(message, "TestMail") != 0)
    return nivo::syslib::mailqueue::QueueNamedMessage(message, subject, body);
  using nivo::syslib::Status;
  Status status;
  try {
    status = nivo::syslib::Send(message, subject, body, mail);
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
    status.SetAsLastError();
  }
  return -1;
}
