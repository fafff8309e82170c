// The rules' C interface for the delivery module (nivo/rules.h): preview,
// test and the time zone. Translates between C and the service's C++ here.
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/rules.h"
#include "rules/device_time_zone.h"
#include "rules/route.h"
#include "rules/rule_test_send.h"
#include "rules/rules_preview.h"

namespace {

using nivo::syslib::Status;

// Null is the sign of failure and comes with the last error set; a text clears the last error, so
// an old one is not taken for this call's.
char* Copy(std::string const& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
    return nullptr;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  nivo::syslib::ClearLastError();
  return out;
}

std::string Compact(Json::Value const& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// The result is null in every case, so a body can refuse with a single return statement.
char* Refuse(std::string const& reason) {
  NIVO_FAILURE(nivo::syslib::kErrInvalidArgument, reason).SetAsLastError();
  return nullptr;
}

// Runs `body`; an exception (only std::bad_alloc is expected) is a failure
// and never crosses the C boundary.
template <typename Body>
char* Guarded(Body body) {
  try {
    return body();
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
    return nullptr;
  }
}

}  // namespace

extern "C" {

char* NIVORulesPreview(char const* event, char const* severity,
                       char const* const* fields) {
  // The return type is spelled out because the body returns both nullptr and char*, from which
  // none could be deduced.
  return Guarded([&]() -> char* {
    if (event == nullptr) return Refuse("no event");
    nivo::notify::Event e;
    e.event = event;
    // A missing severity takes the event's default, but an unknown word is refused and does not
    // fall back to it.
    if (severity == nullptr) {
      e.severity = nivo::notify::DefaultSeverityOf(e.event);
    } else if (auto parsed = nivo::notify::ParseSeverity(severity)) {
      e.severity = *parsed;
    } else {
      return Refuse("unknown severity");
    }
    // The array ends at its first null entry; a null `fields` means no fields.
    for (char const* const* p = fields; p != nullptr && *p != nullptr; ++p) {
      // The first '=' splits the field: "a=b=c" gives key "a" and value "b=c", and "a=" gives an
      // empty value.
      char const* equals = std::strchr(*p, '=');
      if (equals == nullptr) return Refuse("a field is not KEY=VALUE");
      e.fields.emplace_back(std::string(*p, equals), std::string(equals + 1));
    }
    auto preview = nivo::notify::PreviewRoute(e, std::time(nullptr));
    if (!preview.ok()) {
      preview.status().SetAsLastError();
      return nullptr;
    }
    return Copy(Compact(preview.value()));
  });
}

char* NIVORulesTest(char const* name) {
  return Guarded([&]() -> char* {
    if (name == nullptr) return Refuse("no rule name");
    auto sent = nivo::notify::SendRuleTest(name, std::time(nullptr));
    // This is the failure of the whole test. A group whose send failed is still part of a
    // successful answer, with its own entry below.
    if (!sent.ok()) {
      sent.status().SetAsLastError();
      return nullptr;
    }
    Json::Value results(Json::arrayValue);
    for (auto const& r : sent.value()) {
      Json::Value entry(Json::objectValue);
      entry["group"] = r.group;
      Json::Value addresses(Json::arrayValue);
      for (auto const& a : r.addresses) addresses.append(a);
      entry["addresses"] = addresses;
      // The same text goes under one of two keys, so an entry has either "reply" or "err_msg", and
      // the key tells whether the send worked.
      entry[r.sent ? "reply" : "err_msg"] = r.text;
      results.append(entry);
    }
    Json::Value out(Json::objectValue);
    out["results"] = results;
    return Copy(Compact(out));
  });
}

char* NIVORulesTimeZone(void) {
  // The pointer from DeviceTimeZone lives until the end of this expression, so the zone still
  // exists while Copy reads its name.
  return Guarded([] { return Copy(nivo::notify::DeviceTimeZone()->name()); });
}

}  // extern "C"
