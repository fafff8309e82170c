/*
 * Gathers the queue's monitoring figures into one JSON object and writes it as compact text.
 * QueueCountsJson first gives the queue's members their empty values, then lets ReadCounts
 * overwrite them if a queue database may exist, and finally adds the token expiry from the
 * settings. The targets come from the rule book and the queue's records only update them, so a
 * target without a record still shows up. A failed query or setting read fails the whole answer,
 * whereas an unreadable rule book merely leaves the targets empty.
 */
#include "api/queue_counts.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>

#include "api/queue_json.h"
#include "nivo/oauth_keys.h"
#include "oauth/oauth_client.h"
#include "queue/delivery_health.h"
#include "queue/queue_db.h"
#include "queue/queue_repair.h"
#include "queue/status.h"
#include "queue/target_records.h"
#include "queue/test_mail_recorder.h"
#include "rules/rule_book.h"

namespace nivo::notify {
namespace {

namespace mq = syslib::mailqueue;
using mq::Statement;
using syslib::Result;
using syslib::Status;

// Adds each (text, count) row of `sql` to `out`.
Status GroupCounts(mq::Database& db, char const* sql, Json::Value* out) {
  // The query must give text in column 0 and an integer in column 1. A row sets its member and
  // leaves the others alone, which is how counts filled in as zero survive.
  Result<Statement> select = db.Prepare(sql);
  if (!select.ok()) return select.status();
  while (select.value().Step())
    (*out)[select.value().Text(0)] = Json::Int64(select.value().Int(1));
  // Step() returns false at the end of the rows and on an error alike; only the status tells them
  // apart.
  return select.value().status();
}

// Every stored target, healthy until the queue says otherwise.
Json::Value StoredTargets() {
  // Created as an object so that no targets is written as {} and not as null.
  Json::Value targets(Json::objectValue);
  Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return targets;  // the Rules APIs tell what is wrong
  for (Target const& target : book.value()->targets) {
    Json::Value& entry = targets[target.name];
    entry["failing"] = false;
    entry["last_success"] = Json::Value();
    entry["failing_since"] = Json::Value();
  }
  return targets;
}

// Fills every member anew: WithQueue may run it a second time.
Status ReadCounts(mq::Database& db, Json::Value* data) {
  (*data)["targets"] = StoredTargets();
  (*data)["last_success"] = Json::Value();
  (*data)["failing_since"] = Json::Value();
  // GROUP BY gives no row for a status that no notification has, so each known status starts at 0
  // and the query replaces those it finds.
  Json::Value& items = (*data)["items"];
  for (mq::QueueStatus status : mq::kEveryStatus)
    items[mq::StatusWord(status)] = Json::Int64(0);
  Status status = GroupCounts(
      db, "SELECT status, count(*) FROM notifications GROUP BY status", &items);
  if (!status.ok()) return status;
  (*data)["attempts"] = Json::Value(Json::objectValue);
  status =
      GroupCounts(db, "SELECT outcome, count(*) FROM attempts GROUP BY outcome",
                  &(*data)["attempts"]);
  if (!status.ok()) return status;
  // max() over no matching attempts still returns one row, holding NULL. The IsNull test below
  // keeps that from being reported as the time 0.
  Result<Statement> last = db.Prepare(
      "SELECT max(time) FROM attempts WHERE outcome IN (" NIVO_SQL_SENT
      ", " NIVO_SQL_SENT_IN_DIGEST ")");
  if (!last.ok()) return last.status();
  if (last.value().Step() && !last.value().IsNull(0))
    (*data)["last_success"] = Json::Int64(last.value().Int(0));
  // Needed even after the test above, because a failed Step() would otherwise pass for "no
  // successful attempt".
  if (!last.value().status().ok()) return last.value().status();
  Result<mq::DeliveryHealth> health = mq::ReadHealth(&db);
  if (!health.ok()) return health.status();
  if (health.value().failing_since)
    (*data)["failing_since"] = Json::Int64(*health.value().failing_since);
  Result<std::map<std::string, mq::TargetHealthRecord>> records =
      mq::ReadTargetRecords(&db);
  if (!records.ok()) return records.status();
  Json::Value& targets = (*data)["targets"];
  for (auto const& [name, record] : records.value()) {
    // Tested before the lookup, since operator[] would add the missing name as a new member.
    if (!targets.isMember(name)) continue;  // no longer stored
    Json::Value& target = targets[name];
    // `failing` and `failing_since` come from the same optional, so they cannot contradict each
    // other.
    target["failing"] = record.failing_since.has_value();
    if (record.last_success)
      target["last_success"] = Json::Int64(*record.last_success);
    if (record.failing_since)
      target["failing_since"] = Json::Int64(*record.failing_since);
  }
  return Status();
}

// The stored access token's expiry; the token itself is never read out of
// its (encrypted) form.
Result<Json::Value> OAuthExpiry() {
  Result<std::string> token =
      syslib::ReadSetting(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_TOKEN);
  if (!token.ok()) return token.status();
  // Without a token an expiry time left in the settings means nothing, so it is not even read.
  if (token.value().empty()) return Json::Value();
  Result<std::string> at =
      syslib::ReadSetting(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT);
  if (!at.ok()) return at.status();
  char* end = nullptr;
  long long const seconds = std::strtoll(at.value().c_str(), &end, 10);
  // The whole text must be a positive decimal number: for "12x" the parse stops at x, so the
  // answer is null, as it is for "0" or "-5". A malformed time is thus no error.
  if (at.value().empty() || *end != '\0' || seconds <= 0) return Json::Value();
  return Json::Value(Json::Int64(seconds));
}

}  // namespace

syslib::Result<std::string> QueueCountsJson() {
  // A test mail answered before this call is counted.
  mq::WaitForTestMailRecords();
  // The members are set up here as well as in ReadCounts so that the answer has the same shape
  // when no database exists.
  Json::Value data(Json::objectValue);
  data["items"] = Json::Value(Json::objectValue);
  for (mq::QueueStatus status : mq::kEveryStatus)
    data["items"][mq::StatusWord(status)] = Json::Int64(0);
  data["attempts"] = Json::Value(Json::objectValue);
  data["last_success"] = Json::Value();
  data["failing_since"] = Json::Value();
  data["targets"] = StoredTargets();
  if (QueueDatabaseMayExist()) {
    Status read = mq::WithQueue(
        [&](mq::Database& db) -> Status { return ReadCounts(db, &data); });
    // The partly filled `data` is dropped with the error; no incomplete figures go out.
    if (!read.ok()) return read;
  }
  Result<Json::Value> expiry = OAuthExpiry();
  if (!expiry.ok()) return expiry.status();
  data["oauth_expires_at"] = expiry.value();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, data);
}

}  // namespace nivo::notify
