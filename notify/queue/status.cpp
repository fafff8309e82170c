/*
 * Ties the SQL literals to StatusWord while compiling, so a literal that drifts from its word
 * stops the build, and turns stored words back into statuses by searching kEveryStatus. A status
 * absent from that array would not be parsed.
 */
#include "queue/status.h"

namespace nivo::syslib::mailqueue {
namespace {

// True when `literal` is StatusWord(status) in single quotes.
constexpr bool IsSqlOf(char const* literal, QueueStatus status) {
  char const* word = StatusWord(status);
  if (*literal++ != '\'') return false;
  while (*word != '\0') {
    if (*literal++ != *word++) return false;
  }
  // Only the closing quote and the end may follow the word. A shorter literal already failed in
  // the loop at its first differing character, so nothing past its end is read.
  return literal[0] == '\'' && literal[1] == '\0';
}

static_assert(IsSqlOf(NIVO_SQL_QUEUED, QueueStatus::kQueued));
static_assert(IsSqlOf(NIVO_SQL_SENDING, QueueStatus::kSending));
static_assert(IsSqlOf(NIVO_SQL_SENT, QueueStatus::kSent));
static_assert(IsSqlOf(NIVO_SQL_RETRYING, QueueStatus::kRetrying));
static_assert(IsSqlOf(NIVO_SQL_FAILED, QueueStatus::kFailed));
static_assert(IsSqlOf(NIVO_SQL_HELD, QueueStatus::kHeld));
static_assert(IsSqlOf(NIVO_SQL_NOT_SENT, QueueStatus::kNotSent));
static_assert(IsSqlOf(NIVO_SQL_UNMATCHED, QueueStatus::kUnmatched));
static_assert(IsSqlOf(NIVO_SQL_SUPPRESSED, QueueStatus::kSuppressed));
static_assert(IsSqlOf(NIVO_SQL_DROPPED, QueueStatus::kDropped));

}  // namespace

std::optional<QueueStatus> ParseStatusWord(std::string_view word) {
  for (QueueStatus status : kEveryStatus) {
    if (word == StatusWord(status)) return status;
  }
  return std::nullopt;
}

}  // namespace nivo::syslib::mailqueue
