#include "transport/smtp/smtp_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "error_codes.h"
#include "message/mail_name.h"
#include "posix_error.h"
#include "transport/smtp/smtp_connection.h"
#include "transport/smtp/smtp_deadline.h"
#include "transport/smtp/smtp_failure_text.h"
#include "transport/smtp/smtp_plan.h"
#include "transport/smtp/smtp_route.h"
#include "transport/smtp/smtp_transcript.h"

namespace nivo::syslib {
namespace {

using Clock = std::chrono::steady_clock;

struct Listener {
  SmtpTranscript transcript;
  SocketDeadline* deadline = nullptr;
};

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size,
            void* user) {
  auto* listener = static_cast<Listener*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    listener->transcript.OnCommand(std::string_view(data, size));
  } else if (type == CURLINFO_HEADER_IN) {
    listener->deadline->OnReply();
    listener->transcript.OnReply(std::string_view(data, size));
  }
  return 0;
}

struct Upload {
  std::string_view rest;
  SocketDeadline* deadline = nullptr;
  std::chrono::milliseconds final_reply_limit{0};
};

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count,
                   void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  // libcurl knows the size and asks no further: with the last bytes handed
  // over, what remains is the end-of-data line and the wait for the reply.
  if (upload->rest.empty())
    upload->deadline->BeginFinalReplyWait(upload->final_reply_limit);
  return n;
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
  if (colon && server.front() != '[') return "[" + server + "]";
  return server;
}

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

long UseSsl(TransportPlan const& plan) {
  switch (plan.starttls) {
    case StartTls::kNone:
      return CURLUSESSL_NONE;
    case StartTls::kIfOffered:
      return CURLUSESSL_TRY;
    case StartTls::kRequired:
      return CURLUSESSL_ALL;
  }
  return CURLUSESSL_ALL;
}

// What a kept connection depends on: a send whose binding differs opens a
// new one. Fields are joined by NUL, which none of them holds.
std::string SessionBinding(SmtpSettings const& settings,
                           std::string const& ehlo_name,
                           TransportPlan const& plan) {
  std::string binding;
  for (std::string const* field :
       {&settings.server, &settings.user, &settings.secret, &settings.ca_file,
        &ehlo_name}) {
    binding += *field;
    binding += '\0';
  }
  for (long flag :
       {static_cast<long>(settings.port), static_cast<long>(settings.tls),
        static_cast<long>(settings.tls_mode), static_cast<long>(settings.login),
        static_cast<long>(settings.allow_plain_login),
        static_cast<long>(plan.implicit_tls), static_cast<long>(plan.starttls),
        static_cast<long>(plan.loopback_only)}) {
    binding += std::to_string(flag);
    binding += '\0';
  }
  return binding;
}

Attempt Transfer(SmtpSettings const& settings, MailMessage const& message,
                 std::string const& host, std::string const& ehlo_name,
                 TransportPlan const& plan, std::chrono::milliseconds budget,
                 std::chrono::milliseconds final_reply_limit,
                 SmtpConnection* session, std::string const& binding) {
  Attempt attempt;
  attempt.implicit_tls = plan.implicit_tls;
  InitCurlOnce();
  // Whatever way this transfer ends, the session's handle keeps no pointer
  // into this frame; declared before the deadline, which must end first
  // when the session closes the connection (and its sockets) here.
  struct AfterTransfer {
    SmtpConnection* session;
    bool reusable = false;
    ~AfterTransfer() {
      if (session != nullptr) session->AfterTransfer(reusable);
    }
  } after{session};
  // Declared before the handle: libcurl may close the sockets as late as
  // curl_easy_cleanup, and they belong to the deadline until then.
  SocketDeadline deadline(budget);
  // libcurl's connect timeout also covers the greeting: the watch must not
  // outlast it.
  attempt.greeting_seconds =
      std::min<long>(kGreetingSeconds, settings.connect_timeout_seconds);
  if (plan.watch_greeting)
    deadline.WatchGreeting(std::chrono::seconds(attempt.greeting_seconds));
  if (plan.loopback_only) deadline.RestrictToLoopback();
  std::unique_ptr<CURL, CurlDeleter> own;
  CURL* c = nullptr;
  if (session != nullptr) {
    c = session->HandleFor(binding);
  } else {
    own.reset(curl_easy_init());
    c = own.get();
  }
  if (c == nullptr) {
    attempt.code = CURLE_OUT_OF_MEMORY;
    return attempt;
  }

  std::unique_ptr<char, decltype(&curl_free)> ehlo(
      curl_easy_escape(c, ehlo_name.c_str(),
                       static_cast<int>(ehlo_name.size())),
      &curl_free);
  std::string const url =
      std::string(plan.implicit_tls ? "smtps://" : "smtp://") + host + ":" +
      std::to_string(settings.port) + "/" + (ehlo ? ehlo.get() : "localhost");

  std::unique_ptr<curl_slist, SlistDeleter> recipients;
  for (auto const& address : message.envelope_to) {
    std::string const path = "<" + address + ">";
    curl_slist* grown = curl_slist_append(recipients.get(), path.c_str());
    if (grown == nullptr) {
      attempt.code = CURLE_OUT_OF_MEMORY;
      return attempt;
    }
    recipients.release();
    recipients.reset(grown);
  }
  std::string const mail_from = "<" + message.envelope_from + ">";

  Listener listener;
  listener.deadline = &deadline;
  Upload upload{message.text, &deadline, final_reply_limit};
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  long const budget_seconds = std::max<long>(
      1, static_cast<long>(
             std::chrono::duration_cast<std::chrono::seconds>(budget).count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                   std::min(settings.connect_timeout_seconds, budget_seconds));
  // The SocketDeadline bounds every wait, the reply to the end of the data
  // with its own limit; libcurl's limits only stand behind it, as long as
  // both together, so that they never end that wait first.
  long const backstop_ms =
      static_cast<long>((budget + final_reply_limit).count());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, backstop_ms);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, backstop_ms / 1000 + 1);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // VERBOSE only switches the debug callback on; it writes nothing itself.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &listener);

  curl_easy_setopt(c, CURLOPT_USE_SSL, UseSsl(plan));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());

  if (settings.login != SmtpLogin::kNone)
    curl_easy_setopt(c, CURLOPT_USERNAME, settings.user.c_str());
  if (settings.login == SmtpLogin::kPassword) {
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings.secret.c_str());
  } else if (settings.login == SmtpLogin::kXoauth2) {
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, settings.secret.c_str());
  }

  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // Every recipient the server takes gets the message; the refused ones
  // are reported from the transcript.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(message.text.size()));

  // A session keeps the connection for its next message; libcurl sends it
  // only to the same server with the same login.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, session != nullptr ? 0L : 1L);
  if (session != nullptr) {
    deadline.AttachShared(c, session->sockets());
  } else {
    deadline.Attach(c);
  }

  attempt.code = curl_easy_perform(c);
  attempt.expired = deadline.expired();
  attempt.final_reply_expired = deadline.final_reply_expired();
  attempt.no_greeting = deadline.no_greeting();
  attempt.left_loopback = deadline.left_loopback();
  attempt.detail =
      error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(attempt.code);
  long os_error = 0;
  if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK)
    attempt.os_error = static_cast<int>(os_error);
  curl_off_t connect_time = 0;
  if (curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK)
    attempt.connected = connect_time > 0;
  long made = 0;
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK)
    attempt.reused = made == 0;
  attempt.transcript = std::move(listener.transcript);
  // libcurl itself closes the connection after a message that failed
  // (every recipient refused, a refused sender or data, a lost connection):
  // the next message opens a new one. One that went through keeps it.
  after.reusable = attempt.code == CURLE_OK && !attempt.expired;
  // The two limits may end a silent server's connection at the same moment.
  if (plan.watch_greeting && !attempt.reused && attempt.connected &&
      !attempt.expired && attempt.code == CURLE_OPERATION_TIMEDOUT &&
      !attempt.transcript.greeted())
    attempt.no_greeting = true;
  return attempt;
}

}  // namespace

SendReport SendMailReport(SmtpSettings const& settings,
                          MailMessage const& message) {
  return SendMailReport(settings, message, nullptr);
}

SendReport SendMailReport(SmtpSettings const& settings,
                          MailMessage const& message, SmtpConnection* session) {
  auto const started = Clock::now();
  FailureContext context;
  context.settings = &settings;
  context.message = &message;
  if (settings.port < 1 || settings.port > 65535)
    return OwnFailure(SmtpStage::kConnect, SmtpFailure::kSettingsRefused,
                      "invalid port " + std::to_string(settings.port));
  Result<std::string> host = UrlHost(settings.server);
  if (!host.ok())
    return OwnFailure(SmtpStage::kConnect, SmtpFailure::kSettingsRefused,
                      "the server name is not a host name or IP address");

  bool server_is_loopback = false;
  if (PlanNeedsRoute(settings)) {
    Result<ServerRoute> route = ResolveRoute(settings.server, settings.port,
                                             settings.connect_timeout_seconds);
    if (!route.ok()) return FromStatus(route.status());
    server_is_loopback = route.value().all_loopback;
  }
  TransportPlan const plan = PlanTransport(settings, server_is_loopback);
  context.login_needs_tls = plan.login_needs_tls;

  std::string const ehlo_name =
      !settings.ehlo_name.empty()
          ? settings.ehlo_name
          : LocalMailName("", settings.server, settings.port,
                          settings.connect_timeout_seconds);
  auto const budget =
      std::chrono::milliseconds(settings.timeout_seconds * 1000);
  auto const final_reply_limit =
      std::chrono::milliseconds(settings.data_timeout_seconds * 1000);
  std::string const binding = session != nullptr
                                  ? SessionBinding(settings, ehlo_name, plan)
                                  : std::string();
  Attempt first = Transfer(settings, message, host.value(), ehlo_name, plan,
                           budget, final_reply_limit, session, binding);
  if (plan.implicit_fallback && first.no_greeting) {
    TransportPlan implicit;
    implicit.implicit_tls = true;
    implicit.watch_greeting = true;
    auto const used = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::now() - started);
    if (used < budget) {
      Attempt second =
          Transfer(settings, message, host.value(), ehlo_name, implicit,
                   budget - used, final_reply_limit, nullptr, std::string());
      // A server that spoke TLS tells the real outcome; one that did not
      // leaves the first attempt's "no greeting" as the best account.
      if (second.code == CURLE_OK || second.transcript.greeted() ||
          second.code == CURLE_PEER_FAILED_VERIFICATION)
        return Report(context, second);
      context.tried_implicit = true;
    }
  }
  return Report(context, first);
}

Status CheckServerName(SmtpSettings const& settings) {
  if (settings.port < 1 || settings.port > 65535)
    return NIVO_FAILURE(kErrMailNotSent, "connect failed: invalid port " +
                                             std::to_string(settings.port));
  Result<std::string> host = UrlHost(settings.server);
  return host.ok() ? Status() : host.status();
}

Status SendMail(SmtpSettings const& settings, MailMessage const& message) {
  SendReport const report = SendMailReport(settings, message);
  if (report.failure == SmtpFailure::kNone) return Status();
  return NIVO_FAILURE(kErrMailNotSent, report.text);
}

}  // namespace nivo::syslib
