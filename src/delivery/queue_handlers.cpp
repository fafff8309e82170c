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
//         waiting (array of the addresses still owed it); and as the item
//         of one (notification, destination): notification_id, event,
//         severity, rule, group, target (null outside the rules or for the
//         other kind), hold (null unless held) and repeats. Optional
//         filters: `status` (a status word), `severity` (it and the more
//         severe), `event` (a name). "delivery" also has "failing": [{
//         "destination": "group ops" | "to a@b", "since", "last_failure"}].
// retry   `id` (integer, optional): that row, or every waiting row, is due
//         now: {"retried": count}.
// remove  `id` (integer, required): {"removed": id}; a row being sent is
//         refused.
// Errors: 4600 with {"reason": ...} for a bad parameter, an unknown id or a
// row that cannot be retried; 4601 with {"reason": ...} when the queue
// cannot be read or written.
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "delivery_module.h"
#include "json_integer.h"
#include "nivo/error.h"
#include "nivo/notify.h"

namespace {

constexpr int kBadParameter = 4600;
constexpr int kOperationFailed = 4601;

void Fail(NIVO::APIResponse* response, int code, std::string const& reason) {
  Json::Value data(Json::objectValue);
  data["reason"] = reason;
  response->SetError(code, data);
}

// Answers the service's last failure: the caller's fault or not.
void FailWithLastError(NIVO::APIResponse* response) {
  int const code = NLIBCErrGet();
  bool const callers_fault =
      code == NIVO_ERR_NOT_FOUND || code == NIVO_ERR_INVALID_ARGUMENT;
  Fail(response, callers_fault ? kBadParameter : kOperationFailed,
       NIVONotifyLastReason());
}

// The integer parameter `name`: nullopt when absent, false in `ok` when it
// is present but not an integer of the signed 64-bit range (a larger one
// would make the JSON library throw) or is written as a decimal ("5.0").
std::optional<int64_t> IntParam(NIVO::APIRequest* request, char const* name,
                                bool* ok) {
  *ok = true;
  if (!request->HasParam(name)) return std::nullopt;
  Json::Value value = request->GetParam(name, Json::Value());
  if (!nivo::delivery::IsJsonInteger(value)) {
    *ok = false;
    return std::nullopt;
  }
  return value.asInt64();
}

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};

}  // namespace

void QueueList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  bool ok = true;
  std::optional<int64_t> limit = IntParam(request, "limit", &ok);
  if (!ok || (limit && (*limit < 1 || *limit > 1000))) {
    Fail(response, kBadParameter, "limit must be an integer from 1 to 1000");
    return;
  }
  std::optional<std::string> filters[3];
  char const* const names[3] = {"status", "severity", "event"};
  for (int i = 0; i < 3; ++i) {
    if (!request->HasParam(names[i])) continue;
    Json::Value value = request->GetParam(names[i], Json::Value());
    if (!value.isString() || value.asString().empty()) {
      Fail(response, kBadParameter,
           std::string(names[i]) + " must be a non-empty string");
      return;
    }
    filters[i] = value.asString();
  }
  auto text_of = [](std::optional<std::string> const& filter) {
    return filter ? filter->c_str() : nullptr;
  };
  std::unique_ptr<char, FreeText> text(NIVONotifyListFiltered(
      static_cast<int>(limit.value_or(50)), text_of(filters[0]),
      text_of(filters[1]), text_of(filters[2])));
  if (text == nullptr && NLIBCErrGet() == NIVO_ERR_INVALID_ARGUMENT) {
    Fail(response, kBadParameter, NIVONotifyLastReason());
    return;
  }
  if (text == nullptr) {
    Fail(response, kOperationFailed, NIVONotifyLastReason());
    return;
  }
  // The service writes the list as JSON text; it goes out as it is, the
  // largest answer of the API and one the page polls.
  response->SetSuccessJson(text.get());
}

void QueueRetry_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  bool ok = true;
  std::optional<int64_t> id = IntParam(request, "id", &ok);
  if (!ok) {
    Fail(response, kBadParameter, "id must be an integer");
    return;
  }
  // 0 stands for every waiting row at the C interface; no row has it.
  if (id && *id == 0) {
    Fail(response, kBadParameter, "no notification with this id");
    return;
  }
  long long const retried = NIVONotifyRetry(id.value_or(0));
  if (retried < 0) {
    FailWithLastError(response);
    return;
  }
  Json::Value data(Json::objectValue);
  data["retried"] = Json::Int64(retried);
  response->SetSuccess(data);
}

void QueueRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  bool ok = true;
  std::optional<int64_t> id = IntParam(request, "id", &ok);
  if (!ok || !id) {
    Fail(response, kBadParameter, "id must be given as an integer");
    return;
  }
  if (NIVONotifyRemove(*id) != 0) {
    FailWithLastError(response);
    return;
  }
  Json::Value data(Json::objectValue);
  data["removed"] = Json::Int64(*id);
  response->SetSuccess(data);
}
