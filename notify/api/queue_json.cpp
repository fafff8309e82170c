/*
 * Answers the queue's list as JSON text and keeps the last answer of each thread for repeated
 * requests. QueueListJson checks the limit, waits for pending test mail records and returns an
 * empty list if there is no database. Otherwise it compares the database's version, the limit and
 * the filter with those of the kept answer, and reads the rows only when one of them differs.
 * ListJson turns the view into text through JsonText, with WriteItem for each entry, and relies on
 * keys being written in sorted order.
 */
#include "api/queue_json.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "api/json_text.h"
#include "error_codes.h"
#include "queue/kept_queue.h"
#include "queue/queue_db.h"
#include "queue/queue_store.h"
#include "queue/test_mail_recorder.h"
#include "state_root.h"

namespace nivo::notify {
namespace {

namespace mq = syslib::mailqueue;

// Keys in JsonCpp's order (sorted), so that the text is what its writer
// made of the same values (json_text.h).
void WriteItem(mq::QueueItem const& item, JsonText* out) {
  // A new member must go in at its sorted place, not at the end.
  out->BeginObject();
  out->Key("attempts").Int(item.attempts);
  out->Key("event").String(item.event);
  out->Key("fallback_reason").OptionalString(item.fallback_reason);
  out->Key("group").OptionalString(item.group);
  out->Key("hold").OptionalString(item.hold);
  out->Key("id").Int(item.id);
  out->Key("kind").String(item.kind);
  out->Key("last_reply").String(item.last_reply);
  out->Key("message_id").String(item.message_id);
  out->Key("name").String(item.name);
  out->Key("next_attempt").OptionalInt(item.next_attempt);
  out->Key("notification_id").Int(item.notification_id);
  out->Key("queued_at").Int(item.queued_at);
  // Written even when nobody was refused, as []; a reader can rely on an array here, and likewise
  // for `to` and `waiting`.
  out->Key("refused").BeginArray();
  for (auto const& refusal : item.refused) {
    out->BeginObject();
    out->Key("address").String(refusal.address);
    out->Key("reply").String(refusal.reply);
    out->EndObject();
  }
  out->EndArray();
  out->Key("repeats").Int(item.repeats);
  out->Key("rule").OptionalString(item.rule);
  out->Key("severity").String(item.severity);
  out->Key("status").String(item.status);
  out->Key("stored_recipients").Bool(item.stored_recipients);
  out->Key("subject").String(item.subject);
  out->Key("submitted_by");  // null: the service queued it
  // Both halves are required; with only a uid or only a name the member is null. Either branch
  // writes exactly one value, which the key above needs.
  if (item.submitted_uid && item.submitted_by) {
    out->BeginObject();
    out->Key("name").String(*item.submitted_by);
    out->Key("uid").Int(*item.submitted_uid);
    out->EndObject();
  } else {
    out->Null();
  }
  out->Key("target").OptionalString(item.target);
  out->Key("to").BeginArray();
  for (auto const& address : item.to) out->String(address);
  out->EndArray();
  out->Key("waiting").BeginArray();
  for (auto const& address : item.waiting) out->String(address);
  out->EndArray();
  out->EndObject();
}

// A default-constructed view is valid input: its empty lists become [] and its missing values
// null, so the empty answer has the same members as a full one.
std::string ListJson(mq::QueueView const& view) {
  JsonText out;
  out.BeginObject();
  out.Key("delivery").BeginObject();
  // A key that is a prefix of another sorts first, so `failing` comes before `failing_since`.
  out.Key("failing").BeginArray();
  for (auto const& failing : view.health.failing) {
    out.BeginObject();
    out.Key("destination").String(failing.destination);
    out.Key("last_failure").String(failing.last_failure);
    out.Key("since").Int(failing.since);
    out.EndObject();
  }
  out.EndArray();
  out.Key("failing_since").OptionalInt(view.health.failing_since);
  out.Key("last_failure").String(view.health.last_failure);
  out.Key("repaired");
  if (view.repaired) {
    out.BeginObject();
    out.Key("at").Int(view.repaired->at);
    out.Key("recovered").Int(view.repaired->recovered);
    out.Key("set_aside").String(view.repaired->set_aside);
    out.EndObject();
  } else {
    out.Null();
  }
  out.EndObject();
  out.Key("items").BeginArray();
  for (auto const& item : view.items) WriteItem(item, &out);
  out.EndArray();
  out.EndObject();
  return out.Take();
}

// The last answer of this thread, kept until the database changes: the
// list is asked for far more often than the queue changes (the page polls
// it), and nothing in it depends on anything but the database's rows.
struct LastList {
  // A connection of 0 is treated as "nothing kept", whatever the other members hold.
  mq::QueueVersion version;
  int limit = 0;
  mq::QueueFilter filter;
  std::string text;
};

// Must compare each filter member that affects the rows; one left out would let a list made for
// another filter be returned.
bool SameFilter(mq::QueueFilter const& a, mq::QueueFilter const& b) {
  return a.status == b.status && a.severity == b.severity && a.event == b.event;
}

}  // namespace

// False only when lstat reports that the path does not exist. If the path cannot be resolved, or
// lstat fails otherwise, say for lack of permission, the answer is true, so callers go on to the
// database and can report the real error. As lstat does not follow links, a dangling symbolic link
// also counts as existing.
bool QueueDatabaseMayExist() {
  auto path = syslib::ResolveDevicePath(mq::kQueueDatabase);
  struct stat st {};
  return !path.ok() || lstat(path.value().c_str(), &st) == 0 || errno != ENOENT;
}

syslib::Result<std::string> QueueListJson(int limit) {
  return QueueListJson(limit, mq::QueueFilter());
}

syslib::Result<std::string> QueueListJson(int limit,
                                          mq::QueueFilter const& filter) {
  // 1 and 1000 are accepted, 0 and 1001 refused, before any waiting or file access.
  if (limit < 1 || limit > 1000)
    return NIVO_FAILURE(syslib::kErrInvalidArgument,
                        "limit must be an integer from 1 to 1000");
  // A test mail answered before this call is in the list.
  mq::WaitForTestMailRecords();
  // A listing creates nothing: without a queue database nothing is queued,
  // and `nivo-webapi queue` leaves no database behind.
  if (!QueueDatabaseMayExist()) return ListJson(mq::QueueView());
  // One answer per thread, so no lock is needed. A request with another limit or filter replaces
  // it, and two alternating requests on one thread therefore read the rows each time.
  thread_local LastList last;
  std::string text;
  syslib::Status read =
      mq::WithKeptQueue([&](mq::Database& db, mq::QueueVersion const& version) {
        if (last.version.connection != 0 && last.version == version &&
            last.limit == limit && SameFilter(last.filter, filter)) {
          text = last.text;
          return syslib::Status();
        }
        // Cleared before the read, so if reading or writing the text fails, no later call can
        // match a half-replaced answer.
        last.version = mq::QueueVersion();
        mq::QueueView view;
        syslib::Status status = mq::ReadQueueViewIn(db, limit, filter, &view);
        if (!status.ok()) return status;
        text = ListJson(view);
        // Stored under the version handed in with the database, and only once the text is
        // complete.
        last = LastList{version, limit, filter, text};
        return syslib::Status();
      });
  // On failure `text` is still empty, so the status is returned in its place.
  if (!read.ok()) return read;
  return text;
}

}  // namespace nivo::notify
