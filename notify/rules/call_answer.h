// Building the answers of rules_calls.h.
#ifndef NIVO_NOTIFY_RULES_CALL_ANSWER_H_
#define NIVO_NOTIFY_RULES_CALL_ANSWER_H_

#include <optional>
#include <string>

#include "result.h"
#include "rules/rule_codec.h"
#include "rules/rules_calls.h"

namespace nivo::notify::calls {

CallAnswer Success(Json::Value data);
CallAnswer Refused(Refusal const& refusal);
// 4600 {"reason"}: the change as a whole is refused.
CallAnswer RefusedWhole(std::string const& reason);
// 4601 {"reason"}, and the failure recorded as the thread's last error.
CallAnswer Failed(syslib::Status const& status);
CallAnswer Stale(std::string const& revision);

// The optional "revision" of `params`: false with `answer` set when it is
// there but not a text.
bool GivenRevision(Json::Value const& params, std::optional<std::string>* given,
                   CallAnswer* answer);

// The "name" of `params`: false with `answer` set when it is not a name.
bool GivenName(Json::Value const& params, std::string* name,
               CallAnswer* answer);

// One record of a change of the rules, groups or mute
// (nivo/event_codes.h), written once the change is stored.
struct ChangeRecord {
  int code = 0;  // 0: nothing to record
  std::string text1;
  std::string name;
  std::string what;
};
void Record(ChangeRecord const& record);

}  // namespace nivo::notify::calls

#endif  // NIVO_NOTIFY_RULES_CALL_ANSWER_H_
