// What an HTTP channel's answer means for the queue: the failure class,
// the retry hint, the target's last reply, and texts without the address's
// secret path.
#include "transport/http/http_outcome.h"

#include <gtest/gtest.h>

#include "error_codes.h"

namespace nivo::notify::http {
namespace {

using syslib::mailqueue::Outcome;

// The path ends in a word the tests look for in an attempt's text, where it must not show.
constexpr char kUrl[] = "https://hooks.example.com/services/T0/B0/SeCrEt";
constexpr int64_t kNow = 1767225600;  // Thu, 01 Jan 2026 00:00:00 GMT

// An answer that did arrive, whatever its status; the case without one passes a failure to
// AttemptOf instead.
syslib::Result<HttpReply> Reply(long status, std::string body,
                                std::string retry_after = "") {
  return HttpReply{status, std::move(body), std::move(retry_after)};
}

TEST(HttpOutcomeTest, StatusesFallIntoTheQueuesClasses) {
  struct Case {
    long status;
    char const* retry_after;
    Outcome outcome;
    int64_t hint;
  };
  // 401 and 403 blame the settings, the other 4xx rows except 429 the message. A Retry-After date
  // is counted from kNow: 00:02:00 less 00:00:00 gives 120 seconds, and a date gone by gives 0.
  Case const cases[] = {
      {200, "", Outcome::kSent, 0},
      {204, "", Outcome::kSent, 0},
      {301, "", Outcome::kMessageRefused, 0},  // never followed
      {400, "", Outcome::kMessageRefused, 0},
      {401, "", Outcome::kSettingsRefused, 0},
      {403, "", Outcome::kSettingsRefused, 0},
      {404, "", Outcome::kMessageRefused, 0},
      {413, "", Outcome::kMessageRefused, 0},
      {429, "30", Outcome::kTransient, 30},
      {429, "Thu, 01 Jan 2026 00:02:00 GMT", Outcome::kTransient, 120},
      {429, "Wed, 31 Dec 2025 23:00:00 GMT", Outcome::kTransient, 0},  // past
      {429, "soon", Outcome::kTransient, 0},
      {429, "99999999", Outcome::kTransient, 86400},  // at most a day
      {500, "", Outcome::kTransient, 0},
      {503, "5", Outcome::kTransient, 5},
  };
  for (Case const& c : cases) {
    syslib::mailqueue::Attempt const attempt =
        AttemptOf(kUrl, Reply(c.status, "answer", c.retry_after), kNow);
    EXPECT_EQ(attempt.outcome, c.outcome) << c.status << " " << c.retry_after;
    EXPECT_EQ(attempt.retry_after, c.hint) << c.status << " " << c.retry_after;
    EXPECT_EQ(attempt.reply, std::to_string(c.status) + " answer");
    EXPECT_EQ(attempt.text.find("SeCrEt"), std::string::npos) << attempt.text;
  }
}

TEST(HttpOutcomeTest, TheLastReplyIsOneLineOfTheFirst200Bytes) {
  // The run of CR, LF and tab must become one blank, and the control byte a blank too. The whole
  // body is 320 bytes, so the limit of 200 cuts it.
  std::string body = "line one\r\n\tline two\x01";
  body += std::string(300, 'x');
  syslib::mailqueue::Attempt const attempt =
      AttemptOf(kUrl, Reply(500, body), kNow);
  EXPECT_EQ(attempt.reply.substr(0, 23), "500 line one line two x");
  EXPECT_EQ(attempt.reply.find_first_of("\r\n\t\x01"), std::string::npos);
  // Four bytes for the status and its blank, then at most 200 of the body.
  EXPECT_LE(attempt.reply.size(), 4u + 200u);
  EXPECT_EQ(attempt.text.substr(0, 34), "send failed: the service answered ");
  // An empty body leaves the bare status, with no blank after it.
  EXPECT_EQ(AttemptOf(kUrl, Reply(200, ""), kNow).reply, "200");
}

TEST(HttpOutcomeTest, NoAnswerIsTransientAndShowsTheHostAlone) {
  syslib::mailqueue::Attempt const attempt = AttemptOf(
      kUrl, NIVO_FAILURE(syslib::kErrMailNotSent, "Connection refused"), kNow);
  EXPECT_EQ(attempt.outcome, Outcome::kTransient);
  // An ellipsis stands for the path, while the host and the cause stay readable.
  EXPECT_EQ(attempt.text,
            "connect failed: https://hooks.example.com/\u2026: Connection "
            "refused");
  // Nothing was answered, so there is no reply to show.
  EXPECT_EQ(attempt.reply, "");
}

}  // namespace
}  // namespace nivo::notify::http
