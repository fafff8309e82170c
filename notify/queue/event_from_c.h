// An event as the C interface gives it (nivo/mail.h, nivo/notify.h).
#ifndef NIVO_NOTIFY_QUEUE_EVENT_FROM_C_H_
#define NIVO_NOTIFY_QUEUE_EVENT_FROM_C_H_

#include "queue/event_enqueue.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

struct CEvent {
  char const* event = nullptr;
  char const* severity = nullptr;
  char const* title = nullptr;
  char const* body = nullptr;
  char const* const* fields = nullptr;
  char const* const* to = nullptr;
  char const* reply_to = nullptr;
  char const* name = nullptr;
  char const* original = nullptr;
};

// kErrInvalidArgument without a title or body, for an unknown severity
// word; kErrValueRefused for a field that is not KEY=VALUE. A list longer
// than the queue takes is cut just past its cap, so that it is refused
// rather than truncated.
Result<NewEvent> EventFromC(CEvent const& in);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_EVENT_FROM_C_H_
