/*
 * Makes one delivery attempt from the mail settings stored at that moment. Send loads the record,
 * settles the recipients, builds the message and passes it to the SMTP sender through
 * SendClassified. Trouble found before the send becomes a Refused attempt with the stage
 * "settings", while a failed send gets its outcome from the wording of its error text.
 */
#include "queue_deliver.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "oauth_send.h"
#include "smtp_sender.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr char kSenderSettings[] = "/usr/nivo/etc/nivosmtp.conf";

std::string Field(char const* text) { return text != nullptr ? text : ""; }

// A key that cannot be read gives the same empty text as an empty value, so callers need only one
// fallback.
std::string Setting(char const* key) {
  char value[4096] = {};
  if (NLIBCFileGetKeyValue(kSenderSettings, key, value, sizeof value, 0) < 0)
    return "";
  return value;
}

// Accepts plain digits from 1 to 3600: "60" gives 60, while "0", "3601", "1m" and the five
// characters of "00015" give the fallback. The length limit also keeps the sum far from overflow.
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
  // The last byte is never offered to gethostname, so a name cut to fit still ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Frees the record on every way out of Send, early returns and exceptions included. It starts
// zeroed because the destructor also runs after a failed NIVOMailGet.
struct StoredRecord {
  _tag_NIVO_MAIL_ record{};
  ~StoredRecord() { NIVOMailFree(&record); }
};

SmtpSettings SettingsOf(_tag_NIVO_MAIL_ const& mail,
                        std::string const& host_name) {
  SmtpSettings settings;
  settings.server = Field(mail.server);
  settings.port = mail.port;
  settings.tls = mail.ssl != 0;
  // With auth_type 0 the stored user and password are not passed on; 2 selects XOAUTH2, and any
  // other value a password login.
  if (mail.auth_type != 0) {
    settings.login =
        mail.auth_type == 2 ? SmtpLogin::kXoauth2 : SmtpLogin::kPassword;
    settings.user = Field(mail.user);
    settings.secret = Field(mail.pass);
  }
  settings.ca_file = Setting("smtp_ca_file");
  settings.connect_timeout_seconds =
      Seconds(Setting("smtp_connect_timeout"), 15);
  settings.timeout_seconds = Seconds(Setting("smtp_timeout"), 60);
  settings.ehlo_name = MailHostName(host_name);
  return settings;
}

Attempt Refused(Outcome outcome, std::string text) {
  Attempt attempt;
  attempt.outcome = outcome;
  attempt.stage = "settings";
  attempt.text = std::move(text);
  return attempt;
}

// TEMPORARY until the sender's structured report is on main: the class
// from the failure text "<stage> failed: <reason>".
struct ClassifiedSend {
  bool accepted = false;
  Outcome outcome = Outcome::kSent;
  std::string stage;
  std::string text;
};

// Splits the error text at the first " failed: " and looks for a three-digit reply code at the
// start of the reason. "login failed: 535 no" gives the stage "login" and kSettingsRefused,
// whereas "login failed: 454 later" gives kTransient. The result depends on that wording, so a
// changed error text changes how the queue reacts.
ClassifiedSend SendClassified(SmtpSettings const& settings,
                              MailMessage const& message) {
  ClassifiedSend result;
  Status status = SendWithOAuthRefresh(settings, message);
  if (status.ok()) {
    result.accepted = true;
    return result;
  }
  result.text = status.message();
  std::size_t const mark = result.text.find(" failed: ");
  result.stage = mark == std::string::npos ? "" : result.text.substr(0, mark);
  std::string const reason =
      mark == std::string::npos ? result.text : result.text.substr(mark + 9);
  bool const replied = reason.size() >= 3 && reason[0] >= '2' &&
                       reason[0] <= '5' && reason[1] >= '0' &&
                       reason[1] <= '9' && reason[2] >= '0' && reason[2] <= '9';
  // Neither stage has dealt with the message yet, so a failure here counts against the settings
  // unless the server answered with a temporary 4xx code.
  if (result.stage == "TLS" || result.stage == "login") {
    result.outcome = replied && reason[0] == '4' ? Outcome::kTransient
                                                 : Outcome::kSettingsRefused;
  } else if (replied && reason[0] == '5') {
    result.outcome = Outcome::kMessageRefused;
  } else {
    // Also taken when the reason holds no reply code, as with a broken connection.
    result.outcome = Outcome::kTransient;
  }
  return result;
}

Attempt Send(NotificationContent content) {
  StoredRecord stored;
  if (NIVOMailGet(&stored.record) < 0) {
    return Refused(Outcome::kTransient,
                   "settings failed: the stored mail settings cannot be read");
  }
  _tag_NIVO_MAIL_ const& mail = stored.record;
  // Stored addresses only fill an empty list; recipients given by the caller are never mixed with
  // them.
  if (content.recipients.empty()) {
    for (char const* address : {mail.mail1, mail.mail2}) {
      if (address != nullptr && *address != '\0')
        content.recipients.emplace_back(address);
    }
  }
  if (content.recipients.empty()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: no recipient is stored");
  }
  if (Field(mail.server).empty()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: no SMTP server is stored");
  }
  std::string const host_name = HostName();
  MailSender sender{Field(mail.sender_name), Field(mail.sender_mail),
                    Field(mail.subject_prefix)};
  Result<MailMessage> message =
      BuildNotificationMail(content, sender, host_name);
  if (!message.ok()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: " + message.status().message());
  }
  ClassifiedSend report =
      SendClassified(SettingsOf(mail, host_name), message.value());
  Attempt attempt;
  // Set before the result is looked at, so a failed send names its recipients too.
  attempt.to = content.recipients;
  if (report.accepted) {
    attempt.outcome = Outcome::kSent;
    attempt.text = "sent";
    return attempt;
  }
  attempt.outcome = report.outcome;
  attempt.stage = report.stage;
  attempt.text = report.text;
  return attempt;
}

}  // namespace

Attempt Deliver(NotificationContent content) {
  try {
    return Send(std::move(content));
  } catch (std::exception const&) {
    return Refused(Outcome::kTransient, "send failed: out of memory");
  }
}

}  // namespace nivo::syslib::mailqueue
