// The host's HTTP application: the web API under /webapi/ and the page's
// files under /.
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
// Bodies over kMaxBody bytes are refused (413). No handler runs for a
// request that is refused for any reason. Module calls run on worker
// threads; the event thread never waits for a handler. The host treats every
// module row alike.
#ifndef NIVO_WEBAPI_HOST_WEB_APP_H_
#define NIVO_WEBAPI_HOST_WEB_APP_H_

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "answer.h"
#include "credentials.h"
#include "http_daemon.h"
#include "login_throttle.h"
#include "registry.h"
#include "served_hosts.h"
#include "sessions.h"
#include "static_files.h"
#include "worker_pool.h"

namespace nivo::host {

inline constexpr size_t kMaxBody = 64 * 1024;

struct WebAppConfig {
  Registry const* registry = nullptr;  // must outlive the app
  Credentials credentials;             // token hash; checked on every call
  std::string credentials_path;        // re-read for each password login
  std::optional<WebRoot> web;          // no page when absent
  bool tls = false;
  int workers = 8;
  ServedHosts served_hosts;  // names a request's Host header may carry
};

class WebApp : public RequestHandler {
 public:
  explicit WebApp(WebAppConfig config);
  ~WebApp() override;

  MHD_Result OnRequest(MHD_Connection* connection, char const* url,
                       char const* method, char const* upload_data,
                       size_t* upload_data_size, void** context) override;
  void OnCompleted(void** context) noexcept override;

  // Runs every job already posted and lets their connections answer; later
  // API requests are answered 503. Call before stopping the daemon.
  void Drain();

 private:
  struct Exchange;
  using Job = std::function<void(Exchange&)>;

  MHD_Result Handle(MHD_Connection* connection, Exchange* exchange);
  MHD_Result ServeFile(MHD_Connection* connection, Exchange* exchange);
  MHD_Result RunLater(MHD_Connection* connection, Exchange* exchange,
                      WorkerPool* pool, Job job);
  MHD_Result Reply(MHD_Connection* connection, Answer const& answer,
                   HeaderList headers);
  void Login(Exchange& exchange);
  // Logs a failed login or token and, once, a spent global budget.
  void NoteFailure(std::string const& client, char const* kind,
                   LoginThrottle::Failure const& failure);

  WebAppConfig config_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  WorkerPool workers_;
  WorkerPool login_;  // password checks, one at a time
  std::atomic<int> suspended_{0};
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_WEB_APP_H_
