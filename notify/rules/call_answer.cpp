/*
 * Builds the code and JSON data that a rules call answers with, and reads the parameters calls
 * have in common. The Given functions return false once they have filled `answer`, so a caller can
 * pass that answer on and stop. Record writes the event for a change.
 */
#include "rules/call_answer.h"

#include <ctime>

#include "nivo/event_codes.h"
#include "write_batch.h"

namespace nivo::notify::calls {

CallAnswer Success(Json::Value data) { return CallAnswer{0, std::move(data)}; }

CallAnswer Refused(Refusal const& refusal) {
  Json::Value data(Json::objectValue);
  data["param"] = refusal.param;
  data["reason"] = refusal.reason;
  // Present only for a refusal that has a position, so readers must treat the member as optional.
  if (refusal.position) data["position"] = Json::UInt64(*refusal.position);
  return CallAnswer{kCallRefused, data};
}

CallAnswer RefusedWhole(std::string const& reason) {
  Json::Value data(Json::objectValue);
  data["reason"] = reason;
  return CallAnswer{kCallRefused, data};
}

CallAnswer Failed(syslib::Status const& status) {
  // Besides the reason in the answer, the status is left as the thread's last error.
  status.SetAsLastError();
  Json::Value data(Json::objectValue);
  data["reason"] = status.message();
  return CallAnswer{kCallFailed, data};
}

CallAnswer Stale(std::string const& revision) {
  Json::Value data(Json::objectValue);
  data["revision"] = revision;
  return CallAnswer{kCallStale, data};
}

bool GivenRevision(Json::Value const& params, std::optional<std::string>* given,
                   CallAnswer* answer) {
  Json::Value const& revision = params["revision"];
  // A missing member and an explicit null are alike here: the call succeeds and `given` keeps what
  // the caller put there.
  if (revision.isNull()) return true;
  if (!revision.isString()) {
    *answer = Refused({"revision", "is not a text", std::nullopt});
    return false;
  }
  *given = revision.asString();
  return true;
}

bool GivenName(Json::Value const& params, std::string* name,
               CallAnswer* answer) {
  Json::Value const& value = params["name"];
  if (!value.isString()) {
    *answer = Refused({"name", "is not a text", std::nullopt});
    return false;
  }
  *name = value.asString();
  // `name` is assigned before this check, so after a false return it may hold the refused text;
  // use it only on true.
  if (std::string problem = NameProblem(*name); !problem.empty()) {
    *answer = Refused({"name", problem, std::nullopt});
    return false;
  }
  return true;
}

void Record(ChangeRecord const& record) {
  // Lets callers pass a default ChangeRecord when a change has nothing to record.
  if (record.code == 0) return;
  // A record that cannot be written has its own system-log line.
  (void)syslib::RecordEvent(
      syslib::PendingEvent{static_cast<int64_t>(std::time(nullptr)),
                           NIVO_EVENT_LEVEL_INFO,
                           NIVO_EVENT_CATEGORY_SETTINGS,
                           static_cast<uint32_t>(record.code),
                           {record.text1, record.name, record.what, ""}});
}

}  // namespace nivo::notify::calls
