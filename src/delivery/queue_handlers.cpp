// "NIVO.Core.Notification.Mail.Queue" v1: list, retry, remove.
//
// list    `limit` (integer 1..1000, default 50): {"items": [...] newest
//         first, "delivery": {"failing_since": unix seconds or null,
//         "last_failure": text, "repaired": null or {"at": unix seconds,
//         "set_aside": file name, "recovered": count} for the last time
//         the queue database was found damaged and replaced}; each item has
//         id, name, subject, to (array of every recipient's address; empty
//         until a row for the stored recipients was tried),
//         stored_recipients, status, attempts, queued_at, next_attempt
//         (unix seconds or null), last_reply, message_id, refused (array of
//         {"address", "reply"}: the recipients that refused it for good) and
//         waiting (array of the addresses still owed it).
// retry   `id` (integer, optional): that row, or every waiting row, is due
//         now: {"retried": count}.
// remove  `id` (integer, required): {"removed": id}; a row being sent is
//         refused.
// Errors: 4600 with {"reason": ...} for a bad parameter, an unknown id or a
// row that cannot be retried; 4601 with {"reason": ...} when the queue
// cannot be read or written.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "delivery_module.h"
#include "error_codes.h"
#include "queue/queue_store.h"

namespace {

namespace mq = nivo::syslib::mailqueue;

constexpr int kBadParameter = 4600;
constexpr int kOperationFailed = 4601;

void Fail(NIVO::APIResponse* response, int code, std::string const& reason) {
  Json::Value data(Json::objectValue);
  data["reason"] = reason;
  response->SetError(code, data);
}

// The code for a failed queue operation: the caller's fault or not.
int CodeOf(nivo::syslib::Status const& status) {
  switch (status.code()) {
    case nivo::syslib::kErrNotFound:
    case nivo::syslib::kErrInvalidArgument:
      return kBadParameter;
    default:
      return kOperationFailed;
  }
}

// The integer parameter `name`: nullopt when absent, false in `ok` when it
// is present but not an integer of the signed 64-bit range (a larger one
// would make the JSON library throw).
std::optional<int64_t> IntParam(NIVO::APIRequest* request, char const* name,
                                bool* ok) {
  *ok = true;
  if (!request->HasParam(name)) return std::nullopt;
  Json::Value value = request->GetParam(name, Json::Value());
  if (!value.isInt64() || value.isBool()) {
    *ok = false;
    return std::nullopt;
  }
  return value.asInt64();
}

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

void QueueList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  bool ok = true;
  std::optional<int64_t> limit = IntParam(request, "limit", &ok);
  if (!ok || (limit && (*limit < 1 || *limit > 1000))) {
    Fail(response, kBadParameter, "limit must be an integer from 1 to 1000");
    return;
  }
  auto items = mq::ListQueue(static_cast<int>(limit.value_or(50)));
  if (!items.ok()) {
    Fail(response, kOperationFailed, items.status().message());
    return;
  }
  auto health = mq::ReadDeliveryHealth();
  if (!health.ok()) {
    Fail(response, kOperationFailed, health.status().message());
    return;
  }
  auto repaired = mq::ReadRepairRecord();
  if (!repaired.ok()) {
    Fail(response, kOperationFailed, repaired.status().message());
    return;
  }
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
  response->SetSuccess(data);
}

void QueueRetry_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  bool ok = true;
  std::optional<int64_t> id = IntParam(request, "id", &ok);
  if (!ok) {
    Fail(response, kBadParameter, "id must be an integer");
    return;
  }
  auto retried = mq::RetryQueued(id);
  if (!retried.ok()) {
    Fail(response, CodeOf(retried.status()), retried.status().message());
    return;
  }
  Json::Value data(Json::objectValue);
  data["retried"] = Json::Int64(retried.value());
  response->SetSuccess(data);
}

void QueueRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  bool ok = true;
  std::optional<int64_t> id = IntParam(request, "id", &ok);
  if (!ok || !id) {
    Fail(response, kBadParameter, "id must be given as an integer");
    return;
  }
  auto removed = mq::RemoveQueued(*id);
  if (!removed.ok()) {
    Fail(response, CodeOf(removed), removed.message());
    return;
  }
  Json::Value data(Json::objectValue);
  data["removed"] = Json::Int64(*id);
  response->SetSuccess(data);
}
