#include "queue/queue_store.h"

#include <ctime>

#include "error_codes.h"
#include "message/mail_message.h"
#include "message/mail_name.h"
#include "queue/delivery_health.h"
#include "queue/queue_db.h"
#include "queue/queue_settings.h"
#include "utf8.h"
#include "worker/queue_worker.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr std::size_t kMaxSubject = 900;
constexpr std::size_t kMaxBody = 4 << 20;
constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxRecipients = 100;

bool NameOk(std::string const& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NewMessageId(std::time_t now) {
  return MailMessageId(now, UniqueText(), MailHostName(HostName()));
}

Status Refused(std::string const& text) {
  return NIVO_FAILURE(kErrValueRefused, text);
}

Status Check(NewNotification const& n) {
  if (!NameOk(n.name))
    return NIVO_FAILURE(kErrInvalidArgument,
                        "the message name must be 1 to 64 letters, digits, "
                        "'.', '_' or '-'");
  if (auto problem = SubjectProblem(n.subject); !problem.empty())
    return Refused("the subject " + problem);
  if (!IsUtf8(n.body)) return Refused("the body is not UTF-8 text");
  if (n.body.find('\0') != std::string::npos)
    return Refused("the body holds a NUL byte");
  if (n.body.size() > kMaxBody) return Refused("the body is longer than 4 MiB");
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
  return Status();
}

Result<std::unique_ptr<Database>> OpenDb() { return Database::Open(); }

}  // namespace

std::string SubjectProblem(std::string_view text) {
  if (text.empty()) return "is empty";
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
    if (c > 0x7E) return "is not plain ASCII";
  }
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

Result<std::vector<int64_t>> EnqueueAll(
    std::vector<NewNotification> const& notifications) {
  if (notifications.empty())
    return NIVO_FAILURE(kErrInvalidArgument, "no notification to queue");
  bool welcome = false;
  for (auto const& notification : notifications) {
    Status checked = Check(notification);
    if (!checked.ok()) return checked;
    welcome = welcome || notification.name == kWelcomeMail;
  }
  if (welcome) {
    Result<bool> allowed = WelcomeMailEnabled();
    if (!allowed.ok()) return allowed.status();
    if (!allowed.value())
      return NIVO_FAILURE(kErrWelcomeMailOff,
                          "welcome mails for new users are switched off "
                          "(sendnewusermail is not \"yes\")");
  }
  Result<bool> enabled = MailEnabled();
  if (!enabled.ok()) return enabled.status();

  Result<std::unique_ptr<Database>> db = OpenDb();
  if (!db.ok()) return db.status();
  Transaction transaction(db.value().get());
  if (Status begun = transaction.Begin(); !begun.ok()) return begun;
  std::time_t const now = std::time(nullptr);
  // The copies of one message are one message to the worker's scheduling
  // (its rate limit and digests) by their Message-ID.
  std::string const message_id = NewMessageId(now);
  std::vector<int64_t> ids;
  for (auto const& notification : notifications) {
    Result<Statement> insert = db.value()->Prepare(
        "INSERT INTO notifications(name, subject, body, recipients, reply_to,"
        " message_id, status, queued_at, next_attempt, last_reply)"
        " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert.ok()) return insert.status();
    Statement& row = insert.value();
    row.Bind(1, notification.name)
        .Bind(2, notification.subject)
        .Bind(3, notification.body)
        .Bind(4, notification.recipients
                     ? std::optional<std::string>(
                           JoinAddresses(*notification.recipients))
                     : std::nullopt)
        .Bind(5, notification.reply_to)
        .Bind(6, message_id);
    if (enabled.value()) {
      row.Bind(7, std::string("queued"))
          .Bind(8, static_cast<int64_t>(now))
          .Bind(9, static_cast<int64_t>(now))
          .Bind(10, std::string());
    } else {
      row.Bind(7, std::string("not_sent"))
          .Bind(8, static_cast<int64_t>(now))
          .BindNull(9)
          .Bind(10,
                std::string("not sent: mail notifications are switched off"));
    }
    Status written = row.Run();
    if (!written.ok()) return written;
    ids.push_back(sqlite3_last_insert_rowid(db.value()->handle()));
  }
  if (Status committed = transaction.Commit(); !committed.ok())
    return committed;
  if (enabled.value()) WakeDeliveryWorker();
  return ids;
}

Result<std::vector<QueueItem>> ListQueue(int limit) {
  if (limit < 1) limit = 1;
  if (limit > 1000) limit = 1000;
  Result<std::unique_ptr<Database>> db = OpenDb();
  if (!db.ok()) return db.status();
  Result<Statement> select = db.value()->Prepare(
      "SELECT id, name, subject, recipients, sent_to, status, attempts,"
      " queued_at, next_attempt, last_reply, message_id"
      " FROM notifications ORDER BY id DESC LIMIT ?");
  if (!select.ok()) return select.status();
  Statement& rows = select.value();
  rows.Bind(1, static_cast<int64_t>(limit));
  std::vector<QueueItem> items;
  while (rows.Step()) {
    QueueItem item;
    item.id = rows.Int(0);
    item.name = rows.Text(1);
    item.subject = rows.Text(2);
    if (!rows.IsNull(3)) {
      item.to = SplitAddresses(rows.Text(3));
    } else {
      item.stored_recipients = true;
      item.to = SplitAddresses(rows.Text(4));
    }
    item.status = rows.Text(5);
    item.attempts = rows.Int(6);
    item.queued_at = rows.Int(7);
    if (!rows.IsNull(8)) item.next_attempt = rows.Int(8);
    item.last_reply = rows.Text(9);
    item.message_id = rows.Text(10);
    items.push_back(std::move(item));
  }
  if (!rows.status().ok()) return rows.status();
  return items;
}

Result<int64_t> CountQueue() {
  Result<std::unique_ptr<Database>> db = OpenDb();
  if (!db.ok()) return db.status();
  Result<Statement> count =
      db.value()->Prepare("SELECT count(*) FROM notifications");
  if (!count.ok()) return count.status();
  if (!count.value().Step()) return count.value().status();
  return count.value().Int(0);
}

Result<int64_t> RetryQueued(std::optional<int64_t> id) {
  Result<std::unique_ptr<Database>> db = OpenDb();
  if (!db.ok()) return db.status();
  int64_t const now = std::time(nullptr);
  if (!id) {
    Result<Statement> update = db.value()->Prepare(
        "UPDATE notifications SET next_attempt = ?"
        " WHERE status IN ('queued', 'retrying') AND in_digest = 0");
    if (!update.ok()) return update.status();
    Status run = update.value().Bind(1, now).Run();
    if (!run.ok()) return run;
    return static_cast<int64_t>(sqlite3_changes(db.value()->handle()));
  }
  Transaction transaction(db.value().get());
  Status begun = transaction.Begin();
  if (!begun.ok()) return begun;
  Result<Statement> select =
      db.value()->Prepare("SELECT status FROM notifications WHERE id = ?");
  if (!select.ok()) return select.status();
  select.value().Bind(1, *id);
  if (!select.value().Step()) {
    if (!select.value().status().ok()) return select.value().status();
    return NIVO_FAILURE(kErrNotFound, "no notification with this id");
  }
  std::string const status = select.value().Text(0);
  if (status != "queued" && status != "retrying" && status != "failed")
    return NIVO_FAILURE(kErrInvalidArgument,
                        "only a waiting or failed notification can be "
                        "retried; this one is " +
                            status);
  // A failed one gets a fresh give-up period from now.
  Result<Statement> update = db.value()->Prepare(
      "UPDATE notifications SET status = CASE status WHEN 'failed' THEN"
      " 'queued' ELSE status END, next_attempt = ?,"
      " queued_at = CASE status WHEN 'failed' THEN ? ELSE queued_at END"
      " WHERE id = ?");
  if (!update.ok()) return update.status();
  Status run = update.value().Bind(1, now).Bind(2, now).Bind(3, *id).Run();
  if (!run.ok()) return run;
  Status committed = transaction.Commit();
  if (!committed.ok()) return committed;
  return int64_t{1};
}

Status RemoveQueued(int64_t id) {
  Result<std::unique_ptr<Database>> db = OpenDb();
  if (!db.ok()) return db.status();
  Transaction transaction(db.value().get());
  Status begun = transaction.Begin();
  if (!begun.ok()) return begun;
  // A row under way is not removed: the mail may be at the server
  // already, and its outcome is still to be recorded.
  Result<Statement> select =
      db.value()->Prepare("SELECT status FROM notifications WHERE id = ?");
  if (!select.ok()) return select.status();
  select.value().Bind(1, id);
  if (!select.value().Step()) {
    if (!select.value().status().ok()) return select.value().status();
    return NIVO_FAILURE(kErrNotFound, "no notification with this id");
  }
  if (select.value().Text(0) == "sending")
    return NIVO_FAILURE(kErrInvalidArgument,
                        "this notification is being sent now; remove it "
                        "once the attempt has ended");
  Result<Statement> remove =
      db.value()->Prepare("DELETE FROM notifications WHERE id = ?");
  if (!remove.ok()) return remove.status();
  Status run = remove.value().Bind(1, id).Run();
  if (!run.ok()) return run;
  Result<Statement> attempts =
      db.value()->Prepare("DELETE FROM attempts WHERE notification_id = ?");
  if (!attempts.ok()) return attempts.status();
  run = attempts.value().Bind(1, id).Run();
  if (!run.ok()) return run;
  // Removing the last notification that waits after a failure ends the
  // failure banner.
  run = ClearHealthIfNothingWaits(db.value().get());
  if (!run.ok()) return run;
  return transaction.Commit();
}

Result<DeliveryHealth> ReadDeliveryHealth() {
  Result<std::unique_ptr<Database>> db = OpenDb();
  if (!db.ok()) return db.status();
  return ReadHealth(db.value().get());
}

}  // namespace nivo::syslib::mailqueue
