// One delivery attempt of the queue: the stored mail settings as they are
// now, one SMTP send, and the failure class that decides what comes next.
#ifndef NIVO_SYSLIB_QUEUE_DELIVER_H_
#define NIVO_SYSLIB_QUEUE_DELIVER_H_

#include <optional>
#include <string>
#include <vector>

#include "notification_message.h"

namespace nivo::syslib::mailqueue {

enum class Outcome {
  kSent,             // the server took it (for at least one recipient)
  kTransient,        // try again later
  kMessageRefused,   // the server refused this message: do not retry
  kSettingsRefused,  // the settings do not work: wait for them to change
};

struct Attempt {
  Outcome outcome = Outcome::kSent;
  std::string stage;  // "" when sent
  std::string text;   // "sent", or "<stage> failed: <reason>" (one line)
  std::vector<std::string> to;  // the recipients used
};

// Sends `content` (recipients empty: the stored ones) with the settings
// stored now. Never throws.
Attempt Deliver(NotificationContent content);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_DELIVER_H_
