/*
 * Turns one delivery attempt into a single line of text and hands it to syslog. DeliveryLogText
 * joins the fields in a fixed order, and LogDelivery picks the priority from the same attempt.
 * Both dereference `line.attempt` unchecked, so the caller must set it and keep the attempt alive
 * during the call.
 */
#include "worker/delivery_log.h"

#include <syslog.h>

namespace nivo::syslib::mailqueue {
namespace {

constexpr std::size_t kMaxIdsShown = 20;
constexpr std::size_t kMaxReply = 400;

// Peer text goes into a log line: one line, no control characters.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be blanked too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() > kMaxReply) text = text.substr(0, kMaxReply) + "...";
  return text;
}

}  // namespace

std::string DeliveryLogText(DeliveryLogLine const& line) {
  Attempt const& attempt = *line.attempt;
  std::string text = "mail queue: id=";
  for (std::size_t i = 0; i < line.ids.size() && i < kMaxIdsShown; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(line.ids[i]);
  }
  // With 25 ids, the first 20 are followed by ",... (25 in all)".
  if (line.ids.size() > kMaxIdsShown)
    text += ",... (" + std::to_string(line.ids.size()) + " in all)";
  if (!line.user.empty()) text += " user=" + OneLine(line.user);
  text += " to=";
  for (std::size_t i = 0; i < attempt.to.size(); ++i) {
    if (i > 0) text += ',';
    text += '<' + OneLine(attempt.to[i]) + '>';
  }
  if (attempt.to.empty()) text += "(none)";
  text +=
      " relay=" + (attempt.destination.empty() ? std::string("none")
                                               : OneLine(attempt.destination));
  // A clock set back since queueing gives 0, not a negative delay.
  text +=
      " delay=" +
      std::to_string(line.now > line.queued_at ? line.now - line.queued_at : 0);
  text += " attempts=" + std::to_string(line.attempts);
  text += " status=" + line.status;
  std::string why = attempt.outcome == Outcome::kSent && !attempt.reply.empty()
                        ? attempt.reply
                        : attempt.text;
  for (Refusal const& refusal : attempt.refused) {
    why += "; <" + refusal.address + "> refused: " + refusal.reply;
  }
  for (std::string const& address : attempt.deferred) {
    why += "; <" + address + "> deferred";
  }
  // Cleaned after joining, so the 400-byte cut covers the reply, refusals and deferrals together.
  text += " (" + OneLine(why) + ")";
  return text;
}

void LogDelivery(DeliveryLogLine const& line) {
  Attempt const& attempt = *line.attempt;
  // kSent alone is not enough: some recipients may still be refused or deferred.
  bool const whole = attempt.outcome == Outcome::kSent &&
                     attempt.refused.empty() && attempt.deferred.empty();
  // The "%s" keeps percent signs in a reply from being read as formats.
  syslog(LOG_MAIL | (whole ? LOG_INFO : LOG_WARNING), "%s",
         DeliveryLogText(line).c_str());
}

}  // namespace nivo::syslib::mailqueue
