// A notification as a channel target gets it: the event, not a mail.
#ifndef NIVO_NOTIFY_TRANSPORT_CHANNEL_MESSAGE_H_
#define NIVO_NOTIFY_TRANSPORT_CHANNEL_MESSAGE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rules/route.h"

namespace nivo::notify {

struct ChannelMessage {
  std::string target;  // the stored target's name
  std::string event;
  Severity severity = Severity::kNotice;
  std::string title;                                        // one line
  std::string message;                                      // the text
  std::vector<std::pair<std::string, std::string>> fields;  // in given order
  std::string hostname;
  int64_t time = 0;  // when it was queued, unix seconds
  std::string id;    // the notification's own, the same for every attempt
};

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_TRANSPORT_CHANNEL_MESSAGE_H_
