// How the Events, Rules and Groups handlers hand a request to the rules'
// C interface (nivo/rules.h) and answer what it answers, as it is.
#ifndef NIVO_DELIVERY_RULES_ANSWER_H_
#define NIVO_DELIVERY_RULES_ANSWER_H_

#include <json/value.h>

#include <initializer_list>
#include <string>

#include "nivo/webapi.h"

namespace nivo::delivery {

// The parameters named in `names` that the request has, as JSON text of
// one object.
std::string RulesParams(NIVO::APIRequest* request,
                        std::initializer_list<char const*> names);

// Answers `code` and the JSON text `answer` of a nivo/rules.h function
// (releasing it); `what` names the call in the system-log line that every
// failure writes.
void AnswerRules(char const* what, int code, char* answer,
                 NIVO::APIResponse* response);
// The same with the answer's data as a value.
void AnswerRulesData(char const* what, int code, Json::Value const& data,
                     NIVO::APIResponse* response);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_RULES_ANSWER_H_
