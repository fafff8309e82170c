// The service's C interface (nivo/notify.h): each function translates
// between C and the service's C++ calls here, and nowhere else.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/queue_counts.h"
#include "api/queue_json.h"
#include "api/queue_text.h"
#include "error_codes.h"
#include "last_error.h"
#include "nivo/notify.h"
#include "queue/event_from_c.h"
#include "queue/queue_repair.h"
#include "queue/queue_settings.h"
#include "queue/queue_store.h"
#include "queue/submissions.h"
#include "queue/submitter.h"
#include "worker/queue_worker.h"

namespace {

namespace mq = nivo::syslib::mailqueue;
using nivo::syslib::Status;

// Kept per thread, so one thread's failure does not replace the reason another thread is about to
// read. NIVONotifyLastReason hands out a pointer into this string.
thread_local std::string last_reason;

// Records `status` as the thread's last error and reason.
void Fail(Status const& status) {
  status.SetAsLastError();
  last_reason = status.message();
}

void Succeed() {
  nivo::syslib::ClearLastError();
  last_reason.clear();
}

// A copy including the terminating zero, made with malloc because NIVONotifyFree releases it with
// free. Null when there is no memory; the caller has to record that failure.
char* Copy(std::string const& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

Status OutOfMemory() {
  return NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory");
}

// Runs `body`, turning an exception (only std::bad_alloc is expected) into
// a failure, so that none crosses the C boundary.
template <typename Body>
auto Guarded(Body body, decltype(body()) failed) -> decltype(body()) {
  try {
    // The body records its own success or failure. `failed` is returned only when an exception cut
    // it short, and it must convert to the body's return type.
    return body();
  } catch (std::exception const&) {
    Fail(OutOfMemory());
    return failed;
  }
}

// The text of `result` for the caller (malloc'ed), or null with the
// failure recorded.
char* TextAnswer(nivo::syslib::Result<std::string> const& result) {
  // Exactly one of Fail and Succeed runs on each path, so the last reason matches the pointer
  // returned.
  if (!result.ok()) {
    Fail(result.status());
    return nullptr;
  }
  char* out = Copy(result.value());
  if (out == nullptr) {
    Fail(OutOfMemory());
    return nullptr;
  }
  Succeed();
  return out;
}

// Name, subject and body must not be null, since each is assigned to a string; NIVONotifyEnqueue
// checks this first. Null recipients leave the optional empty, which is distinct from a list with
// no entries.
mq::NewNotification FromC(NIVO_NOTIFICATION const& in) {
  mq::NewNotification out;
  out.name = in.name;
  out.subject = in.subject;
  out.body = in.body;
  if (in.recipients != nullptr) {
    // Made before the loop, so an array holding only the closing null still gives a present, empty
    // list.
    out.recipients.emplace();
    // Past the service's own cap, so that it refuses rather than truncates.
    for (char const* const* p = in.recipients; *p != nullptr; ++p) {
      out.recipients->emplace_back(*p);
      // Stops once the list is one entry over the cap, however long the C array is.
      if (out.recipients->size() > NIVO_NOTIFY_MAX_RECIPIENTS) break;
    }
  }
  if (in.reply_to != nullptr) out.reply_to = in.reply_to;
  return out;
}

}  // namespace

extern "C" {

// Returns 0 with one id per notification in `ids`, or -1 with the reason recorded. The whole batch
// is checked and converted before EnqueueAll is called, so one incomplete notification means none
// of them is handed over.
int NIVONotifyEnqueue(NIVO_NOTIFICATION const* notifications, int count,
                      long long* ids) {
  return Guarded(
      [&] {
        // A count below 1 is refused here, so the loops below have at least one element to work
        // on.
        if (notifications == nullptr || count < 1 || ids == nullptr) {
          Fail(NIVO_FAILURE(nivo::syslib::kErrInvalidArgument,
                            "nothing to queue"));
          return -1;
        }
        std::vector<mq::NewNotification> batch;
        for (int i = 0; i < count; ++i) {
          NIVO_NOTIFICATION const& n = notifications[i];
          if (n.name == nullptr || n.subject == nullptr || n.body == nullptr) {
            Fail(NIVO_FAILURE(
                nivo::syslib::kErrInvalidArgument,
                "a notification needs a name, a subject and a body"));
            return -1;
          }
          batch.push_back(FromC(n));
        }
        auto queued = mq::EnqueueAll(batch);
        if (!queued.ok()) {
          Fail(queued.status());
          return -1;
        }
        // Relies on the ids coming back in the order of the batch, one for each notification.
        // `ids` is written only after success, so on failure the caller's array is as it was.
        for (int i = 0; i < count; ++i) ids[i] = queued.value()[i];
        Succeed();
        return 0;
      },
      -1);
}

// Follows the same path as NIVONotifyEnqueue, but each event goes through EventFromC, which may
// refuse it. `ids` needs room for `count` entries.
int NIVONotifyEnqueueEvents(NIVO_EVENT const* events, int count, int copies,
                            long long* ids) {
  return Guarded(
      [&] {
        if (events == nullptr || count < 1 || ids == nullptr) {
          Fail(NIVO_FAILURE(nivo::syslib::kErrInvalidArgument,
                            "nothing to queue"));
          return -1;
        }
        std::vector<mq::NewEvent> batch;
        batch.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
          NIVO_EVENT const& e = events[i];
          // Carries the C struct's members over one by one; a member added to NIVO_EVENT reaches
          // the service only if it is also assigned here.
          mq::CEvent in;
          in.event = e.event;
          in.severity = e.severity;
          in.title = e.title;
          in.body = e.body;
          in.fields = e.fields;
          in.to = e.to;
          in.reply_to = e.reply_to;
          in.name = e.name;
          in.original = e.original;
          // A refused event ends the call with EventFromC's own reason, before any event of the
          // batch is passed to EnqueueEvents.
          auto converted = mq::EventFromC(in);
          if (!converted.ok()) {
            Fail(converted.status());
            return -1;
          }
          batch.push_back(std::move(converted.value()));
        }
        // `copies` is a C flag, so any value other than 0 counts as true. The batch is moved and
        // must not be read afterwards.
        auto queued = mq::EnqueueEvents(std::move(batch), copies != 0);
        if (!queued.ok()) {
          Fail(queued.status());
          return -1;
        }
        for (int i = 0; i < count; ++i) ids[i] = queued.value()[i];
        Succeed();
        return 0;
      },
      -1);
}

// Three answers: 1 for enabled, 0 for disabled and -1 when the setting could not be told. A caller
// that tests only for non-zero would take a failure for enabled.
int NIVONotifyMailEnabled(void) {
  return Guarded(
      [] {
        auto enabled = mq::MailEnabled();
        if (!enabled.ok()) {
          Fail(enabled.status());
          return -1;
        }
        Succeed();
        return enabled.value() ? 1 : 0;
      },
      -1);
}

// Returns 0 for an acceptable address and -1 otherwise, with the problem itself as the recorded
// reason.
int NIVONotifyCheckAddress(char const* address) {
  return Guarded(
      [&] {
        // AddressProblem answers with a description, and an empty one means no problem. Null is
        // handled first so that it never reaches that call.
        std::string const problem =
            address == nullptr ? "no address" : mq::AddressProblem(address);
        if (!problem.empty()) {
          Fail(NIVO_FAILURE(nivo::syslib::kErrValueRefused, problem));
          return -1;
        }
        Succeed();
        return 0;
      },
      -1);
}

// The text belongs to the caller, who releases it with NIVONotifyFree; null means failure. The
// limit is checked in QueueListJson, not here.
char* NIVONotifyList(int limit) {
  return Guarded([&] { return TextAnswer(nivo::notify::QueueListJson(limit)); },
                 nullptr);
}

char* NIVONotifyListFiltered(int limit, char const* status,
                             char const* severity, char const* event) {
  return Guarded(
      [&] {
        // A null argument leaves its member of the filter at the default, so with all three null
        // this asks for the same list as NIVONotifyList.
        mq::QueueFilter filter;
        if (status != nullptr) filter.status = status;
        if (severity != nullptr) filter.severity = severity;
        if (event != nullptr) filter.event = event;
        return TextAnswer(nivo::notify::QueueListJson(limit, filter));
      },
      nullptr);
}

char* NIVONotifyListText(int limit) {
  return Guarded([&] { return TextAnswer(nivo::notify::QueueListText(limit)); },
                 nullptr);
}

char* NIVONotifyCounts(void) {
  return Guarded([] { return TextAnswer(nivo::notify::QueueCountsJson()); },
                 nullptr);
}

// Returns RetryQueued's number, or -1 on failure. The lambda names its return type because its two
// returns, an int and the service's value, could otherwise deduce different types.
long long NIVONotifyRetry(long long id) {
  return Guarded(
      [&]() -> long long {
        // An id of 0 becomes "no id given", while 7 becomes the id 7.
        auto retried = mq::RetryQueued(id == 0 ? std::nullopt
                                               : std::optional<int64_t>(id));
        if (!retried.ok()) {
          Fail(retried.status());
          return -1;
        }
        Succeed();
        return retried.value();
      },
      -1LL);
}

// Unlike in NIVONotifyRetry, 0 has no special meaning here and is passed on as an id.
int NIVONotifyRemove(long long id) {
  return Guarded(
      [&] {
        Status removed = mq::RemoveQueued(id);
        if (!removed.ok()) {
          Fail(removed);
          return -1;
        }
        Succeed();
        return 0;
      },
      -1);
}

// Returns 0 once StartDeliveryWorker reports success, else -1 with its reason recorded.
int NIVONotifyStart(void) {
  return Guarded(
      [] {
        Status started = mq::StartDeliveryWorker();
        if (!started.ok()) {
          Fail(started);
          return -1;
        }
        Succeed();
        return 0;
      },
      -1);
}

// Has no result to report through, so it neither sets nor clears the thread's last reason, and an
// exception ends here instead of crossing into C.
void NIVONotifyStop(void) {
  try {
    mq::StopDeliveryWorker();
  } catch (std::exception const&) {
    // Stopping allocates nothing that can fail; nothing is left to undo.
  }
}

// Never null; the string is empty after a success. The pointer holds only until this thread's next
// call that records an outcome, so a caller that needs the reason longer copies it.
char const* NIVONotifyLastReason(void) { return last_reason.c_str(); }

// For the texts returned by the list and counts functions; null is accepted, as free does nothing
// with it.
void NIVONotifyFree(char* text) { std::free(text); }

// The 0 is there only because Guarded needs a value to return, and it is dropped. A normal run
// leaves the last reason as it was.
void NIVONotifyMarkSubmitter(void) {
  Guarded(
      [] {
        mq::MarkProcessAsSubmitter();
        return 0;
      },
      0);
}

int NIVONotifyPrepareQueue(void) {
  return Guarded(
      [] {
        // The callback does nothing, so the status tells only whether WithQueue could provide the
        // queue database.
        Status opened = mq::WithQueue([](mq::Database&) { return Status(); });
        if (!opened.ok()) {
          Fail(opened);
          return -1;
        }
        Succeed();
        return 0;
      },
      -1);
}

// Returns the number of ids written to `ids`, which can differ from call to call, or -1 on
// failure.
int NIVONotifySubmitBatch(char const* bytes, size_t size, long long* ids,
                          int room) {
  return Guarded(
      [&] {
        // The room is checked before WriteSubmission runs, so an array that is too small is
        // refused while nothing has been written yet.
        if (bytes == nullptr || ids == nullptr ||
            room < NIVO_NOTIFY_MAX_RECIPIENTS) {
          Fail(NIVO_FAILURE(nivo::syslib::kErrInvalidArgument,
                            "nothing to queue"));
          return -1;
        }
        auto written = mq::WriteSubmission(std::string_view(bytes, size));
        if (!written.ok()) {
          Fail(written.status());
          return -1;
        }
        for (std::size_t i = 0; i < written.value().size(); ++i)
          ids[i] = written.value()[i];
        Succeed();
        return static_cast<int>(written.value().size());
      },
      -1);
}

}  // extern "C"
