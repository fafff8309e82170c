#include "queue_feed.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "event_feed.h"
#include "nivo/notify.h"

namespace nivo::host {
namespace {

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};

std::string Line(Json::Value const& item) {
  std::string to;
  for (auto const& address : item["to"])
    to += (to.empty() ? "" : ",") + address.asString();
  if (to.empty()) to = "(stored recipients)";
  Json::Value const& next = item["next_attempt"];
  std::string text =
      item["id"].asString() + "  " + item["status"].asString() + "  " +
      item["attempts"].asString() + "  " +
      UtcTime(item["queued_at"].asInt64()) + "  " +
      (next.isNull() ? "-" : UtcTime(next.asInt64())) + "  " +
      TerminalSafe(to) + "  " + TerminalSafe(item["subject"].asString()) +
      "\n";
  std::string const reply = item["last_reply"].asString();
  if (!reply.empty()) text += "    " + TerminalSafe(reply) + "\n";
  for (auto const& refusal : item["refused"])
    text += "    refused " + TerminalSafe(refusal["address"].asString()) +
            ": " + TerminalSafe(refusal["reply"].asString()) + "\n";
  // Only where it says more than `to`: some have it, or refused it.
  Json::Value const& waiting = item["waiting"];
  if (!waiting.empty() && waiting.size() != item["to"].size()) {
    std::string owed;
    for (auto const& address : waiting)
      owed += (owed.empty() ? "" : ",") + address.asString();
    text += "    waiting " + TerminalSafe(owed) + "\n";
  }
  return text;
}

}  // namespace

Result<std::string> QueueText(int limit) {
  std::unique_ptr<char, FreeText> json(NIVONotifyList(limit));
  if (json == nullptr) return Status::Error(NIVONotifyLastReason());
  Json::Value queue;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  std::string const text(json.get());
  if (!reader->parse(text.data(), text.data() + text.size(), &queue, nullptr))
    return Status::Error("the queue answered malformed text");
  std::string lines;
  for (auto const& item : queue["items"]) lines += Line(item);
  if (lines.empty()) lines = "no notification is queued\n";
  return lines;
}

}  // namespace nivo::host
