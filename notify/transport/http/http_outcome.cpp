/*
 * Turns the result of one HTTP exchange into a queue attempt: its outcome, the stage that failed,
 * a text to show and any wait before a retry. AttemptOf first handles the case without an answer,
 * then sorts the status, using LastReply for the text and RetryAfterSeconds for the wait. Nothing
 * here does I/O, and the clock is passed in as `now`.
 */
#include "transport/http/http_outcome.h"

#include <algorithm>
#include <ctime>

#include "transport/http/url_text.h"

namespace nivo::notify::http {
namespace {

using syslib::mailqueue::Attempt;
using syslib::mailqueue::Outcome;

constexpr std::size_t kReplyBytes = 200;
constexpr int64_t kMaxRetryAfter = 86400;

// Control bytes become spaces; runs of them one space. UTF-8 is kept,
// but never cut inside a character.
std::string OneLine(std::string const& text, std::size_t max) {
  // When the cut falls inside a character, the byte after it is a continuation byte, so bytes are
  // dropped until the cut is at a character's start. "aé" with a limit of 2 becomes "a".
  std::string head = text.substr(0, max);
  while (head.size() < text.size() && !head.empty() &&
         (static_cast<unsigned char>(text[head.size()]) & 0xC0) == 0x80)
    head.pop_back();
  std::string out;
  for (char c : head) {
    auto const u = static_cast<unsigned char>(c);
    bool const blank = u < 0x20 || u == 0x7f;
    if (blank) {
      // Nothing is added at the start or after a space, so "\r\na\r\nb" gives "a b". Ordinary
      // spaces are kept as they are.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string LastReply(HttpReply const& reply) {
  std::string const body = OneLine(reply.body, kReplyBytes);
  return std::to_string(reply.status) + (body.empty() ? "" : " " + body);
}

int64_t RetryAfterSeconds(std::string const& value, int64_t now) {
  if (value.empty()) return 0;
  bool digits = true;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Capping at each digit keeps a long number from overflowing: "999999" ends as 86400.
    seconds = std::min<int64_t>(seconds * 10 + (c - '0'), kMaxRetryAfter);
  }
  if (digits) return seconds;
  struct tm parts = {};
  char const* end =
      strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return 0;
  // The parsed time is GMT, so timegm is needed; mktime would shift it by the local zone.
  int64_t const at = static_cast<int64_t>(timegm(&parts));
  // A date already past gives no hint, while one 90 seconds ahead gives 90.
  if (at <= now) return 0;
  return std::min(at - now, kMaxRetryAfter);
}

Attempt AttemptOf(std::string const& url,
                  syslib::Result<HttpReply> const& reply, int64_t now) {
  Attempt attempt;
  attempt.destination = ShownUrl(url);
  if (!reply.ok()) {
    attempt.outcome = Outcome::kTransient;
    attempt.stage = "connect";
    attempt.text =
        "connect failed: " + ShownUrl(url) + ": " + reply.status().message();
    return attempt;
  }
  HttpReply const& answer = reply.value();
  attempt.reply = LastReply(answer);
  long const status = answer.status;
  if (status >= 200 && status < 300) {
    attempt.outcome = Outcome::kSent;
    attempt.text = "sent";
    return attempt;
  }
  // Set only after the 2xx return, so a sent attempt names no failed stage.
  attempt.stage = "send";
  std::string const said = "the service answered " + attempt.reply;
  if (status == 429 || status >= 500) {
    attempt.outcome = Outcome::kTransient;
    // Only this branch reads Retry-After; on other statuses the header has no effect.
    attempt.retry_after = RetryAfterSeconds(answer.retry_after, now);
    attempt.text =
        "send failed: " + said +
        (attempt.retry_after > 0
             ? " (retry after " + std::to_string(attempt.retry_after) + " s)"
             : "");
  } else if (status == 401 || status == 403) {
    attempt.outcome = Outcome::kSettingsRefused;
    attempt.text = "send failed: " + said +
                   " (the token or address is refused: check the target's "
                   "settings)";
  } else {
    attempt.outcome = Outcome::kMessageRefused;
    attempt.text = "send failed: " + said;
  }
  return attempt;
}

}  // namespace nivo::notify::http
