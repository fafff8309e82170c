#include "answer.h"

#include <utility>

namespace nivo::host {

Answer Success(Json::Value data) {
  Answer answer;
  answer.body["success"] = true;
  answer.body["data"] = std::move(data);
  return answer;
}

Answer ModuleError(int code, Json::Value data) {
  Answer answer;
  answer.body["success"] = false;
  answer.body["error"]["code"] = code;
  answer.body["error"]["data"] = std::move(data);
  return answer;
}

Answer Refusal(int http_status, std::string const& reason) {
  Answer answer;
  answer.http_status = http_status;
  answer.body["success"] = false;
  answer.body["error"]["code"] = http_status;
  answer.body["error"]["data"]["reason"] = reason;
  return answer;
}

}  // namespace nivo::host
