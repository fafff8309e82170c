// Queuing notifications described as events (event name, severity, title,
// message, fields): nivo-notify, nivo-sendmail and NIVOMailQueueEvent.
#ifndef NIVO_NOTIFY_QUEUE_EVENT_ENQUEUE_H_
#define NIVO_NOTIFY_QUEUE_EVENT_ENQUEUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/submitter.h"
#include "result.h"
#include "rules/route.h"

namespace nivo::syslib::mailqueue {

struct NewEvent {
  notify::Event event;  // event "" is kCustomEvent
  // nullopt: the severity of the event's catalog entry (notice for a name
  // the catalog does not know).
  std::optional<notify::Severity> severity;
  // Explicit recipients (outside the rules); nullopt: by the rules.
  std::optional<std::vector<std::string>> to;
  std::optional<std::string> reply_to;
  // The message name; "": the event's name when it is a valid one and was
  // given, else "Notification". "NewUserWelcome" is a welcome mail.
  std::string name;
  // A local message as it came (NewNotification::original).
  std::optional<std::string> original;
  // As RoutedNotification's.
  std::optional<Submitter> submitter;
  std::optional<int64_t> first_id;
};

// Checks and queues `events` in one commit, or none (the checks and
// failures as Enqueue, queue_store.h); a field's name must be 1 to 64
// printable ASCII characters, without '='. `copies`: they are copies of
// one message (as EnqueueAll's). Returns each notification's id.
Result<std::vector<int64_t>> EnqueueEvents(std::vector<NewEvent> events,
                                           bool copies);

// The checks of EnqueueEvents that need neither the settings nor the
// rules (a batch handed in through nivo-enqueue): the same failures for
// bad input, nothing written.
Status CheckEvents(std::vector<NewEvent> events);

// "KEY=VALUE" as a field; nullopt when it is not one.
std::optional<std::pair<std::string, std::string>> ParseField(
    std::string_view text);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_EVENT_ENQUEUE_H_
