// "NIVO.Core.Notification.Rules" v1: list, set, remove, mute, unmute.
#include "rules_handlers.h"

#include "nivo/rules.h"
#include "rules_answer.h"

using nivo::delivery::AnswerRules;
using nivo::delivery::RulesParams;

void RulesList_v1(NIVO::APIRequest* /*request*/, NIVO::APIResponse* response) {
  // Starts null, so that a call which sets no answer leaves AnswerRules nothing to parse or free
  // and the response carries a null value.
  char* answer = nullptr;
  int const code = NIVORulesList(&answer);
  AnswerRules("Rules/list", code, answer, response);
}

void RulesSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  // The temporary string behind c_str() lives until the end of this full expression: the text is
  // valid throughout the call, but no pointer to it may be kept.
  int const code =
      NIVORulesSet(RulesParams(request, {"rule", "revision"}).c_str(), &answer);
  AnswerRules("Rules/set", code, answer, response);
}

void RulesRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVORulesRemove(
      RulesParams(request, {"name", "revision"}).c_str(), &answer);
  AnswerRules("Rules/remove", code, answer, response);
}

void RulesMute_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code =
      NIVORulesMute(RulesParams(request, {"until", "drop"}).c_str(), &answer);
  AnswerRules("Rules/mute", code, answer, response);
}

// With no names to copy, the text passed is the empty object {}, whatever parameters the request
// holds.
void RulesUnmute_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVORulesUnmute(RulesParams(request, {}).c_str(), &answer);
  AnswerRules("Rules/unmute", code, answer, response);
}
