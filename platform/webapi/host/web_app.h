// The host's HTTP application: the web API under /webapi/ and the page's
// files under /, both below the base path when one is set (a request for
// the base path itself is redirected to it with a "/"). Behind a trusted
// proxy the client, scheme and host are those it forwarded (forwarded.h):
// the login throttle and the log lines name that client, and the Host
// check, the Origin check and the cookie's Secure flag use that scheme and
// host. The session cookie's Path is the base path.
//
// Endpoints (every API answer is JSON, see answer.h):
//   POST /webapi/entry    one module call (entry_call.h), authenticated
//   POST /webapi/ping     {"success":true,"data":null}, authenticated, same
//                         path as a module call but calls no module
//   POST /webapi/login    {"token"} or {"password"}: session cookie + CSRF
//   POST /webapi/logout   ends the cookie's session
//   GET  /webapi/session  the cookie session's CSRF token
//   GET  /webapi/info     the loaded rows
//   GET  /webapi/events   ?limit=N (1..500, default 50) newest events
//   GET  /healthz         {"status":"ok"} (200) or {"status":"failing"}
//                         (503) while delivery fails or the queue cannot
//                         be read; no credential needed, nothing more said
//   GET  /metrics         Prometheus text (monitoring.h); the admin token,
//                         the read-only token or the page's session
// Bodies over kMaxBody bytes are refused (413). No handler runs for a
// request that is refused for any reason. Every request is answered on its
// connection's own thread (http_daemon.h), so a call that blocks holds up
// only its own client. Password logins are checked one at a time (each
// hash is costly in memory and time). The host treats every module row
// alike.
#ifndef NIVO_WEBAPI_HOST_WEB_APP_H_
#define NIVO_WEBAPI_HOST_WEB_APP_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "answer.h"
#include "answer_counts.h"
#include "auth_gate.h"
#include "credentials.h"
#include "http_daemon.h"
#include "login_throttle.h"
#include "registry.h"
#include "served_hosts.h"
#include "sessions.h"
#include "static_files.h"
#include "trusted_proxies.h"

namespace nivo::host {

inline constexpr size_t kMaxBody = 64 * 1024;

struct WebAppConfig {
  Registry const* registry = nullptr;  // must outlive the app
  Credentials credentials;             // token hash; checked on every call
  std::string credentials_path;        // re-read for each password login
  std::optional<WebRoot> web;          // no page when absent
  bool tls = false;
  ServedHosts served_hosts;  // names a request's Host header may carry
  // Peers whose forwarding headers name the client, scheme and host
  // (forwarded.h); tls above is the connection's own.
  TrustedProxies trusted_proxies;
  // "" or "/seg...": every URL answered lies under it, the rest is 404.
  std::string base_path;
};

class WebApp : public RequestHandler {
 public:
  explicit WebApp(WebAppConfig config);
  ~WebApp() override;

  MHD_Result OnRequest(MHD_Connection* connection, char const* url,
                       char const* method, char const* upload_data,
                       size_t* upload_data_size, void** context) override;
  void OnCompleted(void** context) noexcept override;

  // Waits for the API requests already being handled to finish; later ones
  // are answered 503. Call before stopping the daemon.
  void Drain();

 private:
  struct Exchange;

  MHD_Result Handle(MHD_Connection* connection, Exchange* exchange);
  MHD_Result HandleApi(MHD_Connection* connection, Exchange* exchange);
  MHD_Result ServeFile(MHD_Connection* connection, Exchange* exchange);
  MHD_Result ServeMonitoring(MHD_Connection* connection, Exchange* exchange);
  // Every answer goes through these two, which count it by status.
  MHD_Result Send(MHD_Connection* connection, unsigned status,
                  std::string const& body, HeaderList const& headers);
  MHD_Result SendFile(MHD_Connection* connection, int fd, size_t size,
                      HeaderList const& headers);
  bool WrongTokenBlocked(MHD_Connection* connection, Exchange const& exchange,
                         GateResult const& gate, MHD_Result* answered);
  MHD_Result Reply(MHD_Connection* connection, Answer const& answer,
                   HeaderList headers);
  void Login(Exchange& exchange);
  // Logs a failed login or token and, once, a spent global budget.
  void NoteFailure(std::string const& client, char const* kind,
                   LoginThrottle::Failure const& failure);

  WebAppConfig config_;
  AnswerCounts answers_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  std::mutex login_;  // held by a login's credential check
  std::mutex running_mutex_;
  std::condition_variable running_done_;
  int running_ = 0;  // API requests being handled
  bool stopping_ = false;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_WEB_APP_H_
