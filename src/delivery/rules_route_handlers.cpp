/*
 * Passes those preview and test parameters that the request has to the rules' C interface as JSON
 * text, then hands the code and the answer to AnswerRules, which frees the answer and fills the
 * response.
 */
#include "rules_route_handlers.h"

#include "nivo/rules.h"
#include "rules_answer.h"

using nivo::delivery::AnswerRules;
using nivo::delivery::RulesParams;

void RulesPreview_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVORulesPreview(
      RulesParams(request, {"event", "severity", "fields"}).c_str(), &answer);
  AnswerRules("Rules/preview", code, answer, response);
}

void RulesTest_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code =
      NIVORulesTest(RulesParams(request, {"name"}).c_str(), &answer);
  AnswerRules("Rules/test", code, answer, response);
}
