// "NIVO.Core.Notification.Events" v1: list, the catalog of the device's
// events: {"events": [{"name", "severity", "description", "fields"}]}.
#include "nivo/rules.h"
#include "rules_answer.h"
#include "rules_handlers.h"

void EventsList_v1(NIVO::APIRequest* /*request*/, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVOEventsList(&answer);
  nivo::delivery::AnswerRules("Events/list", code, answer, response);
}
