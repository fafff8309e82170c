/*
 * Renders the stored queue as terminal text, one block per item in the order in which the store
 * lists them. The entry point checks the limit, waits for test mail records, asks whether a
 * database may exist and only then reads, because the read could otherwise create one. A failed
 * read goes back as its own status, without partial text.
 */
#include "api/queue_text.h"

#include <vector>

#include "api/queue_json.h"
#include "error_codes.h"
#include "queue/queue_store.h"
#include "queue/test_mail_recorder.h"
#include "terminal_text.h"

namespace nivo::notify {
namespace {

namespace mq = syslib::mailqueue;
using syslib::TerminalSafe;
using syslib::UtcTime;

// The comma goes before each address but the first, told by `out` still being empty: "a" and "b"
// give "a,b". No addresses give "".
std::string Joined(std::vector<std::string> const& addresses) {
  std::string out;
  for (auto const& address : addresses)
    out += (out.empty() ? "" : ",") + address;
  return out;
}

std::string Lines(mq::QueueItem const& item) {
  std::string to = Joined(item.to);
  // A target wins over the addresses: an item with both shows only the target here.
  if (item.target) {
    to = "target:" + *item.target;  // made safe with the rest of the line
  } else if (to.empty()) {
    to = "(stored recipients)";
  }
  std::string text =
      std::to_string(item.id) + "  " + item.status + "  " +
      std::to_string(item.attempts) + "  " + UtcTime(item.queued_at) + "  " +
      (item.next_attempt ? UtcTime(*item.next_attempt) : "-") + "  " +
      TerminalSafe(item.event) + "/" + item.severity + "  " + TerminalSafe(to) +
      "  " + TerminalSafe(item.subject) + "\n";
  if (!item.last_reply.empty())
    text += "    " + TerminalSafe(item.last_reply) + "\n";
  // Each part brings its own leading blank, which with the three added below makes the indent of
  // four. With no part, the line is left out.
  std::string routed;
  if (item.rule) routed += " rule " + TerminalSafe(*item.rule);
  if (item.group) routed += " group " + TerminalSafe(*item.group);
  if (item.target) routed += " target " + TerminalSafe(*item.target);
  if (item.hold) routed += " held by " + TerminalSafe(*item.hold);
  if (item.repeats > 0) routed += " repeats " + std::to_string(item.repeats);
  if (item.notification_id != item.id)
    routed += " of notification " + std::to_string(item.notification_id);
  if (item.submitted_by)
    routed += " submitted by " + TerminalSafe(*item.submitted_by);
  if (!routed.empty()) text += "   " + routed + "\n";
  if (item.fallback_reason)
    text += "    " + TerminalSafe(*item.fallback_reason) + "\n";
  for (auto const& refusal : item.refused)
    text += "    refused " + TerminalSafe(refusal.address) + ": " +
            TerminalSafe(refusal.reply) + "\n";
  // Only the counts are compared: three waiting of three in To add nothing, one of three is worth
  // a line.
  if (!item.waiting.empty() && item.waiting.size() != item.to.size())
    text += "    waiting " + TerminalSafe(Joined(item.waiting)) + "\n";
  return text;
}

}  // namespace

syslib::Result<std::string> QueueListText(int limit) {
  if (limit < 1 || limit > 1000)
    return NIVO_FAILURE(syslib::kErrInvalidArgument,
                        "limit must be an integer from 1 to 1000");
  // A test mail answered before this call is in the list.
  mq::WaitForTestMailRecords();
  if (!QueueDatabaseMayExist()) return std::string();
  auto items = mq::ListQueue(limit);
  if (!items.ok()) return items.status();
  std::string text;
  for (auto const& item : items.value()) text += Lines(item);
  return text;
}

}  // namespace nivo::notify
