// The targets' C interface (nivo/targets.h): JSON text in and out of the
// calls of rules/targets/targets_calls.h, and no exception across it.
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/targets.h"
#include "result.h"
#include "rules/targets/targets_calls.h"

namespace {

using nivo::notify::CallAnswer;

int Answer(CallAnswer const& answer, char** out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // The text is complete before memory for the answer is taken, so an exception while writing
  // leaves `*out` null and leaks nothing.
  std::string const text = Json::writeString(builder, answer.data);
  *out = static_cast<char*>(std::malloc(text.size() + 1));
  if (*out == nullptr) return NIVO_RULES_FAILED;
  std::memcpy(*out, text.c_str(), text.size() + 1);
  // Refusals clear the last error too, as their reason is in the JSON; only a failure leaves it as
  // it was.
  if (answer.code != NIVO_RULES_FAILED) nivo::syslib::ClearLastError();
  return answer.code;
}

// Runs `call` on the parameters (none for nullptr), turning an exception
// (only std::bad_alloc is expected) into a failure.
template <typename Call>
int Guarded(char const* params, bool with_params, char** out, Call call) {
  if (out == nullptr) return NIVO_RULES_FAILED;
  *out = nullptr;
  try {
    // The value starts as an empty object, which is what a call without parameters is given.
    Json::Value value(Json::objectValue);
    // The flag tells a call that takes no parameters from one whose caller passed null: the first
    // runs, the second is refused.
    if (with_params) {
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
      std::size_t const size = params != nullptr ? std::strlen(params) : 0;
      if (params == nullptr ||
          !reader->parse(params, params + size, &value, nullptr) ||
          !value.isObject()) {
        Json::Value data(Json::objectValue);
        data["reason"] = "the parameters are not a JSON object";
        // The refusal takes the same way out as an answer, so the caller gets JSON to read and
        // free here too, and `call` is not run.
        return Answer(CallAnswer{NIVO_RULES_REFUSED, data}, out);
      }
    }
    return Answer(call(value), out);
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
    return NIVO_RULES_FAILED;
  }
}

}  // namespace

extern "C" {

int NIVOTargetsList(char** answer) {
  // The object is ignored; the parameter is there because Guarded passes one to each call.
  return Guarded(nullptr, false, answer, [](Json::Value const&) {
    return nivo::notify::ListTargets();
  });
}

int NIVOTargetsSet(char const* params, char** answer) {
  return Guarded(params, true, answer, nivo::notify::SetTarget);
}

int NIVOTargetsRemove(char const* params, char** answer) {
  return Guarded(params, true, answer, nivo::notify::RemoveTarget);
}

int NIVOTargetsTest(char const* params, char** answer) {
  return Guarded(params, true, answer, nivo::notify::TestTarget);
}

}  // extern "C"
