// A thin RAII layer over libmicrohttpd.
//
// HttpDaemon owns one MHD daemon: an epoll event thread that hands every
// request to a RequestHandler. Every daemon gets a connection timeout, a
// per-address and total connection limit and a per-connection memory limit
// (which also caps the request header). The handler's callbacks run on the
// event thread and must not block; long work is done on a worker after
// Suspend(), and Resume() (callable from any thread) brings the request back
// to the handler.
#ifndef NIVO_WEBAPI_HOST_HTTP_DAEMON_H_
#define NIVO_WEBAPI_HOST_HTTP_DAEMON_H_

#include <microhttpd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  std::string tls_cert_pem;  // both empty: plain HTTP
  std::string tls_key_pem;
  unsigned idle_timeout_seconds = 30;
  unsigned per_address_connections = 256;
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

 private:
  HttpDaemon() = default;
  DaemonSettings settings_;  // MHD keeps pointers into the TLS texts
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

// Queues an answer with a copy of `body`; `headers` are added as given.
MHD_Result QueueText(MHD_Connection* connection, unsigned status,
                     std::string const& body, HeaderList const& headers);
// Queues a file answer; the response takes `fd` over (also on failure).
MHD_Result QueueFile(MHD_Connection* connection, int fd, size_t size,
                     HeaderList const& headers);

// A request header, or "" when absent.
std::string HeaderValue(MHD_Connection* connection, char const* name);
// The client's address as text ("" when unknown).
std::string ClientAddress(MHD_Connection* connection);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_HTTP_DAEMON_H_
