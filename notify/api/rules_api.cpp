// The rules' C interface (nivo/rules.h): JSON text in and out of the calls
// of rules/rules_calls.h, and no exception across it.
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/rules.h"
#include "result.h"
#include "rules/route_calls.h"
#include "rules/rules_calls.h"

namespace {

using nivo::notify::CallAnswer;

// The memory comes from malloc because NIVORulesFree hands it to free. The extra byte takes the
// closing NUL of c_str().
char* Copy(std::string const& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

int Answer(CallAnswer const& answer, char** out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  *out = Copy(Json::writeString(builder, answer.data));
  if (*out == nullptr) return NIVO_RULES_FAILED;
  // A refusal clears the last error as a success does, since its reason is in the JSON. After
  // NIVO_RULES_FAILED, whatever the call left there stays for the caller to read.
  if (answer.code != NIVO_RULES_FAILED) nivo::syslib::ClearLastError();
  return answer.code;
}

// Runs `call`, turning an exception (only std::bad_alloc is expected) into
// a failure.
template <typename Call>
int Guarded(char** out, Call call) {
  // Without a place for the answer the call is not run at all, so a set or remove with a null
  // `out` changes nothing.
  if (out == nullptr) return NIVO_RULES_FAILED;
  *out = nullptr;
  try {
    // Writing the JSON allocates too, so it stays inside the try together with the call.
    return Answer(call(), out);
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
    return NIVO_RULES_FAILED;
  }
}

// The parameters as an object, or the refusal when they are not one.
bool Parse(char const* params, Json::Value* value, CallAnswer* refused) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  std::size_t const size = params != nullptr ? std::strlen(params) : 0;
  // The null test comes first, so the reader never gets a null pointer. Valid JSON of another
  // kind, such as [1], parses but is refused by the last test; all three cases give the same
  // reason.
  if (params == nullptr ||
      !reader->parse(params, params + size, value, nullptr) ||
      !value->isObject()) {
    Json::Value data(Json::objectValue);
    data["reason"] = "the parameters are not a JSON object";
    *refused = CallAnswer{NIVO_RULES_REFUSED, data};
    return false;
  }
  return true;
}

template <typename Call>
int WithParams(char const* params, char** out, Call call) {
  // Parsing runs inside Guarded, so running out of memory there is caught as well. A refusal is
  // returned as an ordinary answer and reaches the caller as JSON, with `call` never run. Both
  // returns must have one type, so `call` has to return a CallAnswer.
  return Guarded(out, [&] {
    Json::Value value;
    CallAnswer refused;
    if (!Parse(params, &value, &refused)) return refused;
    return call(value);
  });
}

}  // namespace

extern "C" {

int NIVOEventsList(char** answer) {
  return Guarded(answer, [] { return nivo::notify::ListEvents(); });
}

int NIVORulesList(char** answer) {
  return Guarded(answer, [] { return nivo::notify::ListRules(); });
}

int NIVORulesSet(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::SetRule);
}

int NIVORulesRemove(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::RemoveRule);
}

int NIVORulesMute(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::MuteRules);
}

int NIVORulesUnmute(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::UnmuteRules);
}

int NIVOGroupsList(char** answer) {
  return Guarded(answer, [] { return nivo::notify::ListGroups(); });
}

int NIVOGroupsSet(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::SetGroup);
}

int NIVOGroupsRemove(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::RemoveGroup);
}

int NIVORulesPreview(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::PreviewRules);
}

int NIVORulesTest(char const* params, char** answer) {
  return WithParams(params, answer, nivo::notify::TestRule);
}

int NIVORulesTimeZone(char** answer) {
  return Guarded(answer, [] { return nivo::notify::TimeZoneAnswer(); });
}

// Null is allowed, as free ignores it.
void NIVORulesFree(char* text) { std::free(text); }

}  // extern "C"
