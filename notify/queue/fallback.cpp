/*
 * Moves a failing notification on to its rule's fallback target by way of three tables: fallbacks
 * holds the watches, notifications the items, fallbacks_taken the record of each fallback used.
 * TakeFallback reads the watch, adds the new item, records it and then drops the notification's
 * watches. SettleDueFallbacks collects the due watches first and then, in one transaction, passes
 * each to TakeFallback or EndFallbackWatch by its item's status. An error returns at once, before
 * any commit.
 */
#include "queue/fallback.h"

#include "message/mail_message.h"
#include "message/mail_name.h"
#include "message/message_id_domain.h"
#include "queue/status.h"

namespace nivo::syslib::mailqueue {
namespace {

// How the reason names the destination that failed: as Queue/list's
// delivery.failing does.
constexpr char kDestinationSql[] =
    "CASE WHEN n.group_name IS NOT NULL THEN 'group ' || n.group_name"
    " WHEN n.target IS NOT NULL THEN 'target ' || n.target"
    " ELSE 'to ' || replace(coalesce(n.recipients, ''), char(10), ', ') END";

// Drops the watches of all the notification's items, not just that of the one that failed.
Status EndWatchOf(Database* db, int64_t notification_id) {
  Result<Statement> remove =
      db->Prepare("DELETE FROM fallbacks WHERE notification_id = ?");
  if (!remove.ok()) return remove.status();
  return remove.value().Bind(1, notification_id).Run();
}

}  // namespace

Status TakeFallback(Database* db, int64_t item_id, std::string const& why,
                    int64_t now) {
  std::string const sql =
      std::string("SELECT f.notification_id, f.target, n.target, ") +
      kDestinationSql +
      ", EXISTS (SELECT 1 FROM fallbacks_taken t"
      " WHERE t.notification_id = f.notification_id)"
      " FROM fallbacks f JOIN notifications n ON n.id = f.item_id"
      " WHERE f.item_id = ?";
  Result<Statement> watched = db->Prepare(sql.c_str());
  if (!watched.ok()) return watched.status();
  Statement& w = watched.value();
  w.Bind(1, item_id);
  // No row means that the item is not watched: nothing is written, and the status tells only
  // whether the read itself went well.
  if (!w.Step()) return w.status();
  int64_t const notification_id = w.Int(0);
  std::string const fallback = w.Text(1);
  // Null for an item that goes to a group or to addresses. Null differs from every target name, so
  // such an item passes the comparison below.
  std::optional<std::string> const own_target = w.OptionalText(2);
  std::string const destination = w.Text(3);
  bool const taken = w.Int(4) != 0;
  w.Reset();
  // A failing target is no fallback of its own.
  if (!taken && own_target != fallback) {
    // The copy leaves out the recipients, group, hold, digest and repeat columns, as it goes to
    // the target alone and is due at once. It gets no row in fallbacks, so a fallback that fails
    // calls for no further one.
    Result<Statement> insert = db->Prepare(
        "INSERT INTO notifications(name, subject, body, message_id, status,"
        " queued_at, next_attempt, notification_id, event, severity,"
        " severity_rank, title, fields, rule, target)"
        " SELECT name, subject, body, ?, " NIVO_SQL_QUEUED
        ", ?, ?, notification_id, event, severity, severity_rank, title,"
        " fields, rule, ? FROM notifications WHERE id = ?");
    if (!insert.ok()) return insert.status();
    Status status =
        insert.value()
            .Bind(1, MailMessageId(static_cast<std::time_t>(now), UniqueText(),
                                   StoredMessageIdDomain()))
            .Bind(2, now)
            .Bind(3, now)
            .Bind(4, fallback)
            .Bind(5, item_id)
            .Run();
    if (!status.ok()) return status;
    // Read before the next insert, which can change the last rowid.
    int64_t const fallback_id = sqlite3_last_insert_rowid(db->handle());
    Result<Statement> record = db->Prepare(
        "INSERT INTO fallbacks_taken(notification_id, item_id, reason)"
        " VALUES(?, ?, ?)");
    if (!record.ok()) return record.status();
    status = record.value()
                 .Bind(1, notification_id)
                 .Bind(2, fallback_id)
                 .Bind(3, "fallback for " + destination + ": " + why)
                 .Run();
    if (!status.ok()) return status;
  }
  return EndWatchOf(db, notification_id);
}

Status EndFallbackWatch(Database* db, int64_t item_id) {
  Result<Statement> remove =
      db->Prepare("DELETE FROM fallbacks WHERE item_id = ?");
  if (!remove.ok()) return remove.status();
  return remove.value().Bind(1, item_id).Run();
}

Result<int64_t> SettleDueFallbacks(Database* db, int64_t now, int64_t limit) {
  // The left join keeps a watch whose item is gone: its status comes back null and the watch is
  // ended below. The difference gives back the delay set at queue time: queued at 1000 and due at
  // 1600, the reason says 600 seconds even when this runs at 1700.
  Result<Statement> select = db->Prepare(
      "SELECT f.item_id, n.status, f.due_at - n.queued_at FROM fallbacks f"
      " LEFT JOIN notifications n ON n.id = f.item_id WHERE f.due_at <= ?"
      " ORDER BY f.due_at LIMIT ?");
  if (!select.ok()) return select.status();
  struct Due {
    int64_t id;
    std::optional<std::string> status;
    int64_t after;
  };
  std::vector<Due> due;
  select.value().Bind(1, now).Bind(2, limit);
  // The rows are all read before the first change, because the loop below deletes from the table
  // that this query walks.
  while (select.value().Step()) {
    Statement& row = select.value();
    due.push_back(Due{row.Int(0), row.OptionalText(1), row.Int(2)});
  }
  if (!select.value().status().ok()) return select.value().status();
  if (due.empty()) return int64_t{0};
  Transaction transaction(db);
  if (Status begun = transaction.Begin(); !begun.ok()) return begun;
  int64_t took = 0;
  for (Due const& item : due) {
    std::optional<QueueStatus> const status =
        item.status ? ParseStatusWord(*item.status) : std::nullopt;
    // A null status equals none of these, so it counts neither as waiting nor as failed.
    bool const waits =
        status == QueueStatus::kQueued || status == QueueStatus::kSending ||
        status == QueueStatus::kRetrying || status == QueueStatus::kHeld;
    Status done;
    if (waits || status == QueueStatus::kFailed) {
      std::string const why = waits ? "not sent " + std::to_string(item.after) +
                                          " seconds after it was queued"
                                    : "failed";
      done = TakeFallback(db, item.id, why, now);
      ++took;
    } else {
      // Sent, or never to go out (removed, suppressed, dropped, not sent).
      done = EndFallbackWatch(db, item.id);
    }
    if (!done.ok()) return done;
  }
  if (Status committed = transaction.Commit(); !committed.ok())
    return committed;
  return took;
}

}  // namespace nivo::syslib::mailqueue
