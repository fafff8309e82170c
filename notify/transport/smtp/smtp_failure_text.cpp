/*
 * Turns the outcome of one libcurl SMTP transfer into a SendReport: the stage reached, the kind of
 * failure and one line of text. Report takes a finished transfer and tests its possible causes in
 * a fixed order, where the first match decides. A refusal keeps the server's own words through
 * FromReply or AddRecipients; other causes get their wording from TlsFailure, ConnectFailure or
 * Make. The report's text passes through ReportText last, so it is bounded, single-line UTF-8
 * whatever the server sent. No state is kept between calls.
 */
#include "transport/smtp/smtp_failure_text.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "posix_error.h"
#include "utf8.h"

namespace nivo::syslib {
namespace {

// In bytes, counted after the conversion to UTF-8 and with the "<stage> failed: " prefix included.
constexpr std::size_t kMaxText = 1023;

// CURLE_USE_SSL_FAILED belongs here although no handshake took place; TlsFailure tells it apart
// first.
bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// 4xx and 5xx replies; a 250 or a 354 is no refusal.
bool IsRefusal(int code) { return code >= 400 && code <= 599; }

// Lets the text be followed by ")" or an OsReason: "handshake failed.\r\n" becomes "handshake
// failed".
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string Where(SmtpSettings const& settings) {
  return settings.server + " port " + std::to_string(settings.port);
}

// Starts with a space and is empty for 0, so that callers can append it unconditionally.
std::string OsReason(int err) {
  if (err == 0) return "";
  return " (" + NIVO_POSIX_ERROR("connect", err).message() + ")";
}

// The stage's name goes into the text before ReportText runs, so a long reason loses its end and
// never the stage.
SendReport Make(SmtpStage stage, SmtpFailure failure, std::string reason) {
  SendReport report;
  report.failure = failure;
  report.stage = SmtpStageName(stage);
  report.text = ReportText(report.stage + " failed: " + std::move(reason));
  return report;
}

// REQUIRES: the reply is a refusal (IsRefusal). A 4xx is transient at any stage. A 5xx blames the
// settings up to the login and the message after it: 535 at kLogin gives kSettingsRefused, 550 at
// kData gives kMessageRefused, 421 at either gives kTransient.
SendReport FromReply(SmtpStage stage, SmtpReply const& reply) {
  SmtpFailure failure = SmtpFailure::kMessageRefused;
  if (reply.code < 500) {
    failure = SmtpFailure::kTransient;
  } else if (stage == SmtpStage::kConnect || stage == SmtpStage::kTls ||
             stage == SmtpStage::kLogin) {
    failure = SmtpFailure::kSettingsRefused;
  }
  SendReport report = Make(stage, failure, reply.text);
  report.reply_code = reply.code;
  report.server_replied = true;
  return report;
}

// Once implicit TLS has been tried as well, advice to switch it on would be pointless, so that
// case comes first.
std::string GreetingHint(FailureContext const& context) {
  SmtpSettings const& settings = *context.settings;
  if (context.tried_implicit)
    return "TLS at once got no greeting either: check the port and the "
           "encryption choice";
  if (!settings.tls && settings.port == 465 &&
      settings.tls_mode == SmtpTlsMode::kByPort)
    return "port 465 expects TLS at once: switch SSL/TLS on";
  return "check the encryption choice";
}

std::string NoGreeting(FailureContext const& context, long seconds) {
  return "the server accepted the connection but sent no greeting within " +
         std::to_string(seconds) + " s: " + GreetingHint(context);
}

// The refused recipients, each with the server's reply (and the address,
// when the reply does not name it).
void AddRecipients(SmtpTranscript const& transcript, SendReport* report) {
  std::string reason;
  bool transient = false;
  for (auto const& recipient : transcript.recipients()) {
    if (!IsRefusal(recipient.reply.code)) continue;
    report->refused.push_back(recipient.address + ": " + recipient.reply.text);
    // The first refusal gives the report its code; later ones add only to the lists and the text.
    if (report->reply_code == 0) report->reply_code = recipient.reply.code;
    // A single 4xx makes the whole report transient. With 550 for one recipient and 451 for
    // another, reply_code is 550, the failure is kTransient, both are in `refused` and just the
    // second is in `deferred`.
    if (recipient.reply.code < 500) {
      transient = true;
      report->deferred.push_back(recipient.address);
    }
    if (!reason.empty()) reason += "; ";
    reason += recipient.reply.text;
    if (recipient.reply.text.find(recipient.address) == std::string::npos)
      reason += " (" + recipient.address + ")";
  }
  // Without a refusal the report stays as it was; Report relies on this both after a success and
  // when it looks for another cause. `accepted` is not touched below either, so a message taken
  // for some of its recipients is reported as accepted together with a failure.
  if (report->refused.empty()) return;
  report->stage = SmtpStageName(SmtpStage::kRecipient);
  report->failure =
      transient ? SmtpFailure::kTransient : SmtpFailure::kMessageRefused;
  report->server_replied = true;
  report->text = ReportText("recipient failed: " + reason);
}

SendReport TlsFailure(FailureContext const& context, Attempt const& attempt) {
  SmtpSettings const& settings = *context.settings;
  std::string const detail = Trimmed(attempt.detail);
  // When encryption was required just to protect the login, the report names the login stage and
  // the ways to permit it, not the encryption choice.
  if (attempt.code == CURLE_USE_SSL_FAILED) {
    if (context.login_needs_tls)
      return Make(SmtpStage::kLogin, SmtpFailure::kSettingsRefused,
                  "the server offers no encryption (STARTTLS), and a login "
                  "over an unencrypted connection is allowed only to a "
                  "server on this device or with smtp_allow_plain_login "
                  "set to yes");
    return Make(SmtpStage::kTls, SmtpFailure::kSettingsRefused,
                "the server does not offer STARTTLS: check the encryption "
                "choice");
  }
  if (attempt.code == CURLE_PEER_FAILED_VERIFICATION) {
    // libcurl has one code for a wrong host name and an untrusted certificate, so the wording of
    // its description decides between them.
    if (detail.find("name") != std::string::npos)
      return Make(SmtpStage::kTls, SmtpFailure::kSettingsRefused,
                  "the server's certificate is not issued for " +
                      settings.server + " (" + detail + ")");
    return Make(SmtpStage::kTls, SmtpFailure::kSettingsRefused,
                "the server's certificate is not trusted: add your CA "
                "certificate to the mail settings (" +
                    detail + ")");
  }
  // The handshake failed before any greeting on a connection that began with TLS, which is how a
  // server that speaks plain text first looks from here.
  if (attempt.code == CURLE_SSL_CONNECT_ERROR && attempt.implicit_tls &&
      !attempt.transcript.greeted())
    return Make(SmtpStage::kTls, SmtpFailure::kSettingsRefused,
                "the server does not speak TLS at once, it may expect "
                "STARTTLS: check the encryption choice (" +
                    detail + ")");
  return Make(SmtpStage::kTls, SmtpFailure::kSettingsRefused, detail);
}

SendReport ConnectFailure(FailureContext const& context,
                          Attempt const& attempt) {
  SmtpSettings const& settings = *context.settings;
  if (attempt.code == CURLE_COULDNT_RESOLVE_HOST)
    return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
                "the name " + settings.server + " does not resolve");
  // Must come before the general texts below, which would hide that the address was refused on
  // this side.
  if (attempt.left_loopback)
    return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
                "the server's name now resolves to an address outside this "
                "device, where a login needs encryption: try again");
  if (attempt.os_error == ECONNREFUSED)
    return Make(
        SmtpStage::kConnect, SmtpFailure::kTransient,
        "nothing listens on " + Where(settings) + " (connection refused)");
  if (attempt.code == CURLE_OPERATION_TIMEDOUT || attempt.os_error == ETIMEDOUT)
    return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
                "no connection to " + Where(settings) + " within " +
                    std::to_string(settings.connect_timeout_seconds) +
                    " s (timed out)");
  return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
              "cannot reach " + Where(settings) + OsReason(attempt.os_error));
}

// UTF-8 text as it is; any other byte is read as Latin-1, the charset of
// older servers' localized replies (a C1 control as U+FFFD), so that every
// reader of the text gets UTF-8 and loses no character next to it.
std::string AsUtf8(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  while (!rest.empty()) {
    // A length of 0 means that no valid UTF-8 character starts here; the loop then consumes one
    // byte, so it always advances.
    std::size_t const length = Utf8CharLength(rest);
    if (length > 0) {
      out.append(rest.data(), length);
      rest.remove_prefix(length);
      continue;
    }
    unsigned char const c = static_cast<unsigned char>(rest[0]);
    if (c < 0xA0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Two-byte UTF-8 of the same code point: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    rest.remove_prefix(1);
  }
  return out;
}

}  // namespace

std::string ReportText(std::string text) {
  // Runs before the conversion and touches ASCII control bytes only, so bytes of multi-byte
  // characters stay intact. Line breaks of a multi-line reply become spaces here.
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  // Must precede the cut, because a single Latin-1 byte grows to two bytes and a C1 control to
  // three.
  text = AsUtf8(text);
  if (text.size() > kMaxText) {
    std::size_t cut = kMaxText;
    // text[cut] is the first byte to be dropped; while it is a continuation byte, the cut would
    // split a character. For a two-byte character at 1022 and 1023 the cut moves back to 1022 and
    // the character goes as a whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    text.resize(cut);
  }
  return text;
}

SendReport OwnFailure(SmtpStage stage, SmtpFailure failure,
                      std::string const& reason) {
  return Make(stage, failure, reason);
}

// Bypasses Make, which would put the stage in front of the message a second time.
SendReport FromStatus(Status const& status) {
  SendReport report;
  report.failure = SmtpFailure::kTransient;
  report.stage = SmtpStageName(SmtpStage::kConnect);
  report.text = ReportText(status.message());
  return report;
}

// REQUIRES: context.settings is not null. The order of the checks matters, since several
// conditions can hold for one attempt.
SendReport Report(FailureContext const& context, Attempt const& attempt) {
  SmtpSettings const& settings = *context.settings;
  SmtpTranscript const& transcript = attempt.transcript;
  if (attempt.code == CURLE_OK) {
    SendReport report;
    report.accepted = true;
    report.reply = ReportText(transcript.reply().text);
    // libcurl can end with CURLE_OK although some recipients were refused; they are added to the
    // accepted report.
    AddRecipients(transcript, &report);
    return report;
  }
  SmtpStage stage = transcript.stage();
  if (attempt.no_greeting)
    return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
                NoGreeting(context, attempt.greeting_seconds));
  // Must precede the general timeout: `expired` is true here too, and the text would name the
  // wrong limit.
  if (attempt.final_reply_expired)
    return Make(SmtpStage::kData, SmtpFailure::kTransient,
                "timed out: no reply to the end of the message within " +
                    std::to_string(settings.data_timeout_seconds) +
                    " seconds (smtp_data_timeout)");
  // A timeout with no connection made matches neither branch below and ends in ConnectFailure.
  bool const timed_out =
      attempt.expired || attempt.code == CURLE_OPERATION_TIMEDOUT;
  if (timed_out && attempt.connected && !transcript.greeted()) {
    // libcurl's connect timeout covers the greeting; the whole limit may
    // be the shorter one.
    long const limit = attempt.expired
                           ? settings.timeout_seconds
                           : std::min(settings.connect_timeout_seconds,
                                      settings.timeout_seconds);
    return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
                NoGreeting(context, limit));
  }
  if (timed_out && transcript.greeted())
    return Make(stage, SmtpFailure::kTransient,
                "timed out: no answer within " +
                    std::to_string(settings.timeout_seconds) + " seconds");
  // Gathers every refused recipient, where the last reply alone would name one. With none refused,
  // the checks go on.
  if (stage == SmtpStage::kRecipient) {
    SendReport report;
    AddRecipients(transcript, &report);
    if (!report.refused.empty()) return report;
  }
  // The server's own refusal outranks libcurl's code, which would replace the reply by a general
  // text.
  if (IsRefusal(transcript.reply().code)) {
    // libcurl's code is more exact about the step than the transcript's stage, and FromReply
    // chooses the kind of failure by that stage.
    if (attempt.code == CURLE_LOGIN_DENIED) stage = SmtpStage::kLogin;
    if (attempt.code == CURLE_USE_SSL_FAILED) stage = SmtpStage::kTls;
    return FromReply(stage, transcript.reply());
  }
  if (IsTlsFailure(attempt.code)) return TlsFailure(context, attempt);
  if (attempt.code == CURLE_LOGIN_DENIED)
    return Make(SmtpStage::kLogin, SmtpFailure::kSettingsRefused,
                "the server offers no login method that this device "
                "supports (" +
                    Trimmed(attempt.detail) + ")");
  if (!attempt.connected || attempt.code == CURLE_COULDNT_CONNECT ||
      attempt.code == CURLE_COULDNT_RESOLVE_HOST)
    return ConnectFailure(context, attempt);
  if (!transcript.greeted())
    return Make(SmtpStage::kConnect, SmtpFailure::kTransient,
                "the server closed the connection without a greeting: " +
                    GreetingHint(context));
  // What remains broke off after the greeting without a refusal or a timeout, such as a lost
  // connection.
  return Make(stage, SmtpFailure::kTransient,
              Trimmed(attempt.detail) + OsReason(attempt.os_error));
}

}  // namespace nivo::syslib
