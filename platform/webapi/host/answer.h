// The JSON answers of the web API.
//
//   success:        HTTP 200 {"success":true,"data":<data>}
//   module error:   HTTP 200 {"success":false,"error":{"code":N,"data":<data>}}
//   host refusal:   HTTP <status> {"success":false,"error":{"code":<status>,
//                                  "data":{"reason":"<reason>"}}}
#ifndef NIVO_WEBAPI_HOST_ANSWER_H_
#define NIVO_WEBAPI_HOST_ANSWER_H_

#include <json/value.h>

#include <string>

namespace nivo::host {

struct Answer {
  int http_status = 200;
  Json::Value body;
  // A success whose data came as JSON text (APIResponse::SetSuccessJson):
  // sent as it is in the place of body's "data".
  std::string data_json;
};

// The data is taken by value: a caller that is done with it moves it in.
Answer Success(Json::Value data);
// A success whose data is already JSON text. REQUIRES: valid JSON.
Answer SuccessJson(std::string data_json);
Answer ModuleError(int code, Json::Value data);
Answer Refusal(int http_status, std::string const& reason);

// The answer's JSON text and a line feed: exactly what WriteJson
// (json_codec.h) writes, made directly into one string without a stream.
// Values it does not write itself (a real number, a text that is not UTF-8)
// are left to WriteJson.
std::string EncodeAnswer(Json::Value const& body);
// The text of `answer`: EncodeAnswer(body), or for data given as text
// {"data":<data_json>,"success":true} and a line feed, the members in the
// order EncodeAnswer writes them.
std::string EncodeAnswer(Answer const& answer);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_ANSWER_H_
