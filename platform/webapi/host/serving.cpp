/*
 * Keeps one listening socket open while the HTTP daemons on it are exchanged. Start opens the
 * socket and stores its descriptor in the settings, and Reload copies those settings, so each new
 * daemon accepts on the same socket. A replaced daemon moves to retired_ until EndIdleRetired
 * finds it without connections. Nothing here takes a lock, so calls that change the daemons must
 * not overlap.
 */
#include "serving.h"

#include <algorithm>
#include <utility>

#include "secure_file.h"

namespace nivo::host {

Result<TlsPair> ReadTlsPair(std::string const& cert_path,
                            std::string const& key_path) {
  constexpr size_t kMaxPem = 1024 * 1024;
  Result<std::string> cert = ReadSmallFile(cert_path, kMaxPem, nullptr);
  if (!cert.ok()) return cert.status();
  // Only the PEM marker is looked for; whether the two files parse or belong together is not
  // checked here.
  if (cert.value().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Status::Error("the TLS certificate file " + cert_path +
                         " holds no PEM certificate");
  Result<std::string> key = ReadSmallFile(key_path, kMaxPem, nullptr);
  if (!key.ok()) return key.status();
  if (key.value().find("PRIVATE KEY-----") == std::string::npos)
    return Status::Error("the TLS key file " + key_path +
                         " holds no PEM private key");
  return TlsPair{std::move(cert.value()), std::move(key.value())};
}

Result<std::unique_ptr<Serving>> Serving::Start(DaemonSettings settings,
                                                RequestHandler* handler) {
  std::unique_ptr<Serving> serving(new Serving());
  Result<ListenSocket> socket =
      ListenSocket::Open(settings.address, settings.port);
  if (!socket.ok()) return socket.status();
  serving->socket_ = std::move(socket.value());
  // Set before the settings are saved, so that Reload passes the same descriptor on.
  settings.listen_socket = serving->socket_.fd();
  serving->settings_ = settings;
  serving->handler_ = handler;
  Result<std::unique_ptr<HttpDaemon>> daemon =
      HttpDaemon::Start(std::move(settings), handler);
  if (!daemon.ok()) return daemon.status();
  serving->current_ = std::move(daemon.value());
  return serving;
}

// The daemons end here, before the members are destroyed and the socket they use goes with them.
Serving::~Serving() {
  current_.reset();
  retired_.clear();
}

Status Serving::Reload(TlsPair tls) {
  DaemonSettings next = settings_;
  next.tls_cert_pem = std::move(tls.cert_pem);
  next.tls_key_pem = std::move(tls.key_pem);
  Result<std::unique_ptr<HttpDaemon>> daemon =
      HttpDaemon::Start(next, handler_);
  // Nothing has been changed up to this point, so a failed start leaves the current daemon and its
  // settings as they were.
  if (!daemon.ok()) return daemon.status();
  current_->StopListening();
  retired_.push_back(std::move(current_));
  current_ = std::move(daemon.value());
  settings_ = std::move(next);
  return Status::Ok();
}

void Serving::EndIdleRetired() {
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                [](std::unique_ptr<HttpDaemon> const& d) {
                                  return d->open_connections() == 0;
                                }),
                 retired_.end());
}

// Retired daemons were already told to stop when Reload replaced them.
void Serving::StopListening() { current_->StopListening(); }

}  // namespace nivo::host
