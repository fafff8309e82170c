// A way out for notifications, and what one attempt through it gives back.
//
// Each way out (SMTP, the HTTP channels) lives in a folder of its own under transport/
// and is named by one row of transports.cpp; the worker knows only this
// interface. A transport reads the settings it needs itself, each time they
// changed, so that a delivery always uses what is stored now.
#ifndef NIVO_NOTIFY_TRANSPORT_TRANSPORT_H_
#define NIVO_NOTIFY_TRANSPORT_TRANSPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "message/notification_message.h"
#include "transport/channel_message.h"
#include "queue/refusal.h"

namespace nivo::syslib::mailqueue {

// What comes next after an attempt.
enum class Outcome {
  kSent,             // the peer took it (for at least one recipient)
  kTransient,        // try again later
  kMessageRefused,   // the peer refused this message: do not retry
  kSettingsRefused,  // the settings do not work: wait for them to change
};

struct Attempt {
  Outcome outcome = Outcome::kSent;
  std::string stage;  // "" when sent
  std::string text;   // "sent", or "<stage> failed: <reason>" (one line)
  std::vector<std::string> to;  // the recipients used
  // Where it went (Transport::Destination); "" when the settings were
  // unread.
  std::string destination;
  // Sent, but these recipients answered with a transient refusal: the
  // notification is still owed to them.
  std::vector<std::string> deferred;
  // The recipients that refused it for good, each with the reply; sent or
  // not.
  std::vector<Refusal> refused;
  // Sent: the peer's own words of acceptance (an SMTP server's reply to the
  // end of the message), one line; "" when it said none. An HTTP channel
  // gives its answer's status and first 200 bytes here whatever the
  // outcome ("429 slow down"): the target's last reply.
  std::string reply;
  // Transient: the wait in seconds the peer asked for (an HTTP
  // Retry-After); 0 lets the queue's backoff decide.
  int64_t retry_after = 0;
};

// What every way out is given: the notification as built for people.
using Content = NotificationContent;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `content` (recipients empty: the stored ones) with the settings
  // stored now. Never throws.
  virtual Attempt Send(Content const& content) = 0;

  // Sends `message` to the stored channel target it names (a queue item
  // whose destination is a target). The mail transports answer
  // kSettingsRefused: they carry mail only. Never throws.
  virtual Attempt SendChannel(notify::ChannelMessage const& message);

  // Where Send goes now, as "<kind>:<peer>" (smtp:<server>:<port>): what
  // deliveries are kept apart by (one lane each) and what the failure
  // health is kept for; "" when the settings cannot be read. Never throws.
  virtual std::string Destination() = 0;

  // A transport may keep its connection open for the next Send to the same
  // peer; this closes it now (nothing more is due, or it idled). Never
  // throws.
  virtual void EndSession() {}
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_TRANSPORT_H_
