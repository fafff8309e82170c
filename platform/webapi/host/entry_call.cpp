/*
 * Turns a request body, form or JSON, into an EntryCall with api, version, method and parameters.
 * BodyTypeOf classifies the Content-Type; DecodeFormCall splits and unescapes fields through
 * DecodeForm, while DecodeJsonCall tries a short decoder before the full parser. Both check that
 * the three required fields are present and well typed, and report bad input as an error Status.
 */
#include "entry_call.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "json_codec.h"
#include "plain_call.h"

namespace nivo::host {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: %41 gives A, while %4 at the end of the text
      // is an error.
      if (i + 2 >= text.size())
        return Status::Error("bad percent escape in form");
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0)
        return Status::Error("bad percent escape in form");
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool ParseVersion(std::string const& text, int* version) {
  // Nine digits at most keep the value within a 32-bit int, so atoi cannot overflow. Signs and
  // blanks fail the digit test below.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *version = std::atoi(text.c_str());
  return true;
}

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

BodyType BodyTypeOf(std::string_view content_type) {
  // Parameters after the semicolon are cut off, and without one the whole text is kept.
  // Application/JSON ; charset=utf-8 is lowercased and, once the trailing blank is gone, matches
  // application/json.
  std::string type = Lowercase(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.pop_back();
  }
  if (type == "application/x-www-form-urlencoded") return BodyType::kForm;
  if (type == "application/json") return BodyType::kJson;
  return BodyType::kOther;
}

Result<std::vector<std::pair<std::string, std::string>>> DecodeForm(
    std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    // Splitting comes before unescaping, so an escaped & or = inside a name or value stays data.
    // Empty pieces are skipped: a=1&&b gives a with 1 and b with an empty value.
    std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      Result<std::string> name = Unescape(pair.substr(0, equals));
      if (!name.ok()) return name.status();
      Result<std::string> value =
          Unescape(equals == std::string_view::npos ? std::string_view()
                                                    : pair.substr(equals + 1));
      if (!value.ok()) return value.status();
      if (name.value().empty()) return Status::Error("form field without name");
      // Checked after unescaping, since percent escapes can produce arbitrary bytes.
      if (!IsUtf8(name.value()) || !IsUtf8(value.value())) {
        return Status::Error("form field is not UTF-8 text");
      }
      fields.emplace_back(std::move(name.value()), std::move(value.value()));
    }
    // When the last piece ends at the end of the body, this steps one past it and ends the loop.
    start = end + 1;
  }
  return fields;
}

Result<EntryCall> DecodeFormCall(std::string_view body) {
  auto fields = DecodeForm(body);
  if (!fields.ok()) return fields.status();
  EntryCall call;
  bool has_api = false, has_version = false, has_method = false;
  for (auto& [name, value] : fields.value()) {
    // Stays null for a name other than the three fixed ones, which then falls through to the
    // parameters. Repeats are refused in both groups, so no value silently wins over another.
    bool* seen = nullptr;
    if (name == "api") seen = &has_api;
    if (name == "version") seen = &has_version;
    if (name == "method") seen = &has_method;
    if (seen != nullptr) {
      if (*seen) return Status::Error("repeated field " + name);
      *seen = true;
      if (name == "api") call.api = value;
      if (name == "method") call.method = value;
      if (name == "version" && !ParseVersion(value, &call.version)) {
        return Status::Error("version is not an integer");
      }
      continue;
    }
    if (call.params.isMember(name)) {
      return Status::Error("repeated parameter");
    }
    bool too_deep = false;
    // A value that parses as JSON keeps its type and one that does not is taken as plain text:
    // limit=5 gives a number, name=abc the string abc. Too deep nesting is an error, not text.
    Result<Json::Value> parsed = ParseJsonValue(value, &too_deep);
    if (too_deep) return Status::Error("parameter nested too deeply");
    call.params[name] = parsed.ok() ? parsed.value() : Json::Value(value);
  }
  // Tested after the loop because the fields may come in any order.
  if (!has_api || !has_version || !has_method) {
    return Status::Error("api, version and method are required");
  }
  return call;
}

Result<EntryCall> DecodeJsonCall(std::string_view body) {
  // Reads without a parameter (Conf/get, Auth/get) take the short way.
  if (std::optional<EntryCall> plain = DecodePlainJsonCall(body)) {
    return std::move(*plain);
  }
  if (!IsUtf8(body)) return Status::Error("request body is not UTF-8 text");
  Result<Json::Value> parsed = ParseJsonDocument(body);
  if (!parsed.ok()) return parsed.status();
  Json::Value const& root = parsed.value();
  if (!root.isObject()) return Status::Error("request is not a JSON object");
  // Looked up through the const reference, a missing member reads as null instead of being
  // inserted, and so fails the type checks below.
  Json::Value const& api = root["api"];
  Json::Value const& version = root["version"];
  Json::Value const& method = root["method"];
  if (!api.isString() || !method.isString()) {
    return Status::Error("api and method must be strings");
  }
  // isInt also checks the range, so asInt below cannot throw for a number too large for int.
  if (!version.isInt()) {
    return Status::Error("version must be an integer");
  }
  EntryCall call;
  call.api = api.asString();
  call.version = version.asInt();
  call.method = method.asString();
  if (root.isMember("params")) {
    // Taken through the non-const value so that the object can be moved out instead of copied. A
    // null is treated like an absent member and leaves the call's params as they were.
    Json::Value& params = parsed.value()["params"];
    if (!params.isObject() && !params.isNull()) {
      return Status::Error("params must be an object");
    }
    if (params.isObject()) call.params = std::move(params);
  }
  return call;
}

}  // namespace nivo::host
