// Decoding the body of POST /webapi/entry into one API call.
//
// Two wire forms give the same call:
// - application/x-www-form-urlencoded: fields "api", "version" (a decimal
//   integer), "method", and one field per parameter whose value is decoded
//   as JSON, or taken as a JSON string when it is not valid JSON;
// - application/json: {"api": "...", "version": 1, "method": "...",
//   "params": {...}} ("params" optional).
// A failure means a malformed request (HTTP 400); its message is safe to
// show to the client (it names no value).
#ifndef NIVO_WEBAPI_HOST_ENTRY_CALL_H_
#define NIVO_WEBAPI_HOST_ENTRY_CALL_H_

#include <json/value.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.h"
#include "utf8.h"

namespace nivo::host {

struct EntryCall {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

enum class BodyType { kForm, kJson, kOther };

// Request text must be UTF-8 (utf8.h): the answer's JSON writer would turn
// other bytes into U+FFFD, so two different names or values could come back
// as one.
using nivo::syslib::IsUtf8;

// The body type named by a Content-Type header value (parameters ignored).
BodyType BodyTypeOf(std::string_view content_type);

// name=value pairs of a urlencoded text, '+' and %XX decoded.
Result<std::vector<std::pair<std::string, std::string>>> DecodeForm(
    std::string_view body);

Result<EntryCall> DecodeFormCall(std::string_view body);
Result<EntryCall> DecodeJsonCall(std::string_view body);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_ENTRY_CALL_H_
