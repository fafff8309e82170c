/*
 * Checks notifications and queues them, and lists, retries and removes the rows they became. New
 * ones pass through `EnqueueChecked`, which finishes the checks and the routing before anything is
 * written and wakes the delivery worker last. The listing, retry and removal functions run their
 * SQL in callbacks given to `WithQueue` and hand results out through captured variables;
 * `ReadQueueViewIn` instead works on a connection its caller holds. Retrying one row and removing
 * one each read the status and write within a single transaction, because the status decides
 * whether the change is allowed.
 */
#include "queue/queue_store.h"

#include <syslog.h>

#include <ctime>

#include "error_codes.h"
#include "queue/delivery_health.h"
#include "queue/failing_destinations.h"
#include "queue/item_enqueue.h"
#include "queue/list_query.h"
#include "queue/queue_db.h"
#include "queue/queue_repair.h"
#include "queue/queue_settings.h"
#include "queue/status.h"
#include "queue/test_mail_record.h"
#include "rules/route.h"
#include "rules/rule_book.h"
#include "utf8.h"
#include "worker/queue_worker.h"

namespace nivo::syslib::mailqueue {

namespace {

// These limits count bytes, not characters. The refusal texts below spell the numbers out, so a
// changed limit needs its text changed too.
constexpr std::size_t kMaxSubject = 900;
constexpr std::size_t kMaxBody = 4 << 20;
constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxOriginal = 8 << 20;

Status Refused(std::string const& text) {
  return NIVO_FAILURE(kErrValueRefused, text);
}

// Stops at the first problem. A bad name gives kErrInvalidArgument, while bad content gives
// kErrValueRefused through `Refused`.
Status Check(NewNotification const& n) {
  if (!MessageNameOk(n.name))
    return NIVO_FAILURE(kErrInvalidArgument,
                        "the message name must be 1 to 64 letters, digits, "
                        "'.', '_' or '-'");
  if (auto problem = SubjectProblem(n.subject); !problem.empty())
    return Refused("the subject " + problem);
  if (!IsUtf8(n.body)) return Refused("the body is not UTF-8 text");
  if (n.body.find('\0') != std::string::npos)
    return Refused("the body holds a NUL byte");
  if (n.body.size() > kMaxBody) return Refused("the body is longer than 4 MiB");
  // No list at all is accepted and leaves the choice of recipients to later steps; a list that is
  // present but empty is refused.
  if (n.recipients) {
    if (n.recipients->empty()) return Refused("no recipient given");
    if (n.recipients->size() > kMaxRecipients)
      return Refused("more than 100 recipients");
    for (auto const& address : *n.recipients) {
      if (auto problem = AddressProblem(address); !problem.empty())
        return Refused("the recipient address " + problem);
    }
  }
  if (n.reply_to) {
    if (auto problem = AddressProblem(*n.reply_to); !problem.empty())
      return Refused("the original sender address " + problem);
  }
  if (n.original) {
    // A message of nothing but blanks and line breaks counts as empty. Unlike the body, the
    // original is not checked for UTF-8, since a local message may come in another encoding.
    if (n.original->find_first_not_of(" \t\r\n") == std::string::npos)
      return Refused("the message is empty");
    if (n.original->find('\0') != std::string::npos)
      return Refused("the message holds a NUL byte");
    if (n.original->size() > kMaxOriginal)
      return Refused("the message is longer than 8 MiB");
  }
  return Status();
}

// The address list in `column`, or none for NULL.
std::vector<std::string> Addresses(Statement const& row, int column) {
  return row.IsNull(column) ? std::vector<std::string>()
                            : SplitAddresses(row.Text(column));
}

// An unknown status word parses to nullopt, which equals none of these, so such a row does not
// count as waiting.
bool Waits(std::string const& status) {
  std::optional<QueueStatus> const known = ParseStatusWord(status);
  return known == QueueStatus::kQueued || known == QueueStatus::kSending ||
         known == QueueStatus::kRetrying || known == QueueStatus::kHeld;
}

}  // namespace

bool MessageNameOk(std::string const& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The ranges are plain ASCII, so the locale has no say and a byte of a non-ASCII letter is
    // refused.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SubjectProblem(std::string_view text) {
  if (text.empty()) return "is empty";
  // The bytes must be unsigned: as signed values, those of "é" would be negative and fall under
  // the control character test. Line breaks and NUL come first so that they get their own wording.
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') return "holds a line break";
    if (c == 0) return "holds a NUL byte";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  if (!IsUtf8(text)) return "is not UTF-8 text";
  if (text.size() > kMaxSubject) return "is longer than 900 bytes";
  return "";
}

std::string AddressProblem(std::string_view address) {
  if (address.empty()) return "is empty";
  for (unsigned char c : address) {
    if (c == '\r' || c == '\n') return "holds a line break";
    if (c == 0) return "holds a NUL byte";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
    if (c == ' ' || c == '<' || c == '>' || c == ',' || c == '"' || c == '(' ||
        c == ')' || c == ';' || c == '\\')
      return "holds a space or a character not allowed in an address";
    // 0x7F was caught above as a control character, so this is reached by bytes from 0x80 on.
    if (c > 0x7E) return "is not plain ASCII";
  }
  // The last '@' must also be the first, which allows exactly one: "a@b@c" has them at 3 and 1 and
  // is refused. Both sides must be non-empty, but the domain needs no dot, so "root@localhost"
  // passes.
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size() ||
      address.find('@') != at)
    return "is not of the form name@domain";
  if (address.size() > kMaxAddress) return "is longer than 254 bytes";
  return "";
}

Result<int64_t> Enqueue(NewNotification const& notification) {
  Result<std::vector<int64_t>> ids = EnqueueAll({notification});
  if (!ids.ok()) return ids.status();
  return ids.value().front();
}

// Gives plain mails the event form that routing works on: each becomes a Custom notice with its
// subject as title and its body as message. No submitter is set here, so `EnqueueChecked` fills in
// that of the process.
Result<std::vector<int64_t>> EnqueueAll(
    std::vector<NewNotification> const& notifications) {
  std::vector<RoutedNotification> routed;
  for (auto const& notification : notifications) {
    RoutedNotification n;
    n.mail = notification;
    n.event.event = notify::kCustomEvent;
    n.event.severity = notify::Severity::kNotice;
    n.event.title = notification.subject;
    n.event.message = notification.body;
    routed.push_back(std::move(n));
  }
  return EnqueueChecked(std::move(routed), true);
}

Status CheckNotification(NewNotification const& notification) {
  return Check(notification);
}

// Takes the notifications by value because it completes them with submitter and destinations. One
// bad notification refuses the whole batch, since all of them are checked before the first write.
Result<std::vector<int64_t>> EnqueueChecked(
    std::vector<RoutedNotification> notifications, bool copies) {
  if (notifications.empty())
    return NIVO_FAILURE(kErrInvalidArgument, "no notification to queue");
  bool welcome = false;
  for (auto const& notification : notifications) {
    Status checked = Check(notification.mail);
    if (!checked.ok()) return checked;
    welcome = welcome || notification.mail.name == kWelcomeMail;
  }
  // A single welcome mail makes the switch decide for the whole batch: while it is off, the other
  // notifications are not queued either.
  if (welcome) {
    Result<bool> allowed = WelcomeMailEnabled();
    if (!allowed.ok()) return allowed.status();
    if (!allowed.value())
      return NIVO_FAILURE(kErrWelcomeMailOff,
                          "welcome mails for new users are switched off "
                          "(sendnewusermail is not \"yes\")");
  }
  // Mail being switched off is no failure here. The flag goes on to `EnqueueRouted`, so the rows
  // are still recorded.
  Result<bool> enabled = MailEnabled();
  if (!enabled.ok()) return enabled.status();
  // One time serves the whole batch, so its notifications are routed and stored as of the same
  // moment.
  int64_t const now = std::time(nullptr);
  std::optional<Submitter> const process = ProcessSubmitter();
  for (RoutedNotification& n : notifications) {
    // A submitter the caller has set is kept; the one of this process only fills the gap.
    if (!n.submitter) n.submitter = process;
    Status routed = RouteUnlessAddressed(&n, now);
    if (!routed.ok()) return routed;
  }
  Result<std::vector<int64_t>> ids =
      EnqueueRouted(notifications, copies, now, enabled.value());
  if (!ids.ok()) return ids.status();
  // The wake-up follows the write, so the worker finds the rows when it looks. With mail off, the
  // new rows are not for delivery and it is left alone.
  if (enabled.value()) WakeDeliveryWorker();
  return ids;
}

// Explicit recipients and welcome mails bypass the rules, and their `destinations` stay as they
// were. A failure of `Route` becomes a warning and a single destination, so this returns success
// on every path.
Status RouteUnlessAddressed(RoutedNotification* n, int64_t now) {
  if (n->mail.recipients || n->mail.name == kWelcomeMail) return Status();
  Result<std::vector<notify::Destination>> destinations =
      notify::Route(n->event, now);
  if (destinations.ok()) {
    n->destinations = std::move(destinations.value());
    return Status();
  }
  // Rules that cannot be read lose no notification: it goes where every
  // one went before there were rules, and the log says why.
  syslog(LOG_WARNING,
         "mail queue: the rules cannot be read (%s); the notification goes "
         "to the stored recipients",
         destinations.status().message().c_str());
  notify::Destination fallback;
  fallback.rule = notify::kDefaultRule;
  fallback.group = notify::kDefaultGroup;
  fallback.at = now;
  fallback.subject = n->mail.subject;
  fallback.body = n->mail.body;
  n->destinations = std::vector<notify::Destination>{fallback};
  return Status();
}

namespace {

Status ReadItem(Statement& rows, int64_t id, std::vector<QueueItem>* items);

// The newest `limit` rows (1 to 1000) that pass `filter` into `items`.
Status ListIn(Database& db, int limit, QueueFilter const& filter,
              std::vector<QueueItem>* items) {
  // Cleared first, so a second run into the same vector does not list rows twice.
  items->clear();
  int64_t max_rank = -1;  // every rank
  if (!filter.severity.empty()) {
    // The dereference relies on `CheckFilter` having accepted the word; callers must run it before
    // coming here.
    notify::Severity const severity = *notify::ParseSeverity(filter.severity);
    // "info" is the least severe word, so asking for it and the more severe means asking for
    // everything, and the rank stays at -1.
    if (severity != notify::Severity::kInfo)
      max_rank = static_cast<int64_t>(severity);
  }
  Result<std::vector<int64_t>> ids =
      NewestIds(db, filter.status, filter.event, max_rank, limit);
  if (!ids.ok()) return ids.status();
  // `ReadItem` reads these columns by position, 0 for id up to 24 for the fallback reason, so a
  // column added or moved here must be changed there too. An item without a notification_id counts
  // as its own notification through the coalesce. The subquery gives NULL for an item that no
  // fallback added.
  Result<Statement> select = db.Prepare(
      "SELECT id, name, subject, recipients, sent_to, status, attempts,"
      " queued_at, next_attempt, last_reply, message_id, waiting, refused,"
      " coalesce(notification_id, id), event, severity, rule, group_name,"
      " target, hold, repeats, kind, submitted_uid, submitted_by,"
      " (SELECT reason FROM fallbacks_taken WHERE item_id = notifications.id)"
      " FROM notifications WHERE id = ?");
  if (!select.ok()) return select.status();
  Statement& rows = select.value();
  for (int64_t id : ids.value()) {
    if (Status read = ReadItem(rows, id, items); !read.ok()) return read;
  }
  return Status();
}

// The row `id` (gone meanwhile: skipped) appended to `items`.
Status ReadItem(Statement& rows, int64_t id, std::vector<QueueItem>* items) {
  // The statement is shared by all ids of a listing. SQLite refuses to bind to a statement that
  // has been stepped and not reset, so the reset must come before the new id.
  rows.Reset();
  rows.Bind(1, id);
  if (rows.Step()) {
    QueueItem item;
    item.id = rows.Int(0);
    item.name = rows.Text(1);
    item.subject = rows.Text(2);
    // Three cases: a recipients list of its own, a target (column 18) that leaves `to` empty, or
    // the stored recipients. In the last case sent_to is NULL until an attempt has recorded them,
    // which gives an empty list.
    if (!rows.IsNull(3)) {
      item.to = SplitAddresses(rows.Text(3));
    } else if (!rows.IsNull(18)) {
      // A target's item has no recipients: `target` names where it goes.
    } else {
      item.stored_recipients = true;
      item.to = Addresses(rows, 4);
    }
    item.status = rows.Text(5);
    item.attempts = rows.Int(6);
    item.queued_at = rows.Int(7);
    if (!rows.IsNull(8)) item.next_attempt = rows.Int(8);
    item.last_reply = rows.Text(9);
    item.message_id = rows.Text(10);
    // NULL: no recipient has answered on its own yet, so every one is
    // owed it while the row may still go out.
    if (!rows.IsNull(11)) {
      item.waiting = SplitAddresses(rows.Text(11));
    } else if (Waits(item.status)) {
      item.waiting = item.to;
    }
    item.refused = SplitRefusals(rows.Text(12));
    item.notification_id = rows.Int(13);
    item.event = rows.Text(14);
    item.severity = rows.Text(15);
    item.rule = rows.OptionalText(16);
    item.group = rows.OptionalText(17);
    item.target = rows.OptionalText(18);
    item.hold = rows.OptionalText(19);
    item.repeats = rows.Int(20);
    item.kind = rows.Text(21);
    if (!rows.IsNull(22)) item.submitted_uid = rows.Int(22);
    item.submitted_by = rows.OptionalText(23);
    item.fallback_reason = rows.OptionalText(24);
    items->push_back(std::move(item));
  }
  // `Step` returns false both for a missing row and for an error. The status tells them apart: it
  // is ok for a row removed since the ids were read, and the listing goes on.
  return rows.status();
}

// The last repair's record, if any, into `record`.
Status RepairIn(Database& db, std::optional<RepairRecord>* record) {
  // Without this, a record from an earlier read would remain when the table holds no row.
  record->reset();
  Result<Statement> select =
      db.Prepare("SELECT at, set_aside, recovered FROM repairs WHERE id = 1");
  if (!select.ok()) return select.status();
  if (select.value().Step()) {
    *record = RepairRecord{select.value().Int(0), select.value().Text(1),
                           select.value().Int(2)};
  }
  return select.value().status();
}

// A limit out of range is adjusted, not refused: 0 becomes 1 and 5000 becomes 1000.
int ClampedLimit(int limit) {
  return limit < 1 ? 1 : limit > 1000 ? 1000 : limit;
}

// The event name is not checked here. An accepted severity is what lets `ListIn` dereference its
// parse result.
Status CheckFilter(QueueFilter const& filter) {
  if (!filter.status.empty() && !ParseStatusWord(filter.status))
    return NIVO_FAILURE(kErrInvalidArgument,
                        "status must be a status word of the queue");
  if (!filter.severity.empty() && !notify::ParseSeverity(filter.severity))
    return NIVO_FAILURE(kErrInvalidArgument,
                        "severity must be critical, error, warning, notice "
                        "or info");
  return Status();
}

}  // namespace

Result<std::vector<QueueItem>> ListQueue(int limit) {
  return ListQueue(limit, QueueFilter());
}

Result<std::vector<QueueItem>> ListQueue(int limit, QueueFilter const& filter) {
  if (Status checked = CheckFilter(filter); !checked.ok()) return checked;
  std::vector<QueueItem> items;
  Status listed = WithQueue([&](Database& db) {
    return ListIn(db, ClampedLimit(limit), filter, &items);
  });
  if (!listed.ok()) return listed;
  return items;
}

// A refused filter leaves `view` untouched, while a later failure may leave it partly filled. The
// items, the health and the repair record are separate reads, and no transaction is opened here to
// tie them together.
Status ReadQueueViewIn(Database& db, int limit, QueueFilter const& filter,
                       QueueView* view) {
  if (Status checked = CheckFilter(filter); !checked.ok()) return checked;
  *view = QueueView();
  Status status = ListIn(db, ClampedLimit(limit), filter, &view->items);
  if (!status.ok()) return status;
  Result<DeliveryHealth> health = ReadHealth(&db);
  if (!health.ok()) return health.status();
  view->health = health.value();
  // Per destination only while a server fails: a recipient's own
  // refusal is no failure of the delivery (delivery_health.h).
  if (view->health.failing_since) {
    Result<std::vector<DeliveryHealth::Failing>> failing =
        ReadFailingDestinations(&db, *view->health.failing_since);
    if (!failing.ok()) return failing.status();
    view->health.failing = std::move(failing.value());
  }
  return RepairIn(db, &view->repaired);
}

Result<QueueView> ReadQueueView(int limit, QueueFilter const& filter) {
  // `ReadQueueViewIn` makes the same check, but doing it here too lets a bad filter fail before
  // `WithQueue` is called.
  if (Status checked = CheckFilter(filter); !checked.ok()) return checked;
  QueueView view;
  Status read = WithQueue([&](Database& db) -> Status {
    return ReadQueueViewIn(db, limit, filter, &view);
  });
  if (!read.ok()) return read;
  return view;
}

// Counts rows in every state, sent ones included. A notification stored for two destinations
// counts as two.
Result<int64_t> CountQueue() {
  int64_t count = 0;
  Status counted = WithQueue([&](Database& db) -> Status {
    Result<Statement> select = db.Prepare("SELECT count(*) FROM notifications");
    if (!select.ok()) return select.status();
    // count(*) yields one row even for an empty table, so a false `Step` here means an error.
    if (!select.value().Step()) return select.value().status();
    count = select.value().Int(0);
    return Status();
  });
  if (!counted.ok()) return counted;
  return count;
}

Result<int64_t> RetryQueued(std::optional<int64_t> id) {
  int64_t changed = 0;
  Status retried = WithQueue([&](Database& db) -> Status {
    int64_t const now = std::time(nullptr);
    if (!id) {
      // Only next_attempt moves: queued_at stays, so the give-up period keeps running. Rows
      // already taken into a digest are left out. A single statement is atomic by itself, which is
      // why this branch opens no transaction.
      Result<Statement> update = db.Prepare(
          "UPDATE notifications SET next_attempt = ?"
          " WHERE status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
          ") AND in_digest = 0");
      if (!update.ok()) return update.status();
      Status run = update.value().Bind(1, now).Run();
      if (!run.ok()) return run;
      // SQLite counts the rows the WHERE matched, including those that were due already. The count
      // belongs to the latest change on the connection, so it must be read before another one
      // runs.
      changed = sqlite3_changes(db.handle());
      return Status();
    }
    // Reading the status and updating the row belong together; otherwise the worker could take the
    // row in between and the update would rest on an outdated status.
    Transaction transaction(&db);
    Status begun = transaction.Begin();
    if (!begun.ok()) return begun;
    Result<Statement> select =
        db.Prepare("SELECT status, kind FROM notifications WHERE id = ?");
    if (!select.ok()) return select.status();
    select.value().Bind(1, *id);
    if (!select.value().Step()) {
      // A failed read must be told from a missing row, or an error of the database would be
      // reported as an unknown id.
      if (!select.value().status().ok()) return select.value().status();
      return NIVO_FAILURE(kErrNotFound, "no notification with this id");
    }
    if (select.value().Text(1) == kTestKind)
      return NIVO_FAILURE(kErrInvalidArgument,
                          "a test mail is not retried: send a new test from "
                          "the mail settings");
    std::string const status = select.value().Text(0);
    std::optional<QueueStatus> const known = ParseStatusWord(status);
    // Sending, held and finished rows are refused here, and so is an unknown word, because it
    // parses to nullopt.
    if (known != QueueStatus::kQueued && known != QueueStatus::kRetrying &&
        known != QueueStatus::kFailed)
      return NIVO_FAILURE(kErrInvalidArgument,
                          "only a waiting or failed notification can be "
                          "retried; this one is " +
                              status);
    // A failed one gets a fresh give-up period from now and goes to every
    // recipient again: none of them has it.
    Result<Statement> update = db.Prepare(
        "UPDATE notifications SET status = CASE status WHEN " NIVO_SQL_FAILED
        " THEN"
        " " NIVO_SQL_QUEUED
        " ELSE status END, next_attempt = ?,"
        " queued_at = CASE status WHEN " NIVO_SQL_FAILED
        " THEN ? ELSE queued_at END,"
        " waiting = CASE status WHEN " NIVO_SQL_FAILED
        " THEN NULL ELSE waiting END,"
        " refused = CASE status WHEN " NIVO_SQL_FAILED
        " THEN '' ELSE refused END"
        " WHERE id = ?");
    if (!update.ok()) return update.status();
    // The two times are next_attempt and queued_at. SQL evaluates each CASE against the old row,
    // so setting status in the same statement does not hide that it was failed. At time 1000 a
    // failed row becomes queued with both times 1000, waiting NULL (everyone is owed it again) and
    // no refusals; a retrying row changes only next_attempt.
    Status run = update.value().Bind(1, now).Bind(2, now).Bind(3, *id).Run();
    if (!run.ok()) return run;
    changed = 1;
    return transaction.Commit();
  });
  if (!retried.ok()) return retried;
  return changed;
}

Status RemoveQueued(int64_t id) {
  return WithQueue([&](Database& db) -> Status {
    // Ties the status check to the deletions, so a row cannot turn to sending between the two, and
    // the row, its attempts and the health change together or not at all.
    Transaction transaction(&db);
    Status begun = transaction.Begin();
    if (!begun.ok()) return begun;
    // A row under way is not removed: the mail may be at the server
    // already, and its outcome is still to be recorded.
    Result<Statement> select =
        db.Prepare("SELECT status FROM notifications WHERE id = ?");
    if (!select.ok()) return select.status();
    select.value().Bind(1, id);
    if (!select.value().Step()) {
      if (!select.value().status().ok()) return select.value().status();
      return NIVO_FAILURE(kErrNotFound, "no notification with this id");
    }
    if (select.value().Text(0) == StatusWord(QueueStatus::kSending))
      return NIVO_FAILURE(kErrInvalidArgument,
                          "this notification is being sent now; remove it "
                          "once the attempt has ended");
    Result<Statement> remove =
        db.Prepare("DELETE FROM notifications WHERE id = ?");
    if (!remove.ok()) return remove.status();
    Status run = remove.value().Bind(1, id).Run();
    if (!run.ok()) return run;
    // The attempts are matched by the row's own id, not by the notification id it shares with
    // other items, so the attempts of those items remain.
    Result<Statement> attempts =
        db.Prepare("DELETE FROM attempts WHERE notification_id = ?");
    if (!attempts.ok()) return attempts.status();
    run = attempts.value().Bind(1, id).Run();
    if (!run.ok()) return run;
    // Removing the last notification that waits after a failure ends the
    // failure banner.
    run = ClearHealthIfNothingWaits(&db);
    // This must follow the deletion, or the row being removed would still count as waiting. A
    // failure here returns before the commit.
    if (!run.ok()) return run;
    return transaction.Commit();
  });
}

// Uses `ReadHealth` alone; the separate lookup of failing destinations is made in
// `ReadQueueViewIn`.
Result<DeliveryHealth> ReadDeliveryHealth() {
  DeliveryHealth health;
  Status read = WithQueue([&](Database& db) -> Status {
    Result<DeliveryHealth> got = ReadHealth(&db);
    if (!got.ok()) return got.status();
    health = got.value();
    return Status();
  });
  if (!read.ok()) return read;
  return health;
}

// There are two levels of absence: a failed result means the record could not be read, while a
// successful one holding nullopt means no repair is recorded.
Result<std::optional<RepairRecord>> ReadRepairRecord() {
  std::optional<RepairRecord> record;
  Status read = WithQueue([&](Database& db) { return RepairIn(db, &record); });
  if (!read.ok()) return read;
  return record;
}

}  // namespace nivo::syslib::mailqueue
