/*
 * Serves the target calls by passing the request's parameters as JSON text to the targets' C
 * interface and answering its result through AnswerRules. Two calls do more: set first checks a
 * given CA certificate and refuses a bad one before the interface is called, and test handles the
 * not-sent code itself. Each answer text is freed once, either by AnswerRules or by Parsed.
 */
#include "targets_handlers.h"

#include <json/reader.h>
#include <syslog.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "nivo/targets.h"
#include "rules_answer.h"
#include "transport_ca.h"

using nivo::delivery::AnswerRules;
using nivo::delivery::AnswerRulesData;
using nivo::delivery::RulesParams;

namespace {

// Takes ownership of the answer and frees it after parsing; a null answer gives a null value.
Json::Value Parsed(char* answer) {
  Json::Value data;
  if (answer != nullptr) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    (void)reader->parse(answer, answer + std::strlen(answer), &data, nullptr);
    NIVORulesFree(answer);
  }
  return data;
}

}  // namespace

void TargetsList_v1(NIVO::APIRequest* /*request*/,
                    NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVOTargetsList(&answer);
  AnswerRules("Targets/list", code, answer, response);
}

void TargetsSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  if (request->HasParam("target")) {
    Json::Value const target = request->GetParam("target", {});
    // Refers into target without copying, so target must outlive it. Since target is const,
    // looking up a missing member yields the null value instead of inserting one.
    Json::Value const& ca = target.isObject() && target["settings"].isObject()
                                ? target["settings"]["ca_cert"]
                                : Json::Value::nullSingleton();
    // An absent, empty or non-string certificate skips this check and goes on to the C interface
    // with the other members.
    if (ca.isString() && !ca.asString().empty()) {
      std::string reason;
      if (!nivo::delivery::ReadCaCertificates(ca.asString(), time(nullptr),
                                              &reason)) {
        Json::Value data(Json::objectValue);
        data["param"] = "target.settings.ca_cert";
        data["reason"] = reason;
        AnswerRulesData("Targets/set", NIVO_RULES_REFUSED, data, response);
        return;
      }
    }
  }
  char* answer = nullptr;
  int const code = NIVOTargetsSet(
      RulesParams(request, {"target", "revision"}).c_str(), &answer);
  AnswerRules("Targets/set", code, answer, response);
}

void TargetsRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVOTargetsRemove(
      RulesParams(request, {"name", "revision"}).c_str(), &answer);
  AnswerRules("Targets/remove", code, answer, response);
}

void TargetsTest_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  char* answer = nullptr;
  int const code = NIVOTargetsTest(
      RulesParams(request, {"name", "severity"}).c_str(), &answer);
  // This code's reason is in "err_msg", while AnswerRules logs "reason" or "param", so it gets its
  // own log line below.
  if (code != NIVO_TARGETS_NOT_SENT) {
    AnswerRules("Targets/test", code, answer, response);
    return;
  }
  Json::Value const data = Parsed(answer);
  // The service's text shows an address by its host alone: no secret.
  syslog(LOG_ERR, "targets_api Targets/test not sent: %s",
         data.isObject() ? data.get("err_msg", "").asCString() : "");
  response->SetError(code, data);
}
