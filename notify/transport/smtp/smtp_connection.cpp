#include "transport/smtp/smtp_connection.h"

namespace nivo::syslib {
namespace {

// How long a closing connection waits for the reply to QUIT.
constexpr long kQuitSeconds = 2;

}  // namespace

SmtpConnection::~SmtpConnection() { Close(); }

CURL* SmtpConnection::HandleFor(std::string const& binding) {
  if (curl_ != nullptr && binding != binding_) Close();
  if (curl_ == nullptr) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) return nullptr;
    sockets_ = std::make_unique<CurlSockets>();
    binding_ = binding;
  }
  // Keeps only the connection of this server; the settings of the previous
  // transfer are set again by the next one.
  curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, 1L);
  return curl_;
}

void SmtpConnection::AfterTransfer(bool reusable) {
  if (curl_ == nullptr) return;
  // libcurl may still talk (QUIT) when it closes the connection later: no
  // callback may reach the frame of the transfer that has ended.
  curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, nullptr);
  curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT, nullptr);
  sockets_->Attach(curl_, nullptr);
  if (!reusable) Close();
}

void SmtpConnection::Close() {
  if (curl_ == nullptr) return;
  curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, kQuitSeconds);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, kQuitSeconds);
  curl_easy_cleanup(curl_);
  curl_ = nullptr;
  sockets_.reset();  // after the handle: libcurl closed its sockets by now
  binding_.clear();
}

}  // namespace nivo::syslib
