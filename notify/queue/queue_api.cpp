// NIVOMailQueueMessage (nivo/mail.h), and the queue behind
// NIVOMailSendMessage for notifications.
#include "queue/queue_api.h"

#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "queue/event_from_c.h"
#include "queue/queue_store.h"

namespace nivo::syslib::mailqueue {
namespace {

// Copies the C arguments into a NewNotification and hands it to Enqueue. Only null is refused
// here: an empty name, subject or body goes on to Enqueue. `recipients` must end with a null
// pointer.
Result<int64_t> Queue(char const* message, char const* subject,
                      char const* body, char const* const* recipients) {
  if (message == nullptr || subject == nullptr || body == nullptr)
    return NIVO_FAILURE(kErrInvalidArgument,
                        "a notification needs a name, a subject and a body");
  NewNotification notification;
  notification.name = message;
  notification.subject = subject;
  notification.body = body;
  if (recipients != nullptr) {
    // A null `recipients` leaves the field unset, while a list holding only its terminator gives a
    // set but empty one, so Enqueue can tell the two apart.
    notification.recipients.emplace();
    for (char const* const* p = recipients; *p != nullptr; ++p) {
      notification.recipients->emplace_back(*p);
      // The size is checked after the append: 1000 entries are copied whole, and a longer list
      // reaches Enqueue as 1001, still recognizable as over 1000. It also bounds the walk.
      if (notification.recipients->size() > 1000) break;
    }
  }
  return Enqueue(notification);
}

// Turns a std::exception from the copying or from Enqueue into a failure status, because
// NIVOMailQueueMessage calls this on behalf of C code, which cannot handle a C++ exception.
Result<int64_t> QueueGuarded(char const* message, char const* subject,
                             char const* body, char const* const* recipients) {
  try {
    return Queue(message, subject, body, recipients);
  } catch (std::exception const&) {
    return NIVO_FAILURE(kErrNoMemory, "notification not queued: out of memory");
  }
}

}  // namespace

int QueueNamedMessage(char const* message, char const* subject,
                      char const* body) {
  Result<int64_t> id = QueueGuarded(message, subject, body, nullptr);
  if (id.ok()) {
    ClearLastError();
    return 0;
  }
  syslog(LOG_WARNING, "mail queue: notification not queued: %s",
         id.status().message().c_str());
  // As for the test mail, the reason goes to the caller's error file when
  // there is one.
  std::string const error_file =
      "/tmp/nivosmtp_errmsg." + std::to_string(static_cast<long>(getpid()));
  if (NLIBCFileExist(error_file.c_str()) == 1) {
    (void)NLIBCFileSetKeyValue(
        error_file.c_str(), "smtp_err_msg",
        ("message not queued: " + id.status().message()).c_str(), nullptr);
  }
  // The caller gets one code whatever went wrong, while the message, file and line stay those of
  // the original failure.
  Status::Failure(kErrMailNotSent, id.status().message(), id.status().file(),
                  id.status().line())
      .SetAsLastError();
  return -1;
}

}  // namespace nivo::syslib::mailqueue

extern "C" long long NIVOMailQueueMessage(char const* message,
                                          char const* subject, char const* body,
                                          char const* const* recipients) {
  using nivo::syslib::mailqueue::QueueGuarded;
  // Unlike QueueNamedMessage, a failure here keeps its own code in the last error, so a null
  // argument shows as kErrInvalidArgument.
  auto id = QueueGuarded(message, subject, body, recipients);
  if (!id.ok()) {
    syslog(LOG_WARNING, "mail queue: notification not queued: %s",
           id.status().message().c_str());
    id.status().SetAsLastError();
    return -1;
  }
  return id.value();
}

extern "C" long long NIVOMailQueueEvent(char const* event, char const* severity,
                                        char const* title, char const* body,
                                        char const* const* fields,
                                        char const* const* to) {
  namespace mq = nivo::syslib::mailqueue;
  // The lambda gives conversion, queueing and a caught exception one Result, so a single branch
  // below logs and reports them all. Null pointers are passed on unchecked for EventFromC to
  // judge.
  auto queue = [&]() -> nivo::syslib::Result<std::vector<int64_t>> {
    try {
      mq::CEvent in;
      in.event = event;
      in.severity = severity;
      in.title = title;
      in.body = body;
      in.fields = fields;
      in.to = to;
      auto converted = mq::EventFromC(in);
      if (!converted.ok()) return converted.status();
      return mq::EnqueueEvents({std::move(converted.value())}, false);
    } catch (std::exception const&) {
      return NIVO_FAILURE(nivo::syslib::kErrNoMemory,
                          "notification not queued: out of memory");
    }
  };
  auto ids = queue();
  if (!ids.ok()) {
    syslog(LOG_WARNING, "mail queue: notification not queued: %s",
           ids.status().message().c_str());
    ids.status().SetAsLastError();
    return -1;
  }
  nivo::syslib::ClearLastError();
  // front() needs a non-empty vector, so this relies on a successful EnqueueEvents returning at
  // least one id for the single event passed.
  return ids.value().front();
}
