/*
 * Answers for transports that do not override SendChannel: nothing is sent, and the outcome faults
 * the settings, not the message.
 */
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

Attempt Transport::SendChannel(notify::ChannelMessage const& /*message*/) {
  Attempt attempt;
  attempt.outcome = Outcome::kSettingsRefused;
  attempt.stage = "settings";
  attempt.text =
      "settings failed: this way out carries mail, not a target's "
      "notifications";
  return attempt;
}

}  // namespace nivo::syslib::mailqueue
