/*
 * Hands batches over through the submissions table. WriteSubmission, in the caller's process,
 * decodes and checks a batch, reserves a run of notification ids and stores the raw bytes with the
 * caller's user. TakeSubmissions, on the worker's connection, later reads the rows in id order,
 * decodes the same bytes again and passes the events to EnqueueEvents under the reserved ids. A
 * row goes once its batch is queued or refused for good; an error that may pass leaves it in place
 * and ends the round, so later batches do not overtake it.
 */
#include "queue/submissions.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "error_codes.h"
#include "nivo/mail.h"
#include "queue/drop_batch.h"
#include "queue/event_enqueue.h"
#include "queue/event_from_c.h"
#include "queue/queue_db.h"
#include "queue/submitter.h"
#include "state_root.h"

namespace nivo::syslib::mailqueue {
namespace {

// Limits one call of TakeSubmissions: with 120 batches waiting, three calls take 50, 50 and 20.
constexpr int kBatchesPerRound = 50;

bool IsLocalName(std::string const& recipient) {
  return recipient.find('@') == std::string::npos;
}

// The batch's events as the queue takes them; local names among explicit
// recipients are left out (`local` says there were some).
Result<std::vector<NewEvent>> EventsOf(DroppedBatch const& batch,
                                       std::vector<bool>* local) {
  std::vector<NewEvent> out;
  // One flag per event, at the event's own index, so Take can match flags to events by position.
  local->assign(batch.events.size(), false);
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    DroppedEvent const& e = batch.events[i];
    std::vector<std::string> to;
    std::vector<char const*> to_list, field_list;
    if (e.to) {
      for (std::string const& recipient : *e.to) {
        if (IsLocalName(recipient)) {
          (*local)[i] = true;
        } else {
          to.push_back(recipient);
        }
      }
      // The pointers are collected only after `to` is complete, since a growing vector moves its
      // strings and would leave earlier pointers dangling.
      for (std::string const& address : to) to_list.push_back(address.c_str());
      to_list.push_back(nullptr);
    }
    for (std::string const& field : e.fields)
      field_list.push_back(field.c_str());
    field_list.push_back(nullptr);
    // Takes the optional by reference: the pointer must lead into the batch's own string, not into
    // a copy that ends with the call. An absent text becomes null, which stays distinct from an
    // empty one.
    auto c_str = [](std::optional<std::string> const& text) {
      return text ? text->c_str() : nullptr;
    };
    CEvent in;
    in.event = c_str(e.event);
    in.severity = c_str(e.severity);
    in.title = c_str(e.title);
    in.body = c_str(e.body);
    in.fields = field_list.data();
    // Only local names: by the rules, as nivo-sendmail queues "root".
    in.to = e.to && !to.empty() ? to_list.data() : nullptr;
    in.reply_to = c_str(e.reply_to);
    in.name = c_str(e.name);
    in.original = c_str(e.original);
    Result<NewEvent> converted = EventFromC(in);
    if (!converted.ok()) return converted.status();
    out.push_back(std::move(converted.value()));
  }
  return out;
}

// The caller must never own a file of the queue: one it created could be
// made readable to anyone.
Status FilesReady(std::string const& path) {
  for (char const* suffix : {"", "-wal", "-shm"}) {
    std::string const file = path + suffix;
    // With lstat a symbolic link is judged as itself and fails the regular-file test. The mode
    // test rejects a file that grants others anything: 0660 passes, 0664 does not.
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid == getuid() || (st.st_mode & S_IRWXO) != 0)
      return NIVO_FAILURE(kErrQueue,
                          "the notification queue is not ready (" + file +
                              " is missing or not the service's); it is "
                              "made when the package is installed");
  }
  return Status();
}

// The next `count` ids of notifications, taken for a batch: later items
// get higher ids (AUTOINCREMENT counts from the largest ever taken).
Result<int64_t> TakeIds(Database& db, int64_t count) {
  // The highest id may be known from the sequence, the stored notifications or the batches still
  // waiting, so the largest of the three counts. With 41 as the largest and a count of 3, the
  // batch gets 42 to 44, the sequence is set to 44 and the next ordinary insert gets 45.
  Result<Statement> select = db.Prepare(
      "SELECT max(coalesce((SELECT seq FROM sqlite_sequence"
      " WHERE name = 'notifications'), 0),"
      " coalesce((SELECT max(id) FROM notifications), 0),"
      " coalesce((SELECT max(first_id + count - 1) FROM submissions), 0))");
  if (!select.ok()) return select.status();
  if (!select.value().Step()) return select.value().status();
  int64_t const first = select.value().Int(0) + 1;
  Result<Statement> update = db.Prepare(
      "UPDATE sqlite_sequence SET seq = ? WHERE name = 'notifications'");
  if (!update.ok()) return update.status();
  if (Status run = update.value().Bind(1, first + count - 1).Run(); !run.ok())
    return run;
  // SQLite adds a table's row to sqlite_sequence at its first insert, so the update changes
  // nothing while no notification was ever stored; the row is then made here.
  if (sqlite3_changes(db.handle()) == 0) {
    Result<Statement> insert = db.Prepare(
        "INSERT INTO sqlite_sequence(name, seq) VALUES('notifications', ?)");
    if (!insert.ok()) return insert.status();
    if (Status run = insert.value().Bind(1, first + count - 1).Run(); !run.ok())
      return run;
  }
  return first;
}

// The stored recipients, for a batch that named a local name beside
// addresses; nullopt when the settings cannot be read.
std::optional<std::vector<std::string>> StoredRecipients() {
  _tag_NIVO_MAIL_ record{};
  bool const read = NIVOMailGet(&record) >= 0;
  std::vector<std::string> out;
  if (read) {
    for (char const* address : {record.mail1, record.mail2}) {
      // Either slot may be unset or empty. With both so, the result is an empty list, which adds
      // nobody, whereas nullopt makes Take stop and keep the batch.
      if (address != nullptr && *address != '\0') out.emplace_back(address);
    }
  }
  NIVOMailFree(&record);
  if (!read) return std::nullopt;
  return out;
}

// A row of submissions, filled by position in TakeSubmissions, so the members must keep the order
// of the selected columns. `id` is the key of the row itself, for Remove; `first_id` is the first
// reserved notification id, for AlreadyQueued.
struct Waiting {
  int64_t id = 0, first_id = 0, count = 0, uid = 0;
  std::string user, batch;
};

Status Remove(Database& db, int64_t id) {
  Result<Statement> remove = db.Prepare("DELETE FROM submissions WHERE id = ?");
  if (!remove.ok()) return remove.status();
  return remove.value().Bind(1, id).Run();
}

// A lookup that fails reads as not queued; the enqueue's own error then decides what becomes of
// the batch.
bool AlreadyQueued(Database& db, int64_t id) {
  Result<Statement> select =
      db.Prepare("SELECT 1 FROM notifications WHERE id = ?");
  return select.ok() && select.value().Bind(1, id).Step();
}

// Queues one batch; Status() also when it is refused for good (logged).
Status Take(Database& db, Waiting const& w) {
  std::string why;
  std::optional<DroppedBatch> batch = DecodeDropBatch(w.batch, &why);
  std::vector<bool> local;
  // A batch that does not decode becomes a refused value and so shares the path below that logs
  // and removes it. `local` stays empty then, but is read only when there are events.
  Result<std::vector<NewEvent>> events =
      batch
          ? EventsOf(*batch, &local)
          : Result<std::vector<NewEvent>>(NIVO_FAILURE(kErrValueRefused, why));
  if (events.ok()) {
    for (std::size_t i = 0; i < events.value().size(); ++i) {
      NewEvent& e = events.value()[i];
      // The submitter comes from the row, since the process running this is not the one that
      // handed the batch in.
      e.submitter = Submitter{w.uid, w.user};
      e.first_id = w.first_id + static_cast<int64_t>(i);
      // An event that named only local names has no recipient list here and goes by the rules;
      // only a mix of local names and addresses gets the stored recipients added.
      if (local[i] && e.to) {
        std::optional<std::vector<std::string>> stored = StoredRecipients();
        // Returning before anything is queued keeps the row, so the whole batch is tried again in
        // a later round.
        if (!stored)
          return NIVO_FAILURE(kErrQueue,
                              "cannot read the stored recipients from the "
                              "mail settings");
        for (std::string const& address : *stored) {
          // Addresses already listed are not added twice: A and root, with A and B stored, end as
          // A and B.
          if (std::find(e.to->begin(), e.to->end(), address) == e.to->end())
            e.to->push_back(address);
        }
      }
    }
    Result<std::vector<int64_t>> queued =
        EnqueueEvents(std::move(events.value()), batch->copies);
    // The enqueue can fail because an earlier round queued the batch but did not get to remove its
    // row. The first reserved id is then found among the notifications, and only the removal is
    // left to do.
    if (queued.ok() || AlreadyQueued(db, w.first_id)) return Remove(db, w.id);
    events = queued.status();
  }
  int const code = events.status().code();
  // Only these two codes keep the row for another try. Any other error returned here would stop
  // each later round at the same row, because rows are taken in id order and the first failure
  // ends the round.
  if (code == kErrNoSpace || code == kErrQueue) return events.status();
  syslog(LOG_MAIL | LOG_WARNING, "mail queue: id=%lld user=%s not queued: %s",
         static_cast<long long>(w.first_id), w.user.c_str(),
         events.status().message().c_str());
  return Remove(db, w.id);
}

}  // namespace

Result<std::vector<int64_t>> WriteSubmission(std::string_view bytes) {
  std::string why;
  std::optional<DroppedBatch> batch = DecodeDropBatch(bytes, &why);
  if (!batch) return NIVO_FAILURE(kErrValueRefused, why);
  std::vector<bool> local;
  Result<std::vector<NewEvent>> events = EventsOf(*batch, &local);
  if (!events.ok()) return events.status();
  // The converted events serve only for the checks and are used up by them; what gets stored is
  // `bytes`.
  if (Status checked = CheckEvents(std::move(events.value())); !checked.ok())
    return checked;

  Result<std::string> path = ResolveDevicePath(kQueueDatabase);
  if (!path.ok()) return path.status();
  // This has to come before the database is opened, so that a missing file ends the call instead
  // of being created under the caller's user. Root skips the check.
  if (geteuid() != 0) {
    if (Status ready = FilesReady(path.value()); !ready.ok()) return ready;
  }
  Result<std::unique_ptr<Database>> db = Database::Open();
  if (!db.ok()) return db.status();
  Submitter const user = CallingUser();
  int64_t const count = static_cast<int64_t>(batch->events.size());
  // Reserving the ids and storing the batch share one transaction, so ids are returned only for a
  // batch that was committed with them.
  Transaction transaction(db.value().get());
  if (Status begun = transaction.Begin(); !begun.ok()) return begun;
  Result<int64_t> first = TakeIds(*db.value(), count);
  if (!first.ok()) return first.status();
  Result<Statement> insert = db.value()->Prepare(
      "INSERT INTO submissions(first_id, count, uid, user, at, batch)"
      " VALUES(?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return insert.status();
  insert.value()
      .Bind(1, first.value())
      .Bind(2, count)
      .Bind(3, user.uid)
      .Bind(4, user.name)
      .Bind(5, static_cast<int64_t>(std::time(nullptr)))
      .BindBlob(6, std::string(bytes));
  if (Status run = insert.value().Run(); !run.ok()) return run;
  if (Status committed = transaction.Commit(); !committed.ok())
    return committed;
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < count; ++i) ids.push_back(first.value() + i);
  return ids;
}

Status TakeSubmissions(Database& db) {
  Result<Statement> select = db.Prepare(
      "SELECT id, first_id, count, uid, user, batch FROM submissions"
      " ORDER BY id LIMIT ?");
  if (!select.ok()) return select.status();
  select.value().Bind(1, static_cast<int64_t>(kBatchesPerRound));
  // The rows are copied out before any is taken, because Take deletes from the table this
  // statement reads.
  std::vector<Waiting> waiting;
  while (select.value().Step()) {
    Statement& s = select.value();
    waiting.push_back(
        Waiting{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Text(4), s.Text(5)});
  }
  // Step returns false at the end of the rows and on an error alike; only the status tells them
  // apart.
  if (!select.value().status().ok()) return select.value().status();
  for (Waiting const& w : waiting) {
    if (Status taken = Take(db, w); !taken.ok()) return taken;
  }
  return Status();
}

}  // namespace nivo::syslib::mailqueue
