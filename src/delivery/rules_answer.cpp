/*
 * Carries a request to the rules' C interface as JSON text, and carries that interface's code and
 * JSON answer back into the response. RulesParams builds the text before the call. AnswerRules
 * parses and frees the answer after it, then leaves logging and replying to AnswerRulesData, which
 * a caller that already holds a value uses directly.
 */
#include "rules_answer.h"

#include <json/reader.h>
#include <json/writer.h>
#include <syslog.h>

#include <cstring>
#include <memory>

#include "nivo/error.h"
#include "nivo/rules.h"

namespace nivo::delivery {

std::string RulesParams(NIVO::APIRequest* request,
                        std::initializer_list<char const*> names) {
  Json::Value params(Json::objectValue);
  for (char const* name : names) {
    // An absent parameter stays out of the object, so the receiver can tell it from one that was
    // given.
    if (request->HasParam(name)) params[name] = request->GetParam(name, {});
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, params);
}

void AnswerRules(char const* what, int code, char* answer,
                 NIVO::APIResponse* response) {
  Json::Value data;
  if (answer != nullptr) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    (void)reader->parse(answer, answer + std::strlen(answer), &data, nullptr);
    // Parsing copied what it needs into data, so the text can go here; the caller's pointer must
    // not be used afterwards.
    NIVORulesFree(answer);
  }
  AnswerRulesData(what, code, data, response);
}

void AnswerRulesData(char const* what, int code, Json::Value const& data,
                     NIVO::APIResponse* response) {
  if (code == 0) {
    response->SetSuccess(data);
    return;
  }
  if (code == NIVO_RULES_FAILED) {
    // The reason is the service's own text: no parameter's value is in it.
    syslog(LOG_ERR, "rules_api %s failed: %s.[0x%04X]", what,
           data.isObject() ? data.get("reason", "").asCString() : "",
           static_cast<unsigned>(NLIBCErrGet()));
  } else {
    syslog(LOG_ERR, "rules_api %s refused: %s", what,
           data.isObject() && data.isMember("param") ? data["param"].asCString()
                                                     : "the change");
  }
  response->SetError(code, data);
}

}  // namespace nivo::delivery
