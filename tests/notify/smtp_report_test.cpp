// How a transfer's end becomes the sender's report: the failure class that
// a retrying caller acts on, the stage, the reply, and wording that never
// passes our own words off as the server's.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "transport/smtp/smtp_failure_text.h"

namespace nivo::syslib {
namespace {

struct Step {
  std::string command;  // "" for the greeting
  std::string reply;
};

Attempt Dialogue(CURLcode code, std::vector<Step> const& steps) {
  Attempt attempt;
  attempt.code = code;
  attempt.connected = true;
  for (auto const& step : steps) {
    if (!step.command.empty()) attempt.transcript.OnCommand(step.command);
    attempt.transcript.OnReply(step.reply);
  }
  return attempt;
}

std::vector<Step> UpTo(std::vector<Step> more) {
  std::vector<Step> steps = {{"", "220 smtp.test ESMTP\r\n"},
                             {"EHLO nas.example.org\r\n", "250 smtp.test\r\n"}};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(SmtpReportTest, ClassifiesEveryWayASendEnds) {
  struct Case {
    char const* name;
    Attempt attempt;
    SmtpFailure failure;
    bool accepted;
    char const* stage;
    int reply_code;
    std::string text;
    std::vector<std::string> refused;
  };
  Attempt refused_connect = Dialogue(CURLE_COULDNT_CONNECT, {});
  refused_connect.connected = false;
  refused_connect.os_error = ECONNREFUSED;
  Attempt unresolved = Dialogue(CURLE_COULDNT_RESOLVE_HOST, {});
  unresolved.connected = false;
  Attempt silent = Dialogue(CURLE_RECV_ERROR, {});
  silent.no_greeting = true;
  silent.greeting_seconds = 5;
  Attempt untrusted = Dialogue(CURLE_PEER_FAILED_VERIFICATION, {});
  untrusted.detail = "SSL certificate problem: unable to get local issuer";
  Attempt no_starttls = Dialogue(CURLE_USE_SSL_FAILED, UpTo({}));
  std::vector<Case> cases = {
      {"all taken",
       Dialogue(CURLE_OK, UpTo({})),
       SmtpFailure::kNone,
       true,
       "",
       0,
       "",
       {}},
      {"one recipient refused, the other took it",
       Dialogue(CURLE_OK, UpTo({{"RCPT TO:<a@x.org>\r\n", "250 OK\r\n"},
                                {"RCPT TO:<b@x.org>\r\n",
                                 "550 5.1.1 <b@x.org>: unknown\r\n"}})),
       SmtpFailure::kMessageRefused,
       true,
       "recipient",
       550,
       "recipient failed: 550 5.1.1 <b@x.org>: unknown",
       {"b@x.org: 550 5.1.1 <b@x.org>: unknown"}},
      {"a busy mailbox is worth another try",
       Dialogue(CURLE_SEND_ERROR,
                UpTo({{"RCPT TO:<a@x.org>\r\n", "450 4.2.0 busy\r\n"}})),
       SmtpFailure::kTransient,
       false,
       "recipient",
       450,
       "recipient failed: 450 4.2.0 busy (a@x.org)",
       {"a@x.org: 450 4.2.0 busy"}},
      {"login refused",
       Dialogue(CURLE_LOGIN_DENIED,
                UpTo({{"AUTH PLAIN AGJvYgBwdw==\r\n",
                       "535 5.7.8 Username and Password not accepted\r\n"}})),
       SmtpFailure::kSettingsRefused,
       false,
       "login",
       535,
       "login failed: 535 5.7.8 Username and Password not accepted",
       {}},
      {"login refused for now",
       Dialogue(CURLE_LOGIN_DENIED,
                UpTo({{"AUTH PLAIN AGJvYgBwdw==\r\n",
                       "454 4.7.0 Temporary authentication failure\r\n"}})),
       SmtpFailure::kTransient,
       false,
       "login",
       454,
       "login failed: 454 4.7.0 Temporary authentication failure",
       {}},
      {"sender refused",
       Dialogue(CURLE_SEND_ERROR,
                UpTo({{"MAIL FROM:<s@x.org>\r\n", "553 5.7.1 not yours\r\n"}})),
       SmtpFailure::kMessageRefused,
       false,
       "sender",
       553,
       "sender failed: 553 5.7.1 not yours",
       {}},
      {"data refused",
       Dialogue(CURLE_SEND_ERROR,
                UpTo({{"MAIL FROM:<s@x.org>\r\n", "250 OK\r\n"},
                      {"RCPT TO:<a@x.org>\r\n", "250 OK\r\n"},
                      {"DATA\r\n", "354 go ahead\r\n"},
                      {"", "554 5.7.1 spam\r\n"}})),
       SmtpFailure::kMessageRefused,
       false,
       "data",
       554,
       "data failed: 554 5.7.1 spam",
       {}},
      {"greeting refusal for now",
       Dialogue(CURLE_WEIRD_SERVER_REPLY, {{"", "421 4.3.2 try later\r\n"}}),
       SmtpFailure::kTransient,
       false,
       "connect",
       421,
       "connect failed: 421 4.3.2 try later",
       {}},
      {"greeting refusal",
       Dialogue(CURLE_WEIRD_SERVER_REPLY, {{"", "554 5.7.1 not you\r\n"}}),
       SmtpFailure::kSettingsRefused,
       false,
       "connect",
       554,
       "connect failed: 554 5.7.1 not you",
       {}},
      {"nothing listens",
       refused_connect,
       SmtpFailure::kTransient,
       false,
       "connect",
       0,
       "connect failed: nothing listens on 127.0.0.1 port 2525 (connection "
       "refused)",
       {}},
      {"the name does not resolve",
       unresolved,
       SmtpFailure::kTransient,
       false,
       "connect",
       0,
       "connect failed: the name 127.0.0.1 does not resolve",
       {}},
      {"no greeting",
       silent,
       SmtpFailure::kTransient,
       false,
       "connect",
       0,
       "connect failed: the server accepted the connection but sent no "
       "greeting within 5 s: check the encryption choice",
       {}},
      {"untrusted certificate",
       untrusted,
       SmtpFailure::kSettingsRefused,
       false,
       "TLS",
       0,
       "TLS failed: the server's certificate is not trusted: add your CA "
       "certificate to the mail settings (SSL certificate problem: unable to "
       "get local issuer)",
       {}},
      {"STARTTLS missing",
       no_starttls,
       SmtpFailure::kSettingsRefused,
       false,
       "TLS",
       0,
       "TLS failed: the server does not offer STARTTLS: check the encryption "
       "choice",
       {}},
  };
  SmtpSettings settings;
  settings.server = "127.0.0.1";
  settings.port = 2525;
  settings.tls = true;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    FailureContext context;
    context.settings = &settings;
    SendReport const report = Report(context, c.attempt);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.accepted, c.accepted);
    EXPECT_EQ(report.stage, c.stage);
    EXPECT_EQ(report.reply_code, c.reply_code);
    EXPECT_EQ(report.server_replied, c.reply_code != 0);
    EXPECT_EQ(report.text, c.text);
    EXPECT_EQ(report.refused, c.refused);
  }
}

TEST(SmtpReportTest, ALoginThatNeedsEncryptionSaysWhy) {
  SmtpSettings settings;
  settings.server = "192.0.2.1";
  settings.login = SmtpLogin::kPassword;
  FailureContext context;
  context.settings = &settings;
  context.login_needs_tls = true;
  SendReport const report =
      Report(context, Dialogue(CURLE_USE_SSL_FAILED, UpTo({})));
  EXPECT_EQ(report.failure, SmtpFailure::kSettingsRefused);
  EXPECT_EQ(report.stage, "login");
  EXPECT_FALSE(report.server_replied);
  EXPECT_NE(report.text.find("smtp_allow_plain_login"), std::string::npos)
      << report.text;
}

TEST(SmtpReportTest, TheTextIsOneLineWithinTheLimit) {
  std::string long_reply = "550 5.1.1 ";
  for (int i = 0; i < 600; ++i) long_reply += "\xC3\xA9";  // é
  long_reply += "\x1b[31m\r\n";
  SmtpSettings settings;
  FailureContext context;
  context.settings = &settings;
  SendReport const report = Report(
      context, Dialogue(CURLE_SEND_ERROR,
                        UpTo({{"MAIL FROM:<s@x.org>\r\n", long_reply}})));
  EXPECT_LE(report.text.size(), 1023u);
  EXPECT_GT(report.text.size(), 1000u);
  for (unsigned char c : report.text) EXPECT_TRUE(c >= 0x20 && c != 0x7F);
  // Cut at a character boundary: no half of a two-byte character at the end.
  EXPECT_NE(static_cast<unsigned char>(report.text.back()), 0xC3);
}

TEST(SmtpReportTest, AReplyThatIsNotUtf8IsReadAsLatin1) {
  // Older servers answer in their locale's 8-bit charset; the text goes
  // into answers, the queue and the log, which all take UTF-8.
  SmtpSettings settings;
  FailureContext context;
  context.settings = &settings;
  SendReport const report = Report(
      context, Dialogue(CURLE_SEND_ERROR,
                        UpTo({{"MAIL FROM:<s@x.org>\r\n",
                               "550 5.7.1 Empf\xE4nger unbekannt \xC3\x28 \x85 "
                               "caf\xC3\xA9\r\n"}})));
  EXPECT_EQ(report.text,
            "sender failed: 550 5.7.1 Empf\xC3\xA4nger unbekannt \xC3\x83( "
            "\xEF\xBF\xBD caf\xC3\xA9");
}

}  // namespace
}  // namespace nivo::syslib
