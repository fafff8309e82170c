// The entry call of a JSON body in its plain form, read without building a
// JSON document: one object with only "api" and "method" as strings of
// printable ASCII without escapes, and "version" as a decimal integer
// literal, each once, with JSON white space anywhere between tokens. Every
// such body is valid JSON and means exactly that call; any other body
// (params, escapes, other members, repeated ones, other numbers) gives
// nullopt and is left to the full decoder (DecodeJsonCall, entry_call.h).
#ifndef NIVO_WEBAPI_HOST_PLAIN_CALL_H_
#define NIVO_WEBAPI_HOST_PLAIN_CALL_H_

#include <optional>
#include <string_view>

#include "entry_call.h"

namespace nivo::host {

std::optional<EntryCall> DecodePlainJsonCall(std::string_view body);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_PLAIN_CALL_H_
