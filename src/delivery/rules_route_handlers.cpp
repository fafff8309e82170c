#include "rules_route_handlers.h"

#include <json/reader.h>
#include <json/value.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "nivo/error.h"
#include "nivo/notify.h"
#include "nivo/rules.h"

namespace {

constexpr int kBadParameter = 4600;
constexpr int kOperationFailed = 4601;

void RefuseParam(NIVO::APIResponse* response, char const* param,
                 std::string const& reason) {
  syslog(LOG_ERR, "rules: bad parameter %s", param);
  Json::Value data(Json::objectValue);
  data["param"] = param;
  data["reason"] = reason;
  response->SetError(kBadParameter, data);
}

void Failed(NIVO::APIResponse* response, char const* what) {
  syslog(LOG_ERR, "rules: %s failed.[0x%04X]", what,
         static_cast<unsigned>(NLIBCErrGet()));
  Json::Value data(Json::objectValue);
  data["reason"] = std::string(what) + " failed: the rules or the mail "
                                       "settings could not be read";
  response->SetError(kOperationFailed, data);
}

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Answers the service's JSON text as the call's data.
void AnswerJson(NIVO::APIResponse* response, Text const& text,
                char const* what) {
  Json::Value data;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  char const* begin = text.get();
  std::string errors;
  if (!reader->parse(begin, begin + std::char_traits<char>::length(begin),
                     &data, &errors)) {
    Failed(response, what);
    return;
  }
  response->SetSuccess(data);
}

}  // namespace

void RulesPreview_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  Json::Value const event = request->GetParam("event", Json::Value());
  if (!event.isString() || event.asString().empty()) {
    RefuseParam(response, "event", "an event name is required");
    return;
  }
  std::string severity;
  bool const has_severity = request->HasParam("severity");
  if (has_severity) {
    Json::Value const value = request->GetParam("severity", Json::Value());
    if (!value.isString()) {
      RefuseParam(response, "severity", "not a string");
      return;
    }
    severity = value.asString();
    if (severity != "critical" && severity != "error" &&
        severity != "warning" && severity != "notice" && severity != "info") {
      RefuseParam(response, "severity",
                  "not one of critical, error, warning, notice, info");
      return;
    }
  }
  std::vector<std::string> fields;
  if (request->HasParam("fields")) {
    Json::Value const value = request->GetParam("fields", Json::Value());
    if (!value.isObject() && !value.isNull()) {
      RefuseParam(response, "fields", "not an object of texts");
      return;
    }
    for (std::string const& name : value.getMemberNames()) {
      if (!value[name].isString() || name.empty() ||
          name.find('=') != std::string::npos) {
        RefuseParam(response, "fields",
                    "each field needs a name without '=' and a text");
        return;
      }
      fields.push_back(name + "=" + value[name].asString());
    }
  }
  std::vector<char const*> field_list;
  for (std::string const& f : fields) field_list.push_back(f.c_str());
  field_list.push_back(nullptr);
  Text const answer(NIVORulesPreview(event.asString().c_str(),
                                     has_severity ? severity.c_str() : nullptr,
                                     field_list.data()));
  if (!answer) {
    Failed(response, "Rules preview");
    return;
  }
  AnswerJson(response, answer, "Rules preview");
}

void RulesTest_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  Json::Value const name = request->GetParam("name", Json::Value());
  if (!name.isString() || name.asString().empty()) {
    RefuseParam(response, "name", "a rule name is required");
    return;
  }
  Text const answer(NIVORulesTest(name.asString().c_str()));
  if (!answer) {
    if (NLIBCErrGet() == NIVO_ERR_NOT_FOUND) {
      RefuseParam(response, "name", "there is no such rule");
      return;
    }
    Failed(response, "Rules test");
    return;
  }
  AnswerJson(response, answer, "Rules test");
}
