// One SMTP connection kept open for the next message to the same server.
//
// A SmtpConnection owns a libcurl easy handle and the sockets of its
// connection (CurlSockets), so that libcurl sends the next message over the
// connection the last one used. It is bound to everything a connection
// depends on (server, port, encryption, login and secret, CA file, EHLO
// name): a send with any other value closes it first and opens a new one,
// so a settings change or a new OAuth token never uses an old session.
//
// One thread at a time. Nothing of the secret is logged or kept beyond the
// binding, which stays in memory only.
#ifndef NIVO_SYSLIB_SMTP_CONNECTION_H_
#define NIVO_SYSLIB_SMTP_CONNECTION_H_

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "transport/smtp/smtp_deadline.h"

namespace nivo::syslib {

class SmtpConnection {
 public:
  SmtpConnection() = default;
  // Closes the connection (QUIT, within a short wait).
  ~SmtpConnection();
  SmtpConnection(SmtpConnection const&) = delete;
  SmtpConnection& operator=(SmtpConnection const&) = delete;

  // The handle for a transfer bound to `binding`: the kept one when the
  // binding is the same, else a fresh one (the old connection closed).
  // nullptr when libcurl has no memory for one.
  CURL* HandleFor(std::string const& binding);

  // The sockets of the handle's connection, for the transfer's deadline.
  CurlSockets* sockets() { return sockets_.get(); }

  // After a transfer on HandleFor's handle: drops every pointer into the
  // caller's frame, and closes the connection unless `reusable`.
  void AfterTransfer(bool reusable);

  // Closes the connection now (QUIT, within a short wait); the next send
  // opens a new one.
  void Close();

 private:
  CURL* curl_ = nullptr;
  // Declared apart from the handle: it must outlive it (Close).
  std::unique_ptr<CurlSockets> sockets_;
  std::string binding_;
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_CONNECTION_H_
