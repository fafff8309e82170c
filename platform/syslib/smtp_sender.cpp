/*
 * Delivers one mail message through a libcurl handle made for that call, and turns a failed
 * transfer into a text naming the step and the reason. SendMail checks port and server name,
 * builds the URL, the envelope and the options, then runs the transfer while libcurl calls back
 * into two local objects: one follows the SMTP dialogue, the other hands out the message text.
 * After a failure, the result code, the error buffer, the recorded dialogue and the deadline's
 * state together make up the status text.
 */
#include "smtp_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "error_codes.h"
#include "posix_error.h"
#include "smtp_deadline.h"

namespace nivo::syslib {
namespace {

enum class Stage { kConnect, kTls, kLogin, kSender, kRecipient, kData };

char const* StageName(Stage stage) {
  switch (stage) {
    case Stage::kConnect:
      return "connect";
    case Stage::kTls:
      return "TLS";
    case Stage::kLogin:
      return "login";
    case Stage::kSender:
      return "sender";
    case Stage::kRecipient:
      return "recipient";
    case Stage::kData:
      return "data";
  }
  return "send";
}

// Folds ASCII letters of the text to upper case but leaves the prefix alone, so the prefix has to
// be given in upper case: "mail from:<a>" matches "MAIL FROM:", while a lower-case letter in the
// prefix would never match.
bool StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What the debug callback learns from the dialogue: the step in progress
// (from the commands libcurl sends) and the server's last reply line to the
// latest command. Only command verbs are looked at: the arguments of AUTH
// and the lines that follow it carry credentials and are never kept.
class Transcript {
 public:
  // A line that matches none of the verbs leaves the stage as it is but still clears the reply, so
  // during a login of several steps the kept reply answers the latest line sent.
  void OnCommand(std::string_view line) {
    if (closing_) return;
    if (StartsWith(line, "QUIT")) {
      // The farewell says nothing about the failure being reported.
      closing_ = true;
      return;
    }
    // Without this, a step that gets no answer would be reported with the reply to the step before
    // it.
    last_reply_.clear();
    if (StartsWith(line, "EHLO ") || StartsWith(line, "HELO ")) {
      stage_ = Stage::kConnect;
    } else if (StartsWith(line, "STARTTLS")) {
      stage_ = Stage::kTls;
    } else if (StartsWith(line, "AUTH ")) {
      stage_ = Stage::kLogin;
    } else if (StartsWith(line, "MAIL FROM:")) {
      stage_ = Stage::kSender;
    } else if (StartsWith(line, "RCPT TO:")) {
      stage_ = Stage::kRecipient;
    } else if (stage_ == Stage::kRecipient && StartsWith(line, "DATA\r")) {
      // Only after RCPT: a base64 login line may also read "DATA".
      stage_ = Stage::kData;
    }
  }

  // One call may carry several lines, and each non-empty one overwrites the one before, so a
  // multi-line reply leaves its final line: "535-5.7.8 Denied\r\n535 5.7.8 See help\r\n" is kept
  // as "535 5.7.8 See help". Text after the last newline counts as a line too.
  void OnReply(std::string_view text) {
    if (closing_) return;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
      // Cutting at kMaxReply bounds the memory and the error text that one long server line can
      // take up.
      if (!line.empty()) last_reply_.assign(line.substr(0, kMaxReply));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  Stage stage() const { return stage_; }
  std::string const& last_reply() const { return last_reply_; }

 private:
  static constexpr std::size_t kMaxReply = 2048;
  Stage stage_ = Stage::kConnect;
  std::string last_reply_;
  bool closing_ = false;
};

// libcurl passes the data with a length and no terminating zero, hence the views. Command and
// reply lines arrive as header types; the other types, message body and TLS records among them,
// are dropped. libcurl requires the callback to return 0.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size,
            void* user) {
  auto* transcript = static_cast<Transcript*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    transcript->OnCommand(std::string_view(data, size));
  } else if (type == CURLINFO_HEADER_IN) {
    transcript->OnReply(std::string_view(data, size));
  }
  return 0;
}

// The part of the message not yet handed to libcurl. It is a view, so the text must outlive the
// transfer.
struct Upload {
  std::string_view rest;
};

// Copies what fits and moves the view on. For a text of 10 bytes and room for 4, successive calls
// return 4, 4, 2 and then 0, which libcurl takes as the end of the upload.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t count,
                   void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
}

bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    // Reported when a required STARTTLS upgrade is not possible. If the server never offered it,
    // no STARTTLS command went out and the transcript alone would still say connect.
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool IsConnectFailure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

// A server refusal is a reply whose code says so (RFC 5321: 4yz and 5yz).
bool IsRefusal(std::string const& reply) {
  // The size test guards the indexing, as the reply is empty when no answer came. "535 5.7.8
  // Denied" passes; "250 OK" and "5.7" do not.
  return reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') &&
         reply[1] >= '0' && reply[1] <= '9' && reply[2] >= '0' &&
         reply[2] <= '9';
}

std::string TrimmedText(char const* text) {
  std::string out(text);
  // Drops the closing punctuation so that a system reason in parentheses can follow: "Could not
  // connect.\n" becomes "Could not connect".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                          out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

// Joins stage and reason, for example "login failed: 535 5.7.8 Denied". expired_after is the time
// limit in seconds when the deadline ended the transfer, otherwise 0. The handle must still be
// open, because it is asked for the system error.
std::string FailureText(CURL* curl, CURLcode code, char const* error_buffer,
                        Transcript const& transcript, long expired_after) {
  Stage stage = transcript.stage();
  // The result code overrules the dialogue: with smtps the handshake precedes the first SMTP
  // command, so a failure there finds the transcript still at its initial stage.
  if (IsTlsFailure(code)) stage = Stage::kTls;
  if (IsConnectFailure(code)) stage = Stage::kConnect;
  // Also when no AUTH went out: no mechanism in common with the server.
  if (code == CURLE_LOGIN_DENIED) stage = Stage::kLogin;
  std::string reason;
  // Tested first, because after an expiry libcurl's own error describes only the consequence of
  // the cut.
  if (expired_after > 0) {
    reason = "timed out: no answer within " + std::to_string(expired_after) +
             " seconds";
  } else if (IsRefusal(transcript.last_reply())) {
    reason = transcript.last_reply();
  } else {
    // An empty buffer means libcurl stored no detail; the general text for the code then takes its
    // place.
    reason = TrimmedText(error_buffer[0] != '\0' ? error_buffer
                                                 : curl_easy_strerror(code));
    long os_error = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        os_error != 0) {
      reason +=
          " (" +
          NIVO_POSIX_ERROR("socket", static_cast<int>(os_error)).message() +
          ")";
    }
  }
  return std::string(StageName(stage)) + " failed: " + reason;
}

// libcurl wants a bracketed IPv6 literal; every other character that could
// change the URL's meaning ('/', '@', '?', '#', '%', spaces) is refused.
Result<std::string> UrlHost(std::string const& server) {
  bool valid = !server.empty() && server.size() <= 255;
  bool colon = false;
  for (char c : server) {
    colon = colon || c == ':';
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                      c == '_' || c == ':' || c == '[' || c == ']');
  }
  if (!valid)
    return NIVO_FAILURE(kErrMailNotSent,
                        "connect failed: the server name is not a host name "
                        "or IP address");
  // "::1" becomes "[::1]", which keeps its colons apart from the ":port" that SendMail appends;
  // "[::1]" is returned unchanged.
  if (colon && server.front() != '[') return "[" + server + "]";
  return server;
}

// Runs before the first curl_easy_init, which would otherwise do the global setup itself, without
// a guard in every libcurl build. Concurrent first callers wait here until the setup is done.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Status SendMail(SmtpSettings const& settings, MailMessage const& message) {
  if (settings.port < 1 || settings.port > 65535)
    return NIVO_FAILURE(kErrMailNotSent, "connect failed: invalid port " +
                                             std::to_string(settings.port));
  Result<std::string> host = UrlHost(settings.server);
  if (!host.ok()) return host.status();

  InitCurlOnce();
  // Declared before the handle: libcurl may close the sockets as late as
  // curl_easy_cleanup, and they belong to the deadline until then.
  SocketDeadline deadline(std::chrono::seconds(settings.timeout_seconds));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return NIVO_FAILURE(kErrMailNotSent, "connect failed: out of memory");
  CURL* const c = curl.get();

  // Port 465 with TLS gives smtps, where the handshake comes first. With TLS on port 587 the
  // connection starts in clear text and CURLUSESSL_ALL below demands the upgrade.
  bool const implicit_tls = settings.tls && settings.port == 465;
  std::unique_ptr<char, decltype(&curl_free)> ehlo(
      curl_easy_escape(c, settings.ehlo_name.c_str(),
                       static_cast<int>(settings.ehlo_name.size())),
      &curl_free);
  std::string const url = std::string(implicit_tls ? "smtps://" : "smtp://") +
                          host.value() + ":" + std::to_string(settings.port) +
                          "/" + (ehlo ? ehlo.get() : "localhost");

  std::unique_ptr<curl_slist, SlistDeleter> recipients;
  for (auto const& address : message.envelope_to) {
    std::string const path = "<" + address + ">";
    // On failure the append returns null and leaves the old list intact, still owned by recipients
    // and freed on return.
    curl_slist* grown = curl_slist_append(recipients.get(), path.c_str());
    if (grown == nullptr)
      return NIVO_FAILURE(kErrMailNotSent, "connect failed: out of memory");
    // Appending to a non-empty list returns the same head, so a reset without this release would
    // free the list just extended.
    recipients.release();
    recipients.reset(grown);
  }
  // An empty envelope_from gives "<>", SMTP's null sender.
  std::string const mail_from = "<" + message.envelope_from + ">";

  Transcript transcript;
  Upload upload{message.text};
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for timeouts, which would not work with several threads
  // sending at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.timeout_seconds);
  // CURLOPT_TIMEOUT leaves out the waits for the replies to the end of DATA
  // and to QUIT; the SocketDeadline below bounds those too.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // VERBOSE only switches the debug callback on; it writes nothing itself.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transcript);

  // Never fall back to clear text once TLS was asked for.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   settings.tls ? static_cast<long>(CURLUSESSL_ALL)
                                : static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());

  if (settings.login != SmtpLogin::kNone)
    curl_easy_setopt(c, CURLOPT_USERNAME, settings.user.c_str());
  if (settings.login == SmtpLogin::kPassword) {
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings.secret.c_str());
  } else if (settings.login == SmtpLogin::kXoauth2) {
    // Restricts the login to this mechanism; otherwise libcurl could pick another one that the
    // server offers.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, settings.secret.c_str());
  }

  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // Makes the request a mail submission: without it libcurl would not fetch the message through
  // OnRead.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(message.text.size()));

  // The handle serves one transfer, so its connection is closed afterwards instead of being kept
  // for reuse.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  deadline.Attach(c);

  CURLcode const code = curl_easy_perform(c);
  bool const expired = deadline.expired();
  // A transfer that libcurl completed counts as sent, even if the deadline expired at the same
  // moment.
  if (code == CURLE_OK) return Status();
  return NIVO_FAILURE(kErrMailNotSent,
                      FailureText(c, code, error_buffer, transcript,
                                  expired ? settings.timeout_seconds : 0));
}

}  // namespace nivo::syslib
