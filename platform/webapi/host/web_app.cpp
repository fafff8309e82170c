/*
 * Answers the HTTP requests that libmicrohttpd delivers: the page's files, the JSON API and the
 * two monitoring paths. OnRequest collects a request in an Exchange over several calls and passes
 * it to Handle, which picks ServeFile, ServeMonitoring or HandleApi. The latter two run their
 * checks in a fixed order before doing any work, and are counted so that Drain can wait for them.
 * Answers leave through Send or SendFile, which also count them for the metrics.
 */
#include "web_app.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "entry_call.h"
#include "event_feed.h"
#include "forwarded.h"
#include "invoke.h"
#include "json_codec.h"
#include "log.h"
#include "metrics_text.h"
#include "monitoring.h"
#include "nivosys_host.h"

namespace nivo::host {

// State of one request between the calls of OnRequest. It is allocated on the first call, reached
// through MHD's context pointer, and freed by OnCompleted.
struct WebApp::Exchange {
  std::string url;  // below the base path
  std::string method;
  RequestSource source;
  bool outside_base = false;  // the URL is not under the base path
  bool base_itself = false;   // the URL is the base path without its "/"
  std::string content_type;
  std::string body;
  // Once set, `body` is no longer filled, and the handlers answer 413 when the upload has ended.
  bool too_large = false;
  size_t dropped = 0;  // bytes of an over-long body read and dropped
  int event_limit = kDefaultEventLimit;
  Answer answer;  // of a login
  HeaderList headers;
};

namespace {

// How much of an over-long body is read for the sake of a proper answer: 4194304 bytes.
constexpr size_t kMaxDropped = 4 * 1024 * 1024;
constexpr char kHealthPath[] = "/healthz";
constexpr char kMetricsPath[] = "/metrics";
constexpr char kHealthyBody[] = "{\"status\":\"ok\"}";
constexpr char kFailingBody[] = "{\"status\":\"failing\"}";

enum class Endpoint {
  kEntry,
  kPing,
  kLogin,
  kLogout,
  kSession,
  kInfo,
  kEvents
};

struct EndpointRow {
  char const* path;
  char const* method;
  Endpoint endpoint;
};

// HandleApi looks up the path first and the method second, so a known path with the wrong method
// gets 405 and not 404. Each path may have only one row.
constexpr EndpointRow kEndpoints[] = {
    {"/webapi/entry", "POST", Endpoint::kEntry},
    {"/webapi/ping", "POST", Endpoint::kPing},
    {"/webapi/login", "POST", Endpoint::kLogin},
    {"/webapi/logout", "POST", Endpoint::kLogout},
    {"/webapi/session", "GET", Endpoint::kSession},
    {"/webapi/info", "GET", Endpoint::kInfo},
    {"/webapi/events", "GET", Endpoint::kEvents},
};

// Sent with every answer, files and JSON alike. The policy limits the page to resources of its own
// origin and forbids other pages to frame it.
HeaderList PageHeaders() {
  return {
      {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"}};
}

// Clearing works by sending the same name and Path with Max-Age=0; with a different Path a browser
// would keep the old cookie. HttpOnly hides the session id from scripts, which is why the CSRF
// token travels in the JSON answers instead.
std::string SessionCookie(std::string const& value, bool secure,
                          std::string const& base_path, bool clear) {
  std::string cookie = std::string(kSessionCookie) + "=" + value +
                       "; HttpOnly; SameSite=Strict; Path=" +
                       (base_path.empty() ? "/" : base_path);
  if (secure) cookie += "; Secure";
  if (clear) cookie += "; Max-Age=0";
  return cookie;
}

bool ParseLimit(char const* text, int* limit) {
  // An absent parameter is fine and leaves the caller's default in *limit.
  if (text == nullptr) return true;
  std::string value = text;
  // At most three digits, so atoi cannot overflow; a sign or a space is refused as well.
  if (value.empty() || value.size() > 3 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *limit = std::atoi(value.c_str());
  return *limit >= 1 && *limit <= kMaxEventLimit;
}

}  // namespace

WebApp::WebApp(WebAppConfig config) : config_(std::move(config)) {}

WebApp::~WebApp() { Drain(); }

// Refuses new API and monitoring requests from now on and blocks until the running ones have
// returned. It may be called again, as the destructor does. It must not be called from within such
// a request, which would wait for itself.
void WebApp::Drain() {
  std::unique_lock<std::mutex> lock(running_mutex_);
  stopping_ = true;
  running_done_.wait(lock, [this] { return running_ == 0; });
}

// delete accepts null, so a request that ended before an Exchange was made needs no special case.
void WebApp::OnCompleted(void** context) noexcept {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

// MHD calls this several times for one request: first with a null *context and only the headers,
// then once for each piece of the body, and finally with a size of 0. The first call records what
// the headers say, the middle ones collect the body, and the last one produces the answer.
MHD_Result WebApp::OnRequest(MHD_Connection* connection, char const* url,
                             char const* method, char const* upload_data,
                             size_t* upload_data_size, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) {
    exchange = new Exchange();
    *context = exchange;
    exchange->method = method;
    ForwardingHeaders const forwarding{
        HeaderValues(connection, "Forwarded"),
        HeaderValues(connection, "X-Forwarded-For"),
        HeaderValues(connection, "X-Forwarded-Proto"),
        HeaderValues(connection, "X-Forwarded-Host")};
    // From here on the client address, host and scheme are taken from `source`, not from the
    // connection.
    exchange->source = ResolveSource(ClientAddress(connection), config_.tls,
                                     HeaderValue(connection, "Host"),
                                     forwarding, config_.trusted_proxies);
    std::string const& base = config_.base_path;
    std::string_view const path = url;
    // With the base "/nivo", "/nivo/webapi/ping" becomes "/webapi/ping", "/nivo" alone is
    // base_itself, and "/nivox" lies outside because no '/' follows the prefix.
    if (base.empty()) {
      exchange->url = url;
    } else if (path == base) {
      exchange->base_itself = true;
    } else if (path.size() > base.size() && path[base.size()] == '/' &&
               path.compare(0, base.size(), base) == 0) {
      exchange->url = path.substr(base.size());
    } else {
      exchange->outside_base = true;
    }
    // Checked before anything is routed, so that files, API and monitoring are all covered.
    if (!config_.served_hosts.Accepts(exchange->source.host)) {
      LogWarning("refused request from " + exchange->source.client +
                 " for a host name this host does not serve");
      return Reply(connection,
                   Refusal(421, "unknown host name (see --allow-host)"), {});
    }
    exchange->content_type = HeaderValue(connection, "Content-Type");
    char const* length = MHD_lookup_connection_value(
        connection, MHD_HEADER_KIND, "Content-Length");
    // A number too large for the type becomes the greatest value and is refused below. A body
    // without Content-Length counts as 0 here and is measured as it arrives.
    unsigned long long declared =
        length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
    if (declared > kMaxBody) exchange->too_large = true;
    // Too much to read and drop: answer before the body (a client that sent
    // "Expect: 100-continue" never sends it).
    if (declared > kMaxDropped) {
      return Reply(connection, Refusal(413, "request body too large"), {});
    }
    // No answer is queued yet; MHD_YES asks MHD to go on with the body.
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    // The rest of an over-long body is read and dropped, so that the client
    // gets to see the 413 instead of a reset connection. Past kMaxDropped
    // the connection is closed: MHD cannot answer in the middle of a body.
    if (exchange->too_large) {
      exchange->dropped += *upload_data_size;
      if (exchange->dropped > kMaxDropped) return MHD_NO;
    } else {
      // Tested before appending, so the buffer does not grow beyond kMaxBody.
      if (exchange->body.size() + *upload_data_size > kMaxBody) {
        exchange->too_large = true;
        // clear() alone would keep the capacity; shrink_to_fit asks for the memory back while the
        // rest is being dropped.
        exchange->body.clear();
        exchange->body.shrink_to_fit();
      } else {
        exchange->body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    // The size was set to 0 to tell MHD that the whole piece was consumed; otherwise it would
    // offer the bytes again.
    return MHD_YES;
  }
  return Handle(connection, exchange);
}

// Sends an Answer as JSON that no cache may store. The caller's headers are added after the common
// ones, so they should not repeat Content-Type or Cache-Control.
MHD_Result WebApp::Reply(MHD_Connection* connection, Answer const& answer,
                         HeaderList headers) {
  HeaderList all = PageHeaders();
  all.emplace_back("Content-Type", "application/json");
  all.emplace_back("Cache-Control", "no-store");
  for (auto& header : headers) all.push_back(std::move(header));
  return Send(connection, static_cast<unsigned>(answer.http_status),
              EncodeAnswer(answer), all);
}

// Serves the page without asking for a credential, since the login form has to load before there
// is a session.
MHD_Result WebApp::ServeFile(MHD_Connection* connection, Exchange* exchange) {
  HeaderList headers = PageHeaders();
  if (exchange->method != "GET" && exchange->method != "HEAD") {
    headers.emplace_back("Allow", "GET, HEAD");
    return Send(connection, 405, "method not allowed\n", headers);
  }
  Result<StaticFile> file = config_.web
                                ? config_.web->Resolve(exchange->url)
                                : Result<StaticFile>(Status::Error("no page"));
  // The reason for a refusal is not passed on, so a missing file, a bad path and a path outside
  // the folder all read the same.
  if (!file.ok()) {
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return Send(connection, 404, "not found\n", headers);
  }
  headers.emplace_back("Content-Type", file.value().content_type);
  // A browser may keep the file but has to ask again before using it.
  headers.emplace_back("Cache-Control", "no-cache");
  return SendFile(connection, file.value().fd, file.value().size, headers);
}

// Counts a status only once the answer was queued, so the metrics leave out answers that MHD did
// not take.
MHD_Result WebApp::Send(MHD_Connection* connection, unsigned status,
                        std::string const& body, HeaderList const& headers) {
  MHD_Result const queued = QueueText(connection, status, body, headers);
  if (queued == MHD_YES) answers_.Note(status);
  return queued;
}

MHD_Result WebApp::SendFile(MHD_Connection* connection, int fd, size_t size,
                            HeaderList const& headers) {
  MHD_Result const queued = QueueFile(connection, fd, size, headers);
  if (queued == MHD_YES) answers_.Note(200);
  return queued;
}

// Wrong tokens count like failed logins and, while the client (or everyone)
// is blocked, get 429. The right token still passes: it cannot be guessed,
// and API clients keep working while the page's login is under attack.
bool WebApp::WrongTokenBlocked(MHD_Connection* connection,
                               Exchange const& exchange, GateResult const& gate,
                               MHD_Result* answered) {
  // Returns true when it has queued a 429, whose result the caller must return at once. False
  // leaves the request to the caller, which still refuses it by the gate's own status.
  if (!gate.wrong_token) return false;
  auto const now = LoginThrottle::Clock::now();
  auto const wait = throttle_.RetryAfter(exchange.source.client, now);
  if (wait.count() > 0) {
    *answered = Reply(connection, Refusal(429, "too many failed logins"),
                      {{"Retry-After", std::to_string(wait.count())}});
    return true;
  }
  // Reached only while no block is in force, so wrong tokens sent during a block are not recorded
  // here.
  NoteFailure(exchange.source.client, "token",
              throttle_.RecordFailure(exchange.source.client, now));
  return false;
}

// The health path is answered before the origin and credential checks; the metrics path passes
// through both.
MHD_Result WebApp::ServeMonitoring(MHD_Connection* connection,
                                   Exchange* exchange) {
  if (exchange->method != "GET" && exchange->method != "HEAD") {
    return Reply(connection, Refusal(405, "method not allowed"),
                 {{"Allow", "GET, HEAD"}});
  }
  if (exchange->too_large) {
    return Reply(connection, Refusal(413, "request body too large"), {});
  }
  if (exchange->url == kHealthPath) {
    // Says nothing but ok or failing: it needs no credential.
    std::string why;
    bool const healthy = DeliveryHealthy(&why);
    // The reason goes to the log whenever there is one, and the client sees only the fixed body.
    if (!why.empty()) LogError("healthz: " + why);
    HeaderList headers = PageHeaders();
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Cache-Control", "no-store");
    return Send(connection, healthy ? 200 : 503,
                healthy ? kHealthyBody : kFailingBody, headers);
  }
  std::string origin = HeaderValue(connection, "Origin");
  if (!IsSameOrigin(origin, exchange->source.https, exchange->source.host)) {
    LogWarning("refused cross-site request from " + exchange->source.client +
               " to " + exchange->url);
    return Reply(connection, Refusal(403, "cross-site request refused"), {});
  }
  char const* cookie =
      MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kSessionCookie);
  RequestCredentials request{
      exchange->method, HeaderValue(connection, "Authorization"),
      cookie != nullptr ? cookie : "", HeaderValue(connection, kCsrfHeader)};
  std::string const& path = config_.credentials_path;
  // Loads the credentials file each time it is called, so a changed read-only token counts without
  // a restart. A file that cannot be loaded accepts no token.
  auto read_only = [&path](std::string_view token) {
    Result<Credentials> stored = Credentials::Load(path);
    if (!stored.ok()) LogError("metrics: " + stored.status().message());
    return stored.ok() && stored.value().CheckReadOnlyToken(token);
  };
  GateResult gate =
      CheckMonitorCaller(request, config_.credentials, read_only, &sessions_);
  MHD_Result answered = MHD_NO;
  if (WrongTokenBlocked(connection, *exchange, gate, &answered))
    return answered;
  if (gate.http_status != 200) {
    LogWarning("refused request from " + exchange->source.client + " to " +
               exchange->url + ": " + gate.reason);
    return Reply(connection, Refusal(gate.http_status, gate.reason), {});
  }
  // The text is made before Send counts this answer, so it does not include itself.
  Result<std::string> text = MetricsNow(answers_);
  HeaderList headers = PageHeaders();
  headers.emplace_back("Cache-Control", "no-store");
  if (!text.ok()) {
    LogError("metrics: " + text.status().message());
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return Send(connection, 500, "cannot read the queue\n", headers);
  }
  headers.emplace_back("Content-Type", kMetricsContentType);
  return Send(connection, 200, text.value(), headers);
}

// Routes a complete request. Order matters: the two base path cases come first because `url` was
// left empty for them.
MHD_Result WebApp::Handle(MHD_Connection* connection, Exchange* exchange) {
  if (exchange->outside_base) {
    HeaderList headers = PageHeaders();
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return Send(connection, 404, "not found\n", headers);
  }
  if (exchange->base_itself) {
    // The page's URLs are relative to its folder, which is "<base>/".
    HeaderList headers = PageHeaders();
    headers.emplace_back("Location", config_.base_path + "/");
    // 308 makes the client repeat the request with the same method and body.
    return Send(connection, 308, "", headers);
  }
  bool const monitoring =
      exchange->url == kHealthPath || exchange->url == kMetricsPath;
  // Files are served outside the running count, so Drain does not wait for them and they are still
  // answered while stopping. "/webapi" without a further slash is looked up as a file too.
  if (!monitoring && exchange->url.compare(0, 8, "/webapi/") != 0)
    return ServeFile(connection, exchange);
  {
    // The test of stopping_ and the increment share one lock, so Drain either sees this request in
    // the count or the request sees the stop. The block ends before any work, leaving the mutex
    // free while handlers run.
    std::lock_guard<std::mutex> lock(running_mutex_);
    // Health keeps its own JSON form during shutdown, so a probe reads the usual "failing" body
    // instead of an API error.
    if (stopping_ && exchange->url == kHealthPath) {
      HeaderList headers = PageHeaders();
      headers.emplace_back("Content-Type", "application/json");
      return Send(connection, 503, kFailingBody, headers);
    }
    if (stopping_) {
      return Reply(connection, Refusal(503, "shutting down"), {});
    }
    ++running_;
  }
  MHD_Result result = MHD_NO;
  try {
    result = monitoring ? ServeMonitoring(connection, exchange)
                        : HandleApi(connection, exchange);
  } catch (...) {
    result = MHD_NO;
  }
  std::lock_guard<std::mutex> lock(running_mutex_);
  // Notified under the lock, so Drain cannot return, and the object cannot go away, before
  // notify_all is done.
  if (--running_ == 0 && stopping_) running_done_.notify_all();
  return result;
}

// Applies the checks from cheap to costly: path, method, body size, origin, then the credential.
// Only login skips the last, since it is where a credential is first presented; the code after the
// gate runs for accepted callers only.
MHD_Result WebApp::HandleApi(MHD_Connection* connection, Exchange* exchange) {
  std::string const& url = exchange->url;
  EndpointRow const* row = nullptr;
  for (EndpointRow const& candidate : kEndpoints) {
    if (url == candidate.path) row = &candidate;
  }
  if (row == nullptr)
    return Reply(connection, Refusal(404, "unknown endpoint"), {});
  if (exchange->method != row->method) {
    return Reply(connection, Refusal(405, "method not allowed"),
                 {{"Allow", row->method}});
  }
  if (exchange->too_large) {
    return Reply(connection, Refusal(413, "request body too large"), {});
  }
  std::string origin = HeaderValue(connection, "Origin");
  // Comes before login as well, so another site cannot make a browser submit one.
  if (!IsSameOrigin(origin, exchange->source.https, exchange->source.host)) {
    LogWarning("refused cross-site request from " + exchange->source.client +
               " to " + url);
    return Reply(connection, Refusal(403, "cross-site request refused"), {});
  }
  if (row->endpoint == Endpoint::kLogin) {
    Login(*exchange);
    return Reply(connection, exchange->answer, std::move(exchange->headers));
  }

  char const* cookie =
      MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kSessionCookie);
  RequestCredentials request{
      exchange->method, HeaderValue(connection, "Authorization"),
      cookie != nullptr ? cookie : "", HeaderValue(connection, kCsrfHeader)};
  GateResult gate = CheckCaller(request, config_.credentials, &sessions_);
  MHD_Result answered = MHD_NO;
  if (WrongTokenBlocked(connection, *exchange, gate, &answered))
    return answered;
  if (gate.http_status != 200) {
    LogWarning("refused request from " + exchange->source.client + " to " +
               url + ": " + gate.reason);
    return Reply(connection, Refusal(gate.http_status, gate.reason), {});
  }

  switch (row->endpoint) {
    case Endpoint::kSession: {
      // A caller with an API token passes the gate but has no session and so no CSRF token to be
      // given.
      if (!gate.by_cookie)
        return Reply(connection, Refusal(401, "no session"), {});
      Json::Value data;
      data["csrf_token"] = gate.csrf;
      // What the page shows as a banner when the settings key is lost or
      // wrong (null when all is well).
      char key_problem[512];
      data["settings_key_problem"] =
          NIVOKeyCheck(key_problem, sizeof key_problem) == 0
              ? Json::Value()
              : Json::Value(key_problem);
      return Reply(connection, Success(data), {});
    }
    case Endpoint::kLogout:
      // A token caller has nothing to remove; the cookie is cleared in either case.
      if (gate.by_cookie) sessions_.Remove(gate.session_id);
      return Reply(connection, Success(Json::Value()),
                   {{"Set-Cookie", SessionCookie("", exchange->source.https,
                                                 config_.base_path, true)}});
    case Endpoint::kInfo: {
      Json::Value rows(Json::arrayValue);
      for (Route const* route : config_.registry->List()) {
        Json::Value item;
        item["api"] = route->api;
        item["version"] = route->version;
        item["method"] = route->method;
        rows.append(item);
      }
      return Reply(connection, Success(rows), {});
    }
    case Endpoint::kEvents:
      // On failure the limit may already hold the refused number, so the answer has to be given
      // before it is used.
      if (!ParseLimit(MHD_lookup_connection_value(
                          connection, MHD_GET_ARGUMENT_KIND, "limit"),
                      &exchange->event_limit)) {
        return Reply(connection, Refusal(400, "limit must be 1 to 500"), {});
      }
      {
        Result<Json::Value> events = RecentEventsJson(exchange->event_limit);
        if (!events.ok()) {
          LogError("events: " + events.status().message());
          return Reply(connection, Refusal(500, "cannot read the event log"),
                       {});
        }
        return Reply(connection, Success(std::move(events.value())), {});
      }
    // Getting this far already shows that the credential was accepted.
    case Endpoint::kPing:
      return Reply(connection, Success(Json::Value()), {});
    // Leaves the switch for the decoding below. Login has returned before the switch and is listed
    // only so that it names each Endpoint.
    case Endpoint::kEntry:
      break;
    case Endpoint::kLogin:
      break;
  }

  // The content type picks the decoder; with any other type nothing is decoded and the client gets
  // 400.
  BodyType type = BodyTypeOf(exchange->content_type);
  Result<EntryCall> call =
      type == BodyType::kForm   ? DecodeFormCall(exchange->body)
      : type == BodyType::kJson ? DecodeJsonCall(exchange->body)
                                : Result<EntryCall>(Status::Error(
                                      "body must be form-urlencoded or JSON"));
  if (!call.ok())
    return Reply(connection, Refusal(400, call.status().message()), {});
  Route const* route = config_.registry->Find(
      call.value().api, call.value().version, call.value().method);
  if (route == nullptr) {
    return Reply(connection, Refusal(404, "unknown API, version or method"),
                 {});
  }
  // The call is moved only now, after Find has read its API, version and method.
  return Reply(connection, InvokeHandler(*route, std::move(call.value())), {});
}

// Logs each failure with its count for the client's group, and adds an error when it used up the
// budget shared by all addresses, since from then on everyone is refused.
void WebApp::NoteFailure(std::string const& client, char const* kind,
                         LoginThrottle::Failure const& failure) {
  LogWarning("failure " + std::to_string(failure.group_failures) + " from " +
             LoginThrottle::GroupOf(client) + " (a wrong " + kind + ")");
  if (failure.budget_spent) {
    LogError("login failure budget spent: " +
             std::to_string(LoginThrottle::kGlobalBudget) +
             " failures from all addresses within " +
             std::to_string(LoginThrottle::kGlobalWindow.count()) +
             " s; every login and token is refused for " +
             std::to_string(failure.global_block.count()) + " s");
  }
}

void WebApp::Login(Exchange& exchange) {
  // One login at a time, from the throttle's verdict to its record of the
  // outcome: parallel guesses cannot all pass before the first failure is
  // counted, and only one costly password hash runs at once.
  std::lock_guard<std::mutex> one_at_a_time(login_);
  auto now = LoginThrottle::Clock::now();
  auto wait = throttle_.RetryAfter(exchange.source.client, now);
  // A blocked client is refused before its body is parsed or a password is checked, even if the
  // credential would be right.
  if (wait.count() > 0) {
    LogWarning("refused login from " + exchange.source.client +
               ": too many failures, retry in " + std::to_string(wait.count()) +
               " s");
    exchange.answer = Refusal(429, "too many failed logins");
    exchange.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return;
  }
  Result<Json::Value> body = ParseJsonDocument(exchange.body);
  if (!body.ok() || !body.value().isObject()) {
    exchange.answer = Refusal(400, "login wants a JSON object");
    return;
  }
  Json::Value const& token = body.value()["token"];
  Json::Value const& password = body.value()["password"];
  // True when both are strings or neither is, so exactly one must be a string. A missing member
  // reads as null, which is no string: {} is refused, {"token":"x"} goes on. Such malformed
  // requests are not counted as failures.
  if (token.isString() == password.isString()) {
    exchange.answer = Refusal(400, "login wants a token or a password");
    return;
  }
  bool accepted = false;
  char const* kind = token.isString() ? "token" : "password";
  if (token.isString()) {
    accepted = config_.credentials.CheckToken(token.asString());
  } else {
    // The file is read at each password login, so a new password counts without a restart, whereas
    // the token is compared with the credentials held in config_. If the file cannot be loaded,
    // `accepted` stays false and the attempt is treated as a failure.
    Result<Credentials> stored = Credentials::Load(config_.credentials_path);
    if (!stored.ok()) {
      LogError("login: " + stored.status().message());
    } else {
      accepted = stored.value().CheckPassword(password.asString());
    }
  }
  if (!accepted) {
    LogWarning("failed login from " + exchange.source.client + " with a " +
               kind);
    NoteFailure(exchange.source.client, kind,
                throttle_.RecordFailure(exchange.source.client, now));
    // The same text for token and password; only the log tells which one was wrong.
    exchange.answer = Refusal(401, "wrong credential");
    return;
  }
  throttle_.RecordSuccess(exchange.source.client);
  // The id goes out only in the HttpOnly cookie and the CSRF token only in the body, so the page
  // can read the second but not the first.
  SessionTable::NewSession session =
      sessions_.Create(SessionTable::Clock::now());
  LogInfo("login from " + exchange.source.client + " with a " + kind);
  Json::Value data;
  data["csrf_token"] = session.csrf;
  exchange.answer = Success(data);
  exchange.headers.emplace_back("Set-Cookie",
                                SessionCookie(session.id, exchange.source.https,
                                              config_.base_path, false));
}

}  // namespace nivo::host
