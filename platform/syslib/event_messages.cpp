// The texts of the mail-settings events, for people.
#include <cstdio>
#include <string>

#include "event_log.h"
#include "nivo/event_codes.h"

namespace nivo::syslib {
namespace {

// The sentence is built as before + text1 + after; the two nullable fields mark the rows that
// depart from that.
struct EventMessage {
  uint32_t code;
  char const* before;   // the text before text1
  // Tested before `cleared`, so a row with null here never uses its `cleared` text.
  char const* after;    // the text after it; null when text1 is not shown
  // With null here an empty text1 is still put between the two parts: the port row would give
  // "SMTP port changed to ."
  char const* cleared;  // the whole text when text1 is empty; null: as above
};

// RenderEventMessage searches from the top and takes the first row with the code, so row order has
// no meaning while the codes are distinct, and a code without a row falls back to the hexadecimal
// form. Quotes around a value must be part of the row's own texts, since nothing adds them later.
constexpr EventMessage kMessages[] = {
    {NIVO_EVENT_SMTP_SERVER, "SMTP server changed to \"", "\".",
     "SMTP server cleared."},
    {NIVO_EVENT_SMTP_MAIL1, "First recipient changed to \"", "\".",
     "First recipient cleared."},
    {NIVO_EVENT_SMTP_MAIL2, "Second recipient changed to \"", "\".",
     "Second recipient cleared."},
    {NIVO_EVENT_SMTP_AUTH_OFF, "SMTP authentication switched off.", nullptr,
     nullptr},
    {NIVO_EVENT_SMTP_AUTH_ON, "SMTP authentication switched on.", nullptr,
     nullptr},
    {NIVO_EVENT_SMTP_AUTH_USER, "SMTP login name set to \"", "\".",
     "SMTP login name cleared."},
    {NIVO_EVENT_SMTP_PORT, "SMTP port changed to ", ".", nullptr},
    {NIVO_EVENT_SMTP_SSL, "SSL/TLS for SMTP switched ", ".", nullptr},
    {NIVO_EVENT_SMTP_SUBJECT_PREFIX, "Subject prefix changed to \"", "\".",
     "Subject prefix cleared."},
    {NIVO_EVENT_SMTP_TLS_MODE, "SMTP encryption mode set to ", ".",
     "SMTP encryption mode set to follow the port."},
    {NIVO_EVENT_SMTP_PLAIN_LOGIN, "Login without encryption allowed: ", ".",
     nullptr},
    {NIVO_EVENT_SMTP_HELO_NAME, "SMTP EHLO name set to \"", "\".",
     "SMTP EHLO name cleared (the host's own name is used)."},
    {NIVO_EVENT_SMTP_CONNECT_TIMEOUT, "SMTP connection time limit set to ",
     " s.", nullptr},
    {NIVO_EVENT_SMTP_TIMEOUT, "SMTP time limit per mail set to ", " s.",
     nullptr},
    {NIVO_EVENT_SMTP_DATA_TIMEOUT,
     "SMTP wait for the reply to a mail's data set to ", " s.", nullptr},
    {NIVO_EVENT_MAIL_TRANSPORT, "Mail transport set to \"", "\".", nullptr},
    {NIVO_EVENT_GRAPH_URL, "Microsoft Graph address set to \"", "\".", nullptr},
    {NIVO_EVENT_GMAIL_URL, "Gmail API address set to \"", "\".", nullptr},
    {NIVO_EVENT_SMTP_BACKUP_SERVER, "Backup SMTP relay set to \"", "\".",
     "Backup SMTP relay removed."},
    {NIVO_EVENT_SMTP_BACKUP_PORT, "Backup SMTP relay port set to ", ".",
     nullptr},
    {NIVO_EVENT_SMTP_CA_SET, "CA certificate for SMTP set to \"", "\".",
     nullptr},
    {NIVO_EVENT_SMTP_CA_REMOVED,
     "CA certificate for SMTP removed (the system's CAs are used).", nullptr,
     nullptr},
    {NIVO_EVENT_NOTIFY_RETRY_FIRST, "First retry of a notification after ",
     " s.", nullptr},
    {NIVO_EVENT_NOTIFY_RETRY_MAX, "Longest wait between retries set to ", " s.",
     nullptr},
    {NIVO_EVENT_NOTIFY_GIVE_UP, "Notifications given up after ", " s.",
     nullptr},
    {NIVO_EVENT_NOTIFY_LIMIT, "Notification mails limited to ", " per window.",
     nullptr},
    {NIVO_EVENT_NOTIFY_LIMIT_WINDOW, "Notification limit window set to ", " s.",
     nullptr},
    {NIVO_EVENT_NOTIFY_KEEP, "Notification history kept for ", " s.", nullptr},
    {NIVO_EVENT_NOTIFY_LANGUAGE, "Language of the device's mails set to \"",
     "\".", nullptr},
    {NIVO_EVENT_OAUTH_SIGN_IN_AGAIN,
     "Mail sign-in with OAuth needed again: ", ".", nullptr},
    {NIVO_EVENT_NOTIFY_RULES, "Notification rule ", ".", nullptr},
    {NIVO_EVENT_NOTIFY_GROUPS, "Recipient group ", ".", nullptr},
    {NIVO_EVENT_NOTIFY_MUTE, "Notifications mute ", ".", nullptr},
    {NIVO_EVENT_NOTIFY_TARGETS, "Notification target ", ".", nullptr},
};

// Codes whose "yes" / "no" reads better as a word of the sentence.
std::string YesNoWord(uint32_t code, std::string const& text1) {
  // Any text1 but these two passes through unchanged and stays visible in the sentence. With "yes"
  // the row gives "SSL/TLS for SMTP switched on."
  if (code == NIVO_EVENT_SMTP_SSL && (text1 == "yes" || text1 == "no")) {
    return text1 == "yes" ? "on" : "off";
  }
  // An empty mode does not get here, because its row has a `cleared` text that is returned first.
  // Other unknown words are shown as they were passed in.
  if (code == NIVO_EVENT_SMTP_TLS_MODE) {
    if (text1 == "starttls") return "STARTTLS";
    if (text1 == "implicit") return "SSL/TLS";
  }
  return text1;
}

}  // namespace

std::string RenderEventMessage(uint32_t code, std::string const& text1) {
  for (EventMessage const& message : kMessages) {
    if (message.code != code) continue;
    // Must come before the concatenation below, which would otherwise append a null pointer.
    if (message.after == nullptr) return message.before;
    if (text1.empty() && message.cleared != nullptr) return message.cleared;
    return message.before + YesNoWord(code, text1) + message.after;
  }
  // The head is always 18 characters, as %08X pads to eight digits and a 32-bit code needs no
  // more, so it fits with its terminator. Code 0x2A with text1 "x" gives "Event 0x0000002A: x".
  char head[32];
  std::snprintf(head, sizeof head, "Event 0x%08X: ", code);
  return head + text1;
}

}  // namespace nivo::syslib
