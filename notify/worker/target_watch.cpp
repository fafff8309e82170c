// The worker's watch of the stored targets: a Targets/set (from this
// process or another) changes a target's stored form, and the items that
// wait for that target's settings (refused with 401 or 403), or in their
// backoff, are due at once; the items of a target that is gone fail.
#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "queue/status.h"
#include "rules/rule_book.h"
#include "worker/delivery_worker.h"

namespace nivo::syslib::mailqueue {
namespace {

void Append(std::string* print, std::string const& part) {
  print->append(std::to_string(part.size()));
  print->push_back(':');
  print->append(part);
}

// Everything of the target that its deliveries use, the secrets' cipher
// texts included (a new secret is a change).
std::string PrintOf(notify::Target const& target) {
  std::string print;
  Append(&print, target.kind);
  Append(&print, target.enabled ? "1" : "0");
  for (auto const& [name, value] : target.settings) {
    Append(&print, name);
    Append(&print, value);
  }
  for (auto const& [name, value] : target.headers) {
    Append(&print, name);
    Append(&print, value);
  }
  return print;
}

}  // namespace

Status DeliveryWorker::WatchTargets(int64_t now) {
  Result<std::shared_ptr<notify::RuleBook const>> book = notify::LoadRuleBook();
  if (!book.ok()) return Status();
  // The book is shared while its file is unchanged.
  if (book.value() == targets_book_) return Status();
  bool const first = targets_book_ == nullptr;
  targets_book_ = book.value();
  std::map<std::string, std::string> prints;
  for (notify::Target const& target : book.value()->targets)
    prints[target.name] = PrintOf(target);
  std::map<std::string, std::string> before;
  before.swap(target_prints_);
  target_prints_ = prints;
  if (!first) {
    for (auto const& [name, print] : prints) {
      auto old = before.find(name);
      if (old != before.end() && old->second == print) continue;
      Result<Statement> release = db_->Prepare(
          "UPDATE notifications SET next_attempt = ? WHERE target = ?"
          " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING ")");
      if (!release.ok()) return release.status();
      Status done = release.value().Bind(1, now).Bind(2, name).Run();
      if (!done.ok()) return done;
    }
  }
  // Items of a target that is gone (also one removed while no worker ran)
  // wait for nothing any more.
  Json::Value names(Json::arrayValue);
  for (auto const& [name, print] : prints) names.append(name);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  Result<Statement> fail = db_->Prepare(
      "UPDATE notifications SET status = " NIVO_SQL_FAILED
      ", next_attempt = NULL, last_reply = 'failed: the target \"' ||"
      " target || '\" was removed' WHERE target IS NOT NULL"
      " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
      ")"
      " AND target NOT IN (SELECT value FROM json_each(?))");
  if (!fail.ok()) return fail.status();
  return fail.value().Bind(1, Json::writeString(writer, names)).Run();
}

}  // namespace nivo::syslib::mailqueue
