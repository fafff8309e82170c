/*
 * Stateless helpers that turn an attempt into stored text and status; DeliverRow cleans replies
 * with OneLine first and may still override OutcomeWord's result.
 */
#include "worker/attempt_words.h"

#include <cstddef>

#include "queue/status.h"

namespace nivo::syslib::mailqueue {

namespace {

constexpr std::size_t kMaxReply = 1023;

}  // namespace

std::string OneLine(std::string text) {
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  if (text.size() > kMaxReply) {
    std::size_t cut = kMaxReply;
    // text[cut] is the first byte dropped; on a continuation byte the cut moves back to the lead
    // byte: a three-byte character starting at 1022 gives cut 1022.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    text.resize(cut);
  }
  return text;
}

std::string Listed(std::vector<std::string> const& addresses) {
  std::string text;
  for (auto const& address : addresses) {
    if (!text.empty()) text += ", ";
    text += address;
  }
  return text;
}

char const* OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSent:
      return StatusWord(QueueStatus::kSent);
    case Outcome::kTransient:
      return StatusWord(QueueStatus::kRetrying);
    case Outcome::kMessageRefused:
      return StatusWord(QueueStatus::kFailed);
    case Outcome::kSettingsRefused:
      return StatusWord(QueueStatus::kQueued);
  }
  return StatusWord(QueueStatus::kRetrying);
}

bool IsServerFailure(Attempt const& attempt) {
  // A transient refusal at the recipient stage concerns one address, so it does not count against
  // the server.
  return (attempt.outcome == Outcome::kTransient ||
          attempt.outcome == Outcome::kSettingsRefused) &&
         attempt.stage != "recipient";
}

}  // namespace nivo::syslib::mailqueue
