#include "api/queue_json.h"

#include <json/value.h>
#include <json/writer.h>

#include "error_codes.h"
#include "queue/queue_store.h"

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
  return out;
}

}  // namespace

syslib::Result<std::string> QueueListJson(int limit) {
  if (limit < 1 || limit > 1000)
    return NIVO_FAILURE(syslib::kErrInvalidArgument,
                        "limit must be an integer from 1 to 1000");
  auto items = mq::ListQueue(limit);
  if (!items.ok()) return items.status();
  auto health = mq::ReadDeliveryHealth();
  if (!health.ok()) return health.status();
  auto repaired = mq::ReadRepairRecord();
  if (!repaired.ok()) return repaired.status();
  Json::Value data(Json::objectValue);
  data["items"] = Json::Value(Json::arrayValue);
  for (auto const& item : items.value()) data["items"].append(Item(item));
  Json::Value delivery(Json::objectValue);
  delivery["failing_since"] =
      health.value().failing_since
          ? Json::Value(Json::Int64(*health.value().failing_since))
          : Json::Value();
  delivery["last_failure"] = health.value().last_failure;
  delivery["repaired"] = Json::Value();
  if (auto const& record = repaired.value()) {
    delivery["repaired"]["at"] = Json::Int64(record->at);
    delivery["repaired"]["set_aside"] = record->set_aside;
    delivery["repaired"]["recovered"] = Json::Int64(record->recovered);
  }
  data["delivery"] = delivery;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, data);
}

}  // namespace nivo::notify
