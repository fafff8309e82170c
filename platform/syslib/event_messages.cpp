// The texts of the mail-settings events, for people.
#include <cstdio>
#include <string>

#include "event_log.h"
#include "nivo/event_codes.h"

namespace nivo::syslib {
namespace {

struct EventMessage {
  uint32_t code;
  char const* before;  // the text before text1
  char const* after;   // the text after it; null when text1 is not shown
};

constexpr EventMessage kMessages[] = {
    {NIVO_EVENT_SMTP_SERVER, "SMTP server changed to \"", "\"."},
    {NIVO_EVENT_SMTP_MAIL1, "First recipient changed to \"", "\"."},
    {NIVO_EVENT_SMTP_MAIL2, "Second recipient changed to \"", "\"."},
    {NIVO_EVENT_SMTP_AUTH_OFF, "SMTP authentication switched off.", nullptr},
    {NIVO_EVENT_SMTP_AUTH_ON, "SMTP authentication switched on.", nullptr},
    {NIVO_EVENT_SMTP_AUTH_USER, "SMTP login name set to \"", "\"."},
    {NIVO_EVENT_SMTP_PORT, "SMTP port changed to ", "."},
    {NIVO_EVENT_SMTP_SSL, "SSL/TLS for SMTP switched ", "."},
    {NIVO_EVENT_SMTP_SUBJECT_PREFIX, "Subject prefix changed to \"", "\"."},
    {NIVO_EVENT_OAUTH_SIGN_IN_AGAIN, "Mail sign-in with OAuth needed again: ",
     "."},
};

constexpr uint32_t kSslSwitched = NIVO_EVENT_SMTP_SSL;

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
