// What the host serves with: its listening socket, the HTTP daemon of now,
// and the daemons a reload replaced, each finishing the connections it has.
//
// A reload (SIGHUP) starts the new daemon on the same socket before the old
// one stops accepting, so no client is refused meanwhile, and a reload that
// fails leaves the old daemon serving as before.
#ifndef NIVO_WEBAPI_HOST_SERVING_H_
#define NIVO_WEBAPI_HOST_SERVING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_daemon.h"
#include "listen_socket.h"
#include "status.h"

namespace nivo::host {

struct TlsPair {
  std::string cert_pem;
  std::string key_pem;
};

// Reads the PEM certificate (chain) and private key files, refusing a file
// that holds no such PEM block, each with its own message.
Result<TlsPair> ReadTlsPair(std::string const& cert_path,
                            std::string const& key_path);

class Serving {
 public:
  // Opens the socket of settings.address and settings.port and starts the
  // first daemon on it; the handler must outlive this.
  static Result<std::unique_ptr<Serving>> Start(DaemonSettings settings,
                                                RequestHandler* handler);
  ~Serving();
  Serving(Serving const&) = delete;
  Serving& operator=(Serving const&) = delete;

  uint16_t port() const { return socket_.port(); }
  // Serves with a new TLS pair from now on.
  Status Reload(TlsPair tls);
  // Ends the replaced daemons that serve no connection any more.
  void EndIdleRetired();
  // Stops accepting connections; open ones are still served.
  void StopListening();

 private:
  Serving() = default;

  ListenSocket socket_;  // outlives every daemon
  DaemonSettings settings_;
  RequestHandler* handler_ = nullptr;
  std::vector<std::unique_ptr<HttpDaemon>> retired_;
  std::unique_ptr<HttpDaemon> current_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_SERVING_H_
