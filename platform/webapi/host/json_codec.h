// JSON in and out of the host, with a nesting cap.
//
// Every text is parsed with at most kMaxJsonDepth levels of arrays and
// objects; deeper input is refused, never parsed by recursion without bound.
#ifndef NIVO_WEBAPI_HOST_JSON_CODEC_H_
#define NIVO_WEBAPI_HOST_JSON_CODEC_H_

#include <json/value.h>

#include <string>
#include <string_view>

#include "status.h"

namespace nivo::host {

inline constexpr int kMaxJsonDepth = 64;

// A request document: strict JSON whose root is an object or an array, with
// no trailing text, comments or duplicate keys.
Result<Json::Value> ParseJsonDocument(std::string_view text);

// One JSON value of any type (a form field): strict JSON except that the root
// may be a scalar. `too_deep` is set when the text failed only by nesting.
Result<Json::Value> ParseJsonValue(std::string_view text, bool* too_deep);

// Compact JSON; non-ASCII text is written as \u escapes.
std::string WriteJson(Json::Value const& value);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_JSON_CODEC_H_
