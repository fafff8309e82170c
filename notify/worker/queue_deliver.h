// One delivery attempt of the queue: the stored mail settings as they are
// now, one SMTP send, and the failure class that decides what comes next.
#ifndef NIVO_SYSLIB_QUEUE_DELIVER_H_
#define NIVO_SYSLIB_QUEUE_DELIVER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message/notification_message.h"
#include "nivo/mail.h"
#include "queue/refusal.h"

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
  // Where it went (smtp_destination.h); "" when the settings were unread.
  std::string destination;
  // Sent, but these recipients answered with a transient refusal (4xx):
  // the notification is still owed to them.
  std::vector<std::string> deferred;
  // The recipients that refused it for good (5xx), each with the reply;
  // sent or not.
  std::vector<Refusal> refused;
};

// Sends notifications with the settings stored at the time of each send.
// The settings are read again whenever a file holding them changed
// (SettingsFingerprint), so a batch does not read every file per message.
class Deliverer {
 public:
  Deliverer();
  ~Deliverer();
  Deliverer(Deliverer const&) = delete;
  Deliverer& operator=(Deliverer const&) = delete;

  // Sends `content` (recipients empty: the stored ones). Never throws.
  Attempt Deliver(NotificationContent content);
  // Where Deliver sends now (smtp_destination.h); "" when the settings
  // cannot be read.
  std::string Destination();

 private:
  struct Stored;
  Stored const& Current();
  Attempt Send(NotificationContent content);
  Attempt SendTo(_tag_NIVO_MAIL_ const& mail, Stored const& stored,
                 NotificationContent content);
  std::unique_ptr<Stored> stored_;
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_DELIVER_H_
