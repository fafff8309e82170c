// A thin RAII layer over libmicrohttpd.
//
// HttpDaemon owns one MHD daemon with a thread per connection: the listening
// thread only accepts, and each connection's requests are read, handed to
// the RequestHandler and answered on that connection's own thread. So the
// handler may block (a mail server, a password hash) and hold up nobody but
// the client waiting for that answer, and decoding, calls and encoding of
// different connections run in parallel.
//
// Every daemon gets an idle timeout, a per-address and a total connection
// limit, a per-connection memory limit (which also caps the request head),
// and a ConnectionWatch: deadlines for a request's head and body, and the
// connections that have sent no complete head closed first when the total
// nears its limit.
#ifndef NIVO_WEBAPI_HOST_HTTP_DAEMON_H_
#define NIVO_WEBAPI_HOST_HTTP_DAEMON_H_

#include <microhttpd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_watch.h"
#include "status.h"

namespace nivo::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request's callbacks, as MHD makes them (see MHD_AccessHandlerCallback).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual MHD_Result OnRequest(MHD_Connection* connection, char const* url,
                               char const* method, char const* upload_data,
                               size_t* upload_data_size, void** context) = 0;
  // The request ended (answered, failed or connection closed). Must not
  // throw.
  virtual void OnCompleted(void** context) noexcept = 0;
};

struct DaemonSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  // A listening socket (listen_socket.h) the daemon serves instead of
  // binding `address` and `port` itself; the caller keeps it (the daemon
  // serves a duplicate of its own).
  int listen_socket = -1;
  std::string tls_cert_pem;  // both empty: plain HTTP
  std::string tls_key_pem;
  unsigned idle_timeout_seconds = 30;  // no byte moved either way
  unsigned head_timeout_seconds = 10;  // to a complete head, from the
                                       // connection's start or last answer
  unsigned body_timeout_seconds = 30;  // from the head to the whole body
  unsigned per_address_connections = 64;
  unsigned max_connections = 1024;
  size_t connection_memory = 32 * 1024;
};

class HttpDaemon {
 public:
  // The handler must outlive the daemon.
  static Result<std::unique_ptr<HttpDaemon>> Start(DaemonSettings settings,
                                                   RequestHandler* handler);
  ~HttpDaemon();
  HttpDaemon(HttpDaemon const&) = delete;
  HttpDaemon& operator=(HttpDaemon const&) = delete;

  uint16_t port() const { return port_; }
  // Stops accepting connections; open ones are still served.
  void StopListening();
  // Whether the daemon still serves a connection.
  size_t open_connections() const { return watch_->open(); }
  ConnectionWatch const& watch() const { return *watch_; }

 private:
  struct Callbacks;
  HttpDaemon() = default;
  void SweepUntilStopped();

  DaemonSettings settings_;  // MHD keeps pointers into the TLS texts
  RequestHandler* handler_ = nullptr;
  std::unique_ptr<ConnectionWatch> watch_;  // outlives daemon_
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// Queues an answer with a copy of `body`; `headers` are added as given.
MHD_Result QueueText(MHD_Connection* connection, unsigned status,
                     std::string const& body, HeaderList const& headers);
// Queues a file answer; the response takes `fd` over (also on failure).
MHD_Result QueueFile(MHD_Connection* connection, int fd, size_t size,
                     HeaderList const& headers);

// A request header, or "" when absent.
std::string HeaderValue(MHD_Connection* connection, char const* name);
// Every line of a request header, joined with ", " ("" when absent).
std::string HeaderValues(MHD_Connection* connection, char const* name);
// The connection's peer address as text ("" when unknown).
std::string ClientAddress(MHD_Connection* connection);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_HTTP_DAEMON_H_
