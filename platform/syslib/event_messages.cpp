// The texts of the mail-settings events, for people.
#include <cstdio>
#include <string>

#include "event_log.h"

namespace nivo::syslib {
namespace {

struct EventMessage {
  uint32_t code;
  char const* before;  // the text before text1
  char const* after;   // the text after it; null when text1 is not shown
};

constexpr EventMessage kMessages[] = {
    {0x11801002, "SMTP server changed to \"", "\"."},
    {0x11801003, "First recipient changed to \"", "\"."},
    {0x11801004, "Second recipient changed to \"", "\"."},
    {0x11801005, "SMTP authentication switched off.", nullptr},
    {0x11801006, "SMTP authentication switched on.", nullptr},
    {0x11801007, "SMTP login name set to \"", "\"."},
    {0x11801008, "SMTP port changed to ", "."},
    {0x11801009, "SSL/TLS for SMTP switched ", "."},
    {0x1180100A, "Subject prefix changed to \"", "\"."},
};

constexpr uint32_t kSslSwitched = 0x11801009;

}  // namespace

std::string RenderEventMessage(uint32_t code, std::string const& text1) {
  for (EventMessage const& message : kMessages) {
    if (message.code != code) continue;
    std::string text = message.before;
    if (message.after == nullptr) return text;
    if (code == kSslSwitched && (text1 == "yes" || text1 == "no")) {
      text += text1 == "yes" ? "on" : "off";
    } else {
      text += text1;
    }
    return text + message.after;
  }
  char head[32];
  std::snprintf(head, sizeof head, "Event 0x%08X: ", code);
  return head + text1;
}

}  // namespace nivo::syslib
