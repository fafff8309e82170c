#include "api/queue_json.h"

#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "error_codes.h"
#include "queue/queue_db.h"
#include "queue/queue_store.h"
#include "state_root.h"

namespace nivo::notify {
namespace {

namespace mq = syslib::mailqueue;

Json::Value Item(mq::QueueItem const& item) {
  Json::Value out(Json::objectValue);
  out["id"] = Json::Int64(item.id);
  out["name"] = item.name;
  out["subject"] = item.subject;
  Json::Value to(Json::arrayValue);
  for (auto const& address : item.to) to.append(address);
  out["to"] = to;
  out["stored_recipients"] = item.stored_recipients;
  out["status"] = item.status;
  out["attempts"] = Json::Int64(item.attempts);
  out["queued_at"] = Json::Int64(item.queued_at);
  out["next_attempt"] = item.next_attempt
                            ? Json::Value(Json::Int64(*item.next_attempt))
                            : Json::Value();
  out["last_reply"] = item.last_reply;
  out["message_id"] = item.message_id;
  Json::Value refused(Json::arrayValue);
  for (auto const& refusal : item.refused) {
    Json::Value one(Json::objectValue);
    one["address"] = refusal.address;
    one["reply"] = refusal.reply;
    refused.append(one);
  }
  out["refused"] = refused;
  Json::Value waiting(Json::arrayValue);
  for (auto const& address : item.waiting) waiting.append(address);
  out["waiting"] = waiting;
  auto optional = [](std::optional<std::string> const& text) {
    return text ? Json::Value(*text) : Json::Value();
  };
  out["notification_id"] = Json::Int64(item.notification_id);
  out["event"] = item.event;
  out["severity"] = item.severity;
  out["rule"] = optional(item.rule);
  out["group"] = optional(item.group);
  out["target"] = optional(item.target);
  out["hold"] = optional(item.hold);
  out["fallback_reason"] = optional(item.fallback_reason);
  out["repeats"] = Json::Int64(item.repeats);
  return out;
}

std::string ListJson(std::vector<mq::QueueItem> const& items,
                     mq::DeliveryHealth const& health,
                     std::optional<mq::RepairRecord> const& repaired) {
  Json::Value data(Json::objectValue);
  data["items"] = Json::Value(Json::arrayValue);
  for (auto const& item : items) data["items"].append(Item(item));
  Json::Value delivery(Json::objectValue);
  delivery["failing_since"] =
      health.failing_since ? Json::Value(Json::Int64(*health.failing_since))
                           : Json::Value();
  delivery["last_failure"] = health.last_failure;
  delivery["failing"] = Json::Value(Json::arrayValue);
  for (auto const& failing : health.failing) {
    Json::Value one(Json::objectValue);
    one["destination"] = failing.destination;
    one["since"] = Json::Int64(failing.since);
    one["last_failure"] = failing.last_failure;
    delivery["failing"].append(one);
  }
  delivery["repaired"] = Json::Value();
  if (repaired) {
    delivery["repaired"]["at"] = Json::Int64(repaired->at);
    delivery["repaired"]["set_aside"] = repaired->set_aside;
    delivery["repaired"]["recovered"] = Json::Int64(repaired->recovered);
  }
  data["delivery"] = delivery;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, data);
}

}  // namespace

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
  if (limit < 1 || limit > 1000)
    return NIVO_FAILURE(syslib::kErrInvalidArgument,
                        "limit must be an integer from 1 to 1000");
  // A listing creates nothing: without a queue database nothing is queued,
  // and `nivo-webapi queue` leaves no database behind.
  if (!QueueDatabaseMayExist()) return ListJson({}, {}, std::nullopt);
  auto view = mq::ReadQueueView(limit, filter);
  if (!view.ok()) return view.status();
  return ListJson(view.value().items, view.value().health,
                  view.value().repaired);
}

}  // namespace nivo::notify
