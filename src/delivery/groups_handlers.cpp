// "NIVO.Core.Notification.Groups" v1: list, set, remove.
#include <json/value.h>

#include <string>

#include "nivo/rules.h"
#include "rules_answer.h"
#include "rules_handlers.h"

using nivo::delivery::AnswerRules;
using nivo::delivery::RulesParams;

namespace {

// The addresses of the group "default" become the stored recipients, so
// they must also pass the check Conf/set makes of them: the page's next
// Conf/set sends them back. Answers 4600 and true when one fails.
bool RefusedAsRecipient(NIVO::APIRequest* request,
                        NIVO::APIResponse* response) {
  Json::Value const group = request->GetParam("group", {});
  if (!group.isObject() || group.get("name", "") != "default") return false;
  Json::Value const addresses = group.get("addresses", {});
  for (Json::ArrayIndex i = 0; addresses.isArray() && i < addresses.size();
       ++i) {
    if (!addresses[i].isString() ||
        NIVO::APIValidator::IsEMail(addresses[i].asString())) {
      continue;
    }
    Json::Value data(Json::objectValue);
    data["param"] = "group.addresses[" + std::to_string(i) + "]";
    data["reason"] = "is not a mail address the mail settings accept";
    nivo::delivery::AnswerRulesData("Groups/set", NIVO_RULES_REFUSED, data,
                                    response);
    return true;
  }
  return false;
}

}  // namespace

void GroupsList_v1(NIVO::APIRequest* /*request*/, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVOGroupsList(&answer);
  AnswerRules("Groups/list", code, answer, response);
}

void GroupsSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  if (RefusedAsRecipient(request, response)) return;
  char* answer = nullptr;
  int const code = NIVOGroupsSet(
      RulesParams(request, {"group", "revision"}).c_str(), &answer);
  AnswerRules("Groups/set", code, answer, response);
}

void GroupsRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVOGroupsRemove(
      RulesParams(request, {"name", "revision"}).c_str(), &answer);
  AnswerRules("Groups/remove", code, answer, response);
}
