#include "queue_feed.h"

#include "event_feed.h"
#include "queue/queue_store.h"

namespace nivo::host {

Result<std::string> QueueText(int limit) {
  auto items = syslib::mailqueue::ListQueue(limit);
  if (!items.ok()) return Status::Error(items.status().message());
  std::string text;
  for (auto const& item : items.value()) {
    std::string to;
    for (auto const& address : item.to) to += (to.empty() ? "" : ",") + address;
    if (to.empty()) to = "(stored recipients)";
    text += std::to_string(item.id) + "  " + item.status + "  " +
            std::to_string(item.attempts) + "  " + UtcTime(item.queued_at) +
            "  " + (item.next_attempt ? UtcTime(*item.next_attempt) : "-") +
            "  " + TerminalSafe(to) + "  " + TerminalSafe(item.subject) + "\n";
    if (!item.last_reply.empty())
      text += "    " + TerminalSafe(item.last_reply) + "\n";
    for (auto const& refusal : item.refused)
      text += "    refused " + TerminalSafe(refusal.address) + ": " +
              TerminalSafe(refusal.reply) + "\n";
    // Only where it says more than `to`: some have it, or refused it.
    if (!item.waiting.empty() && item.waiting.size() != item.to.size()) {
      std::string waiting;
      for (auto const& address : item.waiting)
        waiting += (waiting.empty() ? "" : ",") + address;
      text += "    waiting " + TerminalSafe(waiting) + "\n";
    }
  }
  if (items.value().empty()) text = "no notification is queued\n";
  return text;
}

}  // namespace nivo::host
