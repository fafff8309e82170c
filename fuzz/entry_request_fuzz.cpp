// Fuzz target: the host's decoding of POST /webapi/entry and its caller gate.
//
// Input fields: Content-Type, HTTP method, Origin, Host, Authorization,
// session cookie, X-CSRF-Token, body. In the credential fields "$TOKEN",
// "$SESSION" and "$CSRF" stand for the live secrets, which the fuzzer could
// not guess. Properties:
// - both body decoders end in a call or a one-line refusal; a decoded call
//   has an object of parameters that writes as JSON which reads back and
//   writes to the same text when its texts are UTF-8 (a form may carry any
//   byte; the writer replaces what is not UTF-8, so only then may distinct
//   names collapse into one);
// - a body that the plain decoder reads is valid JSON that the JSON reader
//   reads as the same api, version and method with no parameters;
// - the gate lets in exactly the right bearer token, or a live session with
//   its CSRF token on POST, and answers only 200, 401 or 403 with a one-line
//   reason;
// - the host's own origin is always same-origin.
#include <sodium.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "auth_gate.h"
#include "credentials.h"
#include "entry_call.h"
#include "fuzz_fields.h"
#include "json_codec.h"
#include "plain_call.h"
#include "sessions.h"

namespace {

using nivo::host::Credentials;
using nivo::host::EntryCall;
using nivo::host::IsUtf8;
using nivo::host::Result;
using nivo::host::SessionTable;

struct Secrets {
  Credentials credentials;
  std::string token;
  SessionTable sessions;
  SessionTable::NewSession session;
};

Secrets& Live() {
  static Secrets* secrets = [] {
    if (sodium_init() < 0) std::abort();
    auto* s = new Secrets();
    s->token = s->credentials.NewToken();
    s->session = s->sessions.Create(SessionTable::Clock::now());
    return s;
  }();
  return *secrets;
}

bool IsOneLine(std::string const& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

std::string Substitute(std::string const& field, std::string const& name,
                       std::string const& secret) {
  return field == name ? secret : field;
}

bool AllUtf8(Json::Value const& value) {
  if (value.isString()) return IsUtf8(value.asString());
  if (value.isArray()) {
    for (Json::Value const& element : value) {
      if (!AllUtf8(element)) return false;
    }
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsUtf8(it.name()) || !AllUtf8(*it)) return false;
    }
  }
  return true;
}

void CheckCall(Result<EntryCall> const& call) {
  if (!call.ok()) {
    NIVO_FUZZ_CHECK(IsOneLine(call.status().message()));
    return;
  }
  Json::Value const& params = call.value().params;
  NIVO_FUZZ_CHECK(params.isObject());
  std::string const written = nivo::host::WriteJson(params);
  Result<Json::Value> reread = nivo::host::ParseJsonDocument(written);
  if (!AllUtf8(params)) return;
  NIVO_FUZZ_CHECK(reread.ok());
  NIVO_FUZZ_CHECK(nivo::host::WriteJson(reread.value()) == written);
}

void CheckPlainCall(std::string const& body) {
  std::optional<EntryCall> plain = nivo::host::DecodePlainJsonCall(body);
  if (!plain) return;
  Result<Json::Value> read = nivo::host::ParseJsonDocument(body);
  NIVO_FUZZ_CHECK(read.ok() && read.value().isObject());
  Json::Value const& root = read.value();
  NIVO_FUZZ_CHECK(root.size() == 3 && root["version"].isInt());
  NIVO_FUZZ_CHECK(root["api"].asString() == plain->api);
  NIVO_FUZZ_CHECK(root["version"].asInt() == plain->version);
  NIVO_FUZZ_CHECK(root["method"].asString() == plain->method);
  NIVO_FUZZ_CHECK(plain->params == Json::Value(Json::objectValue));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::vector<std::string> f = nivo::fuzz::SplitFields(data, size, 8);
  std::string const& content_type = f[0];
  std::string const& http_method = f[1];
  std::string const& origin = f[2];
  std::string const& host = f[3];
  std::string const& body = f[7];
  Secrets& live = Live();

  nivo::host::BodyTypeOf(content_type);
  CheckCall(nivo::host::DecodeFormCall(body));
  CheckCall(nivo::host::DecodeJsonCall(body));
  CheckPlainCall(body);

  bool const tls = !host.empty() && (host.front() & 1);
  NIVO_FUZZ_CHECK(nivo::host::IsSameOrigin("", tls, host));
  if (!host.empty()) {
    NIVO_FUZZ_CHECK(nivo::host::IsSameOrigin(
        (tls ? "https://" : "http://") + host, tls, host));
  }
  nivo::host::IsSameOrigin(origin, tls, host);

  nivo::host::RequestCredentials request;
  request.method = http_method;
  request.authorization = Substitute(f[4], "$TOKEN", "Bearer " + live.token);
  request.session_cookie = Substitute(f[5], "$SESSION", live.session.id);
  request.csrf = Substitute(f[6], "$CSRF", live.session.csrf);
  nivo::host::GateResult gate =
      nivo::host::CheckCaller(request, live.credentials, &live.sessions);
  NIVO_FUZZ_CHECK(gate.http_status == 200 || gate.http_status == 401 ||
                  gate.http_status == 403);
  NIVO_FUZZ_CHECK(IsOneLine(gate.reason));
  bool const right_token = request.authorization == "Bearer " + live.token;
  bool const live_session = request.session_cookie == live.session.id;
  bool const safe_method = http_method == "GET" || http_method == "HEAD";
  bool const right_csrf = request.csrf == live.session.csrf;
  bool expected = false;
  if (!request.authorization.empty()) {
    // The scheme's case does not matter; the token's does.
    expected =
        request.authorization.size() == 7 + live.token.size() &&
        request.authorization.compare(7, std::string::npos, live.token) == 0 &&
        (right_token ||
         strncasecmp(request.authorization.c_str(), "Bearer ", 7) == 0);
  } else {
    expected = live_session && (safe_method || right_csrf);
  }
  NIVO_FUZZ_CHECK((gate.http_status == 200) == expected);
  return 0;
}
