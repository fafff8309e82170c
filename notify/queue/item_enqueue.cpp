/*
 * Turns routed notifications into rows of the notifications table within one transaction.
 * EnqueueRouted has ItemsOf build the items of each notification in memory and hands them one by
 * one to Insert; the id of the first one inserted becomes the notification's id and is passed to
 * the later ones. ItemsOf settles each status from the repeat check, the mute and Schedule, and
 * returns beside the items which stored item each one repeats, for CountRepeat to count after the
 * insert. Commit is reached only when every step succeeded, and waking the worker is left to the
 * caller.
 */
#include "queue/item_enqueue.h"

#include <json/value.h>
#include <json/writer.h>

#include <map>

#include "message/local_mail.h"
#include "message/mail_message.h"
#include "message/mail_name.h"
#include "message/message_id_domain.h"
#include "queue/queue_repair.h"
#include "queue/status.h"
#include "terminal_text.h"

namespace nivo::syslib::mailqueue {
namespace {

using notify::Destination;
using notify::When;

// One item as it is written.
struct Item {
  std::string status;
  std::optional<std::string> hold;
  // Unset for an item that will not go out; stored as NULL.
  std::optional<int64_t> next_attempt;
  std::string last_reply;
  std::string subject;
  std::string body;
  std::optional<std::string> recipients;
  std::optional<std::string> rule, group, target, repeat_key;
  int64_t digest_every = 0, limit = 0, limit_window = 0;
  std::string message_key;  // items of one key share a Message-ID
  std::string fallback;     // the rule's fallback target ("" none)
  int64_t fallback_after = 0;
};

constexpr char kOffReply[] = "not sent: mail notifications are switched off";

// Whether `item` goes out now ("queued"), waits for its release at `at`
// ("held" by `hold`), or is recorded not sent because mail is off.
void Schedule(Item* item, bool mail_enabled, int64_t now,
              std::optional<std::string> hold, int64_t at) {
  // Checked before the hold, so that while mail is off even an item its rule would hold is
  // recorded as not sent, with no next attempt.
  if (!mail_enabled) {
    item->status = StatusWord(QueueStatus::kNotSent);
    item->last_reply = kOffReply;
    return;
  }
  if (hold) {
    item->status = StatusWord(QueueStatus::kHeld);
    // `hold` is moved from here, so the text below reads item->hold.
    item->hold = std::move(hold);
    item->next_attempt = at;
    std::string const until = UtcTime(at);
    item->last_reply = *item->hold == NIVO_HOLD_QUIET
                           ? "held by the rule's quiet hours until " + until
                       : *item->hold == NIVO_HOLD_MUTE
                           ? "held by the mute until " + until
                           : "held for the rule's digest at " + until;
    return;
  }
  item->status = StatusWord(QueueStatus::kQueued);
  item->next_attempt = now;
}

// Maps the routing's timing to the stored hold word. No value, for kNow, makes Schedule queue the
// item as due at once.
std::optional<std::string> HoldOf(When when) {
  switch (when) {
    case When::kQuiet:
      return std::string(NIVO_HOLD_QUIET);
    case When::kMuted:
      return std::string(NIVO_HOLD_MUTE);
    case When::kDigest:
      return std::string(NIVO_HOLD_DIGEST);
    case When::kNow:
      break;
  }
  return std::nullopt;
}

// Takes what one destination gives and fills the gaps from the mail. The status and the times are
// left to ItemsOf.
Item ItemFor(RoutedNotification const& n, Destination const& d) {
  Item item;
  // A template that made no usable subject leaves the title.
  item.subject = d.subject.empty() || !SubjectProblem(d.subject).empty()
                     ? n.mail.subject
                     : d.subject;
  // An empty body is replaced by the mail's only when the event has a message; without one it
  // stays empty.
  item.body = d.body.empty() && !n.event.message.empty() ? n.mail.body : d.body;
  if (d.addresses) item.recipients = JoinAddresses(*d.addresses);
  item.rule = d.rule;
  if (!d.group.empty()) item.group = d.group;
  if (!d.target.empty()) item.target = d.target;
  if (!d.repeat_key.empty()) item.repeat_key = d.repeat_key;
  item.digest_every = d.digest_every;
  item.limit = d.limit;
  item.limit_window = d.limit_window;
  // A target's item is a delivery of its own, never a copy of a mail.
  item.message_key = d.target.empty() ? d.rule : d.rule + "\n" + d.target;
  item.fallback = d.fallback;
  item.fallback_after = d.fallback_after;
  return item;
}

// Writes one item and gives its id back in `id`. `notification_id` is empty for the first item of
// a notification, which then names itself. Up to three statements run, so the caller's transaction
// is what keeps them together. The bind numbers follow the column list, where `id` comes last.
Status Insert(Database& db, RoutedNotification const& n, Item const& item,
              std::string const& message_id,
              std::optional<int64_t> notification_id, int64_t now,
              int64_t* id) {
  Result<Statement> insert = db.Prepare(
      "INSERT INTO notifications(name, subject, body, recipients, reply_to,"
      " message_id, status, queued_at, next_attempt, last_reply,"
      " notification_id, event, severity, severity_rank, title, fields,"
      " rule, group_name, target, repeat_key, hold, digest_every,"
      " rule_limit, limit_window, original, submitted_uid, submitted_by, id)"
      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
      " ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return insert.status();
  Statement& row = insert.value();
  row.Bind(1, n.mail.name)
      .Bind(2, item.subject)
      .Bind(3, item.body)
      .Bind(4, item.recipients)
      .Bind(5, n.mail.reply_to)
      .Bind(6, message_id)
      .Bind(7, item.status)
      .Bind(8, now);
  if (item.next_attempt) {
    row.Bind(9, *item.next_attempt);
  } else {
    row.BindNull(9);
  }
  row.Bind(10, item.last_reply);
  if (notification_id) {
    row.Bind(11, *notification_id);
  } else {
    row.BindNull(11);
  }
  row.Bind(12, n.event.event)
      .Bind(13, std::string(notify::SeverityWord(n.event.severity)))
      .Bind(14, static_cast<int64_t>(n.event.severity))
      .Bind(15, n.event.title)
      .Bind(16, FieldsJson(n.event.fields))
      .Bind(17, item.rule)
      .Bind(18, item.group)
      .Bind(19, item.target)
      .Bind(20, item.repeat_key)
      .Bind(21, item.hold)
      .Bind(22, item.digest_every)
      .Bind(23, item.limit)
      .Bind(24, item.limit_window)
      // A blob: the message's bytes need not be UTF-8.
      .BindBlob(25, n.mail.original);
  if (n.submitter) {
    row.Bind(26, n.submitter->uid).Bind(27, n.submitter->name);
  } else {
    row.BindNull(26).BindNull(27);
  }
  // NULL: the next id; the first item of a batch handed in takes the id
  // its command printed.
  if (n.first_id && !notification_id) {
    row.Bind(28, *n.first_id);
  } else {
    row.BindNull(28);
  }
  Status written = row.Run();
  if (!written.ok()) return written;
  *id = sqlite3_last_insert_rowid(db.handle());
  bool const goes_out = item.status == StatusWord(QueueStatus::kQueued) ||
                        item.status == StatusWord(QueueStatus::kHeld);
  // Only an item that can still go out is watched; one that is suppressed, dropped or not sent
  // gets no row. The time runs from queueing, not from a release: queued at 1000 with a delay of
  // 600, an item held until 5000 is due for its fallback at 1600.
  if (!item.fallback.empty() && goes_out) {
    Result<Statement> watch = db.Prepare(
        "INSERT INTO fallbacks(item_id, notification_id, target, due_at)"
        " VALUES(?, ?, ?, ?)");
    if (!watch.ok()) return watch.status();
    Status watched = watch.value()
                         .Bind(1, *id)
                         .Bind(2, notification_id.value_or(*id))
                         .Bind(3, item.fallback)
                         .Bind(4, now + item.fallback_after)
                         .Run();
    if (!watched.ok()) return watched;
  }
  // The first item's id is known only after its insert, so a second statement fills in its
  // notification_id.
  if (notification_id) return Status();
  Result<Statement> own =
      db.Prepare("UPDATE notifications SET notification_id = id WHERE id = ?");
  if (!own.ok()) return own.status();
  return own.value().Bind(1, *id).Run();
}

// Runs in the transaction that stores the repeat, so that the count and the suppressed rows agree.
Status CountRepeat(Database& db, int64_t first) {
  Result<Statement> update =
      db.Prepare("UPDATE notifications SET repeats = repeats + 1 WHERE id = ?");
  if (!update.ok()) return update.status();
  return update.value().Bind(1, first).Run();
}

// The items of one notification, in the order of its destinations.
Result<std::vector<Item>> ItemsOf(
    Database& db, RoutedNotification const& n, int64_t now, bool mail_enabled,
    std::vector<std::optional<int64_t>>* repeats) {
  std::vector<Item> items;
  // Runs parallel to the items: each branch pushes one entry per item, empty unless that item is a
  // repeat.
  repeats->clear();
  if (!n.destinations) {
    Item item;
    item.subject = n.mail.subject;
    item.body = n.mail.body;
    if (n.mail.recipients) item.recipients = JoinAddresses(*n.mail.recipients);
    Schedule(&item, mail_enabled, now, std::nullopt, now);
    items.push_back(item);
    repeats->push_back(std::nullopt);
    return items;
  }
  // Decided without a look at the mail switch, so such an item is recorded as unmatched even while
  // mail is off.
  if (n.destinations->empty()) {
    Item item;
    item.subject = n.mail.subject;
    item.body = n.mail.body;
    item.status = StatusWord(QueueStatus::kUnmatched);
    item.last_reply = "not sent: no rule matches this notification";
    items.push_back(item);
    repeats->push_back(std::nullopt);
    return items;
  }
  for (Destination const& d : *n.destinations) {
    Item item = ItemFor(n, d);
    std::optional<int64_t> repeat_of;
    // The bound is inclusive: at 10000 with a `repeat_after` of 600, an item queued at 9400 still
    // counts. Rows that this transaction wrote for earlier notifications are seen, but not those
    // of this one, whose items are inserted after this function returns.
    if (d.repeat_after > 0 && !d.repeat_key.empty()) {
      Result<std::optional<int64_t>> found =
          RecentRepeatIn(db, d.repeat_key, now - d.repeat_after);
      if (!found.ok()) return found.status();
      repeat_of = found.value();
    }
    // A repeat takes precedence over a mute that drops, and both over holds and the mail switch.
    if (repeat_of) {
      item.status = StatusWord(QueueStatus::kSuppressed);
      item.last_reply = "suppressed: a repeat of notification " +
                        std::to_string(*repeat_of) + " within " +
                        std::to_string(d.repeat_after) + " seconds";
    } else if (d.dropped) {
      item.status = StatusWord(QueueStatus::kDropped);
      item.last_reply = "dropped: muted until " + UtcTime(d.at);
    } else if (!d.target.empty()) {
      // Targets are no mail: switching mail off does not stop them.
      Schedule(&item, true, now, HoldOf(d.when), d.at);
    } else {
      Schedule(&item, mail_enabled, now, HoldOf(d.when), d.at);
    }
    items.push_back(item);
    repeats->push_back(repeat_of);
  }
  return items;
}

}  // namespace

std::string FieldsJson(
    std::vector<std::pair<std::string, std::string>> const& fields) {
  if (fields.empty()) return "{}";
  Json::Value object(Json::objectValue);
  // A key given twice keeps its last value, and the output is sorted by key: b=1, a=2, b=3 gives
  // {"a":"2","b":"3"}.
  for (auto const& [key, value] : fields) object[key] = value;
  Json::StreamWriterBuilder writer;
  // Compact, on one line, with text beyond ASCII kept as UTF-8 instead of escapes.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, object);
}

Result<std::optional<int64_t>> RecentRepeatIn(Database& db,
                                              std::string const& repeat_key,
                                              int64_t since) {
  // Suppressed rows do not count, or a steady stream would extend its own window for ever. With
  // 600 seconds and events at 0, 400 and 700, the one at 400 repeats the first; the one at 700
  // looks back to 100, finds only the suppressed row and is no repeat.
  Result<Statement> select = db.Prepare(
      "SELECT id FROM notifications WHERE repeat_key = ? AND queued_at >= ?"
      " AND status <> " NIVO_SQL_SUPPRESSED
      " ORDER BY queued_at DESC, id DESC"
      " LIMIT 1");
  if (!select.ok()) return select.status();
  select.value().Bind(1, repeat_key).Bind(2, since);
  if (select.value().Step()) {
    return std::optional<int64_t>(select.value().Int(0));
  }
  // Tells a failed read from one that found no match, as Step is false for both.
  if (!select.value().status().ok()) return select.value().status();
  return std::optional<int64_t>();
}

Result<std::vector<int64_t>> EnqueueRouted(
    std::vector<RoutedNotification> const& notifications, bool copies,
    int64_t now, bool mail_enabled) {
  std::vector<int64_t> ids;
  // Read once: a Message-ID is fixed at queue time.
  std::string const domain = StoredMessageIdDomain();
  Status queued = WithQueue([&](Database& db) -> Status {
    // Starts empty whenever this operation runs, so that ids from a failed run are not returned.
    ids.clear();
    Transaction transaction(&db);
    if (Status begun = transaction.Begin(); !begun.ok()) return begun;
    std::map<std::string, std::string> message_ids;
    std::vector<std::optional<int64_t>> repeats;
    for (RoutedNotification const& n : notifications) {
      // Cleared so that two notifications of one rule get different Message-IDs; copies keep the
      // map, and with it their one ID, across the whole batch.
      if (!copies) message_ids.clear();
      Result<std::vector<Item>> items =
          ItemsOf(db, n, now, mail_enabled, &repeats);
      if (!items.ok()) return items.status();
      // A local mail goes out with its own Message-ID when it has one:
      // the row lists the one its recipients see.
      std::optional<std::string> const own =
          n.mail.original ? LocalMessageId(*n.mail.original) : std::nullopt;
      std::optional<int64_t> notification_id;
      for (std::size_t i = 0; i < items.value().size(); ++i) {
        Item const& item = items.value()[i];
        // Copies of one message are one mail to every destination.
        std::string& shared =
            message_ids[copies ? std::string() : item.message_key];
        // Made on first use of the key and then reused by the items that share it; a mail with its
        // own ID needs none.
        if (!own && shared.empty())
          shared = MailMessageId(now, UniqueText(), domain);
        std::string const& message_id = own ? *own : shared;
        int64_t id = 0;
        Status written =
            Insert(db, n, item, message_id, notification_id, now, &id);
        if (!written.ok()) return written;
        if (!notification_id) notification_id = id;
        if (repeats[i]) {
          written = CountRepeat(db, *repeats[i]);
          if (!written.ok()) return written;
        }
      }
      // Set by now, as ItemsOf returns at least one item when it succeeds.
      ids.push_back(*notification_id);
    }
    return transaction.Commit();
  });
  if (!queued.ok()) return queued;
  return ids;
}

}  // namespace nivo::syslib::mailqueue
