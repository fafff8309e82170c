// The sender's pure parts: reading replies from the dialogue, choosing how
// to connect, and the name the device gives itself.
#include "transport/smtp/smtp_transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/mail_name.h"
#include "transport/smtp/smtp_plan.h"

namespace nivo::syslib {
namespace {

TEST(SmtpTranscriptTest, KeepsEveryLineOfAReply) {
  struct Case {
    char const* name;
    std::vector<std::string> chunks;  // as the server's bytes arrive
    int code;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"one line", {"250 OK\r\n"}, 250, "250 OK"},
      {"multi-line with repeated enhanced code",
       {"535-5.7.8 Application-specific password required.\r\n",
        "535 5.7.8 Learn more at https://x.example/asp\r\n"},
       535,
       "535 5.7.8 Application-specific password required. Learn more at "
       "https://x.example/asp"},
      {"lines split across reads",
       {"554-mx.exa", "mple ESMTP\r\n554-No SMTP", " service here\r\n554 \r\n"},
       554,
       "554 mx.example ESMTP No SMTP service here"},
      {"bare code", {"421\r\n"}, 421, "421"},
      {"another enhanced code is kept",
       {"550-5.1.1 unknown\r\n", "550 5.7.1 and denied\r\n"},
       550,
       "550 5.1.1 unknown 5.7.1 and denied"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTranscript transcript;
    transcript.OnCommand("MAIL FROM:<a@b.c>\r\n");
    for (auto const& chunk : c.chunks) transcript.OnReply(chunk);
    EXPECT_EQ(transcript.reply().code, c.code);
    EXPECT_EQ(transcript.reply().text, c.text);
    EXPECT_EQ(transcript.stage(), SmtpStage::kSender);
  }
}

TEST(SmtpTranscriptTest, PairsEveryRecipientWithItsReply) {
  SmtpTranscript transcript;
  transcript.OnReply("220 smtp.test ESMTP\r\n");
  transcript.OnCommand("EHLO nas.example.org\r\n");
  transcript.OnReply("250-smtp.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
  EXPECT_TRUE(transcript.starttls_offered());
  transcript.OnCommand("RCPT TO:<a@example.com>\r\n");
  transcript.OnReply("250 OK\r\n");
  transcript.OnCommand("RCPT TO:<b@example.com>\r\n");
  transcript.OnReply("550-5.1.1 no such user\r\n550 5.1.1 here\r\n");
  ASSERT_EQ(transcript.recipients().size(), 2u);
  EXPECT_EQ(transcript.recipients()[0].address, "a@example.com");
  EXPECT_EQ(transcript.recipients()[0].reply.code, 250);
  EXPECT_EQ(transcript.recipients()[1].address, "b@example.com");
  EXPECT_EQ(transcript.recipients()[1].reply.text,
            "550 5.1.1 no such user here");
  // The farewell does not replace the reply being reported.
  transcript.OnCommand("QUIT\r\n");
  transcript.OnReply("221 Bye\r\n");
  EXPECT_EQ(transcript.reply().code, 550);
}

// Whether a connection is encrypted, and whether a login may go in clear.
TEST(SmtpPlanTest, ALoginGoesInClearOnlyToThisMachineOrWhenAllowed) {
  struct Case {
    char const* name;
    bool tls;
    int port;
    SmtpTlsMode mode;
    SmtpLogin login;
    bool allow_plain;
    bool loopback;
    bool implicit;
    StartTls starttls;
    bool login_needs_tls;
    bool loopback_only;
    bool fallback;
  };
  auto const kNone = SmtpLogin::kNone;
  auto const kPass = SmtpLogin::kPassword;
  auto const kByPort = SmtpTlsMode::kByPort;
  std::vector<Case> const cases = {
      {"no login: STARTTLS when offered", false, 25, kByPort, kNone, false,
       false, false, StartTls::kIfOffered, false, false, false},
      {"login to another machine needs STARTTLS", false, 587, kByPort, kPass,
       false, false, false, StartTls::kRequired, true, false, false},
      {"login to this machine may go in clear", false, 25, kByPort, kPass,
       false, true, false, StartTls::kIfOffered, false, true, false},
      {"login in clear allowed by the setting", false, 25, kByPort, kPass, true,
       false, false, StartTls::kIfOffered, false, false, false},
      {"TLS on 465 is implicit", true, 465, kByPort, kPass, false, false, true,
       StartTls::kNone, false, false, false},
      {"TLS elsewhere: STARTTLS, then implicit after silence", true, 587,
       kByPort, kPass, false, false, false, StartTls::kRequired, false, false,
       true},
      {"implicit setting on any port", false, 2525, SmtpTlsMode::kImplicit,
       kPass, false, false, true, StartTls::kNone, false, false, false},
      {"starttls setting on 465", false, 465, SmtpTlsMode::kStartTls, kPass,
       false, false, false, StartTls::kRequired, false, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSettings settings;
    settings.tls = c.tls;
    settings.port = c.port;
    settings.tls_mode = c.mode;
    settings.login = c.login;
    settings.allow_plain_login = c.allow_plain;
    TransportPlan const plan = PlanTransport(settings, c.loopback);
    EXPECT_EQ(plan.implicit_tls, c.implicit);
    EXPECT_EQ(plan.starttls, c.starttls);
    EXPECT_EQ(plan.login_needs_tls, c.login_needs_tls);
    EXPECT_EQ(plan.loopback_only, c.loopback_only);
    EXPECT_EQ(plan.implicit_fallback, c.fallback);
  }
}

TEST(MailNameTest, ConfiguredThenFqdnThenAddressLiteral) {
  struct Case {
    char const* configured;
    char const* fqdn;
    char const* literal;
    char const* want;
  } const cases[] = {
      {"relay-name.example", "nas.example.net", "[192.0.2.7]",
       "relay-name.example"},
      {"[192.0.2.9]", "nas.example.net", "", "[192.0.2.9]"},
      {"", "nas.example.net", "[192.0.2.7]", "nas.example.net"},
      {"", "NAS01", "[192.0.2.7]", "[192.0.2.7]"},
      {"", "localhost.localdomain", "[192.0.2.7]", "[192.0.2.7]"},
      {"", "", "[IPv6:2001:db8::7]", "[IPv6:2001:db8::7]"},
      {"bad name", "", "[192.0.2.7]", "[192.0.2.7]"},
      {"", "", "[999.1.1.1]", "[127.0.0.1]"},
      {"", "", "", "[127.0.0.1]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + "|" + c.fqdn + "|" + c.literal);
    EXPECT_EQ(ChooseMailName(c.configured, c.fqdn, c.literal), c.want);
  }
}

}  // namespace
}  // namespace nivo::syslib
