/*
 * Fetches the queue's text from the notification service, frees the service's buffer, and tells a
 * failed read (null) from an empty queue, which gets its own line.
 */
#include "queue_feed.h"

#include <memory>
#include <string>

#include "nivo/notify.h"

namespace nivo::host {
namespace {

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};

}  // namespace

Result<std::string> QueueText(int limit) {
  std::unique_ptr<char, FreeText> text(NIVONotifyListText(limit));
  if (text == nullptr) return Status::Error(NIVONotifyLastReason());
  std::string lines(text.get());
  if (lines.empty()) lines = "no notification is queued\n";
  return lines;
}

}  // namespace nivo::host
