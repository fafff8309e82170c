/*
 * Turns the library's C text listing of the queue into an owned string, or a reason on failure.
 */
#include "queue_lines.h"

#include <memory>

#include "nivo/notify.h"

namespace nivo::tools {
namespace {

constexpr int kMostRows = 1000;  // the most NIVONotifyListText answers

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};

}  // namespace

std::optional<std::string> QueueLines(std::string* why) {
  std::unique_ptr<char, FreeText> text(NIVONotifyListText(kMostRows));
  // Null means the read failed; an empty queue comes as "" instead.
  if (text == nullptr) {
    *why = NIVONotifyLastReason();
    return std::nullopt;
  }
  // Copied because `text` frees the library's buffer on return.
  std::string lines(text.get());
  if (lines.empty()) lines = "Mail queue is empty\n";
  return lines;
}

}  // namespace nivo::tools
