/*
 * Runs a libmicrohttpd server and reports each connection's progress to a ConnectionWatch, which a
 * sweeper thread uses to close those that stall. Start builds the watch, then the MHD daemon, then
 * the sweeper, and the destructor takes them down in reverse. MHD calls back on its own threads
 * with the HttpDaemon as closure; the callbacks note the event in the watch and pass requests to
 * the handler. The watch's entry for a connection travels in MHD's socket context. The free
 * functions at the end are for handlers, to read request headers and queue answers.
 */
#include "http_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "log.h"

namespace nivo::host {
namespace {

// Gives up this code's reference only. MHD counts references, so a response that has been queued
// lives on until it is sent.
struct ResponseDeleter {
  void operator()(MHD_Response* response) const {
    MHD_destroy_response(response);
  }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// A message longer than 511 characters is cut to fit the buffer.
void Logger(void* /*cls*/, char const* format, va_list arguments) {
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  LogWarning(std::string("http: ") + line);
}

// Takes over `raw` on every path, so callers never destroy it. A null response is accepted and
// gives MHD_NO, which lets them pass on a failed creation unchecked; MHD then closes the
// connection.
MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* raw,
                 HeaderList const& headers) {
  ResponsePtr response(raw);
  if (!response) return MHD_NO;
  for (auto const& [name, value] : headers) {
    // One refused header, such as a value with a line break, drops the whole answer, so that none
    // goes out with a header missing.
    if (MHD_add_response_header(response.get(), name.c_str(), value.c_str()) !=
        MHD_YES) {
      return MHD_NO;
    }
  }
  return MHD_queue_response(connection, status, response.get());
}

// Gives what Callbacks::Connection stored when the connection started, or null when nothing was
// stored; callers must then leave the watch alone.
ConnectionWatch::Entry* EntryOf(MHD_Connection* connection) {
  MHD_ConnectionInfo const* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr
             ? static_cast<ConnectionWatch::Entry*>(info->socket_context)
             : nullptr;
}

// Enough descriptors for every connection the daemon admits, its threads'
// own files (settings, logs, the modules' sockets) and some to spare.
void RaiseDescriptorLimit(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Two per connection plus 256: 1024 connections ask for 2304. The hard limit caps this, and
  // failure is not reported, since the daemon can still run with fewer.
  rlim_t const wanted = static_cast<rlim_t>(connections) * 2 + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// MHD's callbacks, with the daemon as their closure.
struct HttpDaemon::Callbacks {
  // MHD is C: no exception may unwind through it. A request whose handler
  // fails this way is dropped (MHD closes the connection).
  static MHD_Result Request(void* cls, MHD_Connection* connection,
                            char const* url, char const* method,
                            char const* /*version*/, char const* upload_data,
                            size_t* upload_data_size, void** context) {
    auto* daemon = static_cast<HttpDaemon*>(cls);
    if (ConnectionWatch::Entry* entry = EntryOf(connection)) {
      // MHD clears *context before a request's first call, which comes once the head is complete.
      // The handler must set it in that call, or the next one would count as a new head. A later
      // call with no upload data marks the end of the body.
      if (*context == nullptr) {
        daemon->watch_->HeadReceived(entry, ConnectionWatch::Clock::now());
      } else if (*upload_data_size == 0) {
        daemon->watch_->BodyReceived(entry);
      }
    }
    try {
      return daemon->handler_->OnRequest(connection, url, method, upload_data,
                                         upload_data_size, context);
    } catch (std::exception const& error) {
      LogError(std::string("request failed: ") + error.what());
    } catch (...) {
      LogError("request failed");
    }
    return MHD_NO;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** context,
                        MHD_RequestTerminationCode /*code*/) {
    auto* daemon = static_cast<HttpDaemon*>(cls);
    // The handler releases its request state first; after that the watch starts timing the wait
    // for the connection's next request.
    daemon->handler_->OnCompleted(context);
    if (ConnectionWatch::Entry* entry = EntryOf(connection)) {
      daemon->watch_->Answered(entry, ConnectionWatch::Clock::now());
    }
  }

  static void Connection(void* cls, MHD_Connection* connection,
                         void** socket_context,
                         MHD_ConnectionNotificationCode code) {
    auto* daemon = static_cast<HttpDaemon*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      MHD_ConnectionInfo const* info = MHD_get_connection_info(
          connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      // Without a descriptor the connection gets no entry. It is still served, but the watch does
      // not see it.
      if (info == nullptr) return;
      *socket_context = daemon->watch_->Opened(info->connect_fd,
                                               SocketIdentity(info->connect_fd),
                                               ConnectionWatch::Clock::now());
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context) {
      // MHD reports the close before it closes the socket, so the watch
      // never shuts down a descriptor that has been reused.
      daemon->watch_->Closed(
          static_cast<ConnectionWatch::Entry*>(*socket_context));
      *socket_context = nullptr;
    }
  }
};

Result<std::unique_ptr<HttpDaemon>> HttpDaemon::Start(DaemonSettings settings,
                                                      RequestHandler* handler) {
  std::unique_ptr<HttpDaemon> daemon(new HttpDaemon());
  // Moved in before anything reads it: `s` and the pointers given to MHD must refer to the copy
  // that lives as long as the daemon.
  daemon->settings_ = std::move(settings);
  DaemonSettings const& s = daemon->settings_;
  daemon->handler_ = handler;
  ConnectionWatch::Limits limits;
  // Keeps a sixteenth of the slots free, but at least 4 and at most 64: a maximum of 1024 gives a
  // soft limit of 960, 100 gives 94, and 32 gives 28.
  limits.soft_limit =
      s.max_connections - std::max(4u, std::min(64u, s.max_connections / 16));
  limits.head_timeout = std::chrono::seconds(s.head_timeout_seconds);
  limits.body_timeout = std::chrono::seconds(s.body_timeout_seconds);
  daemon->watch_ = std::make_unique<ConnectionWatch>(limits);
  RaiseDescriptorLimit(s.max_connections);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  sockaddr const* address = nullptr;
  // MHD_USE_ITC is needed by StopListening: MHD can quiesce a daemon with its own threads only
  // when it has a channel to wake them.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION |
                   MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ITC | MHD_USE_ERROR_LOG;
  // Only numeric addresses are accepted; a name such as "localhost" is an error. The address is
  // parsed even when a listening socket is given, and its family then still decides the IPv6 flag.
  if (inet_pton(AF_INET, s.address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(s.port);
    address = reinterpret_cast<sockaddr const*>(&v4);
  } else if (inet_pton(AF_INET6, s.address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(s.port);
    address = reinterpret_cast<sockaddr const*>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    return Status::Error("not an IP address: " + s.address);
  }
  // The daemon serves, and in the end closes, a descriptor of its own for
  // the caller's socket.
  int const listen_socket =
      s.listen_socket >= 0 ? fcntl(s.listen_socket, F_DUPFD_CLOEXEC, 0) : -1;
  if (s.listen_socket >= 0 && listen_socket < 0)
    return Status::Error("cannot share the listening socket: " +
                         std::string(std::strerror(errno)));
  // The certificate alone switches TLS on. Without it both HTTPS entries below become
  // MHD_OPTION_END, and the array ends at the first of them.
  bool tls = !s.tls_cert_pem.empty();
  if (tls) flags |= MHD_USE_TLS;
  // The logger comes first, so that MHD reports option errors through it.
  MHD_OptionItem options[] = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Logger),
       nullptr},
      listen_socket >= 0
          ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, listen_socket, nullptr}
          : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0,
                           const_cast<sockaddr*>(address)},
      {MHD_OPTION_CONNECTION_TIMEOUT, s.idle_timeout_seconds, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.per_address_connections, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, s.max_connections, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
       static_cast<intptr_t>(s.connection_memory), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED,
       reinterpret_cast<intptr_t>(&Callbacks::Completed), daemon.get()},
      {MHD_OPTION_NOTIFY_CONNECTION,
       reinterpret_cast<intptr_t>(&Callbacks::Connection), daemon.get()},
      {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0,
       const_cast<char*>(s.tls_cert_pem.c_str())},
      {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
       const_cast<char*>(s.tls_key_pem.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  // Connections may arrive before this call returns, so the handler and the watch must be set by
  // now. The port argument is 0 because the address option or the socket carries the real one.
  daemon->daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::Request,
                       daemon.get(), MHD_OPTION_ARRAY, options, MHD_OPTION_END);
  if (daemon->daemon_ == nullptr) {
    if (listen_socket >= 0) close(listen_socket);
    if (s.listen_socket >= 0) {
      // The socket listens already: what is left to fail is the TLS
      // material, or the daemon's own threads.
      return Status::Error(
          tls ? "cannot serve HTTPS: the TLS certificate and private key are "
                "not a usable matching PEM pair"
              : "cannot start the HTTP daemon");
    }
    return Status::Error("cannot listen on " + s.address + ":" +
                         std::to_string(s.port) +
                         " (address in use, or bad TLS certificate or key)");
  }
  // Asks MHD for the port really bound, since settings with port 0 let the system choose one.
  MHD_DaemonInfo const* info =
      MHD_get_daemon_info(daemon->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  daemon->port_ = info != nullptr ? info->port : s.port;
  // Started last, so that no failed start leaves a thread running. The raw pointer stays good when
  // the unique_ptr is moved, as the object itself does not move.
  daemon->sweeper_ =
      std::thread([raw = daemon.get()] { raw->SweepUntilStopped(); });
  return daemon;
}

HttpDaemon::~HttpDaemon() {
  {
    // Set under the mutex, so that the change cannot fall between the sweeper's check and its
    // wait, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  // A start that failed has no sweeper to join. A running one must be joined, because destroying a
  // joinable std::thread ends the process.
  if (sweeper_.joinable()) sweeper_.join();
  // Closing the remaining connections still runs the callbacks, so the handler and the watch must
  // be alive here. The watch is, as members are destroyed only after this body.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void HttpDaemon::SweepUntilStopped() {
  constexpr auto kPeriod = std::chrono::milliseconds(250);
  constexpr auto kReportEvery = std::chrono::seconds(10);
  // Backdated by one interval, so that the first closures are logged at once.
  auto reported_at = ConnectionWatch::Clock::now() - kReportEvery;
  size_t reported = 0;
  std::unique_lock<std::mutex> lock(sweep_mutex_);
  // Sweeps each time the wait runs out and leaves the loop once stopping_ is set. The mutex is
  // held except while waiting, so the destructor waits for a sweep in progress.
  while (!sweep_wake_.wait_for(lock, kPeriod, [this] { return stopping_; })) {
    auto const now = ConnectionWatch::Clock::now();
    watch_->Sweep(now);
    size_t const closed = watch_->evicted() + watch_->expired();
    // Both counters are running totals, so closures in a quiet interval are carried over, not
    // lost. If 5 are reported at second 0 and 7 more follow by second 3, one line for 7 appears
    // around second 10.
    if (closed != reported && now - reported_at >= kReportEvery) {
      LogWarning("http: closed " + std::to_string(closed - reported) +
                 " connections that held a slot without a complete request "
                 "(past its deadline, or room needed near the connection "
                 "limit)");
      reported = closed;
      reported_at = now;
    }
  }
}

void HttpDaemon::StopListening() {
  // Quiescing hands the listening socket back, and closing it is then this code's task. When the
  // caller supplied a socket, this is the duplicate, and the caller's own stays open.
  MHD_socket listener = MHD_quiesce_daemon(daemon_);
  if (listener != MHD_INVALID_SOCKET) close(listener);
}

MHD_Result QueueText(MHD_Connection* connection, unsigned status,
                     std::string const& body, HeaderList const& headers) {
  // MHD sends the body after this function has returned, so it needs its own copy; the caller's
  // string may be gone by then.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  return Queue(connection, status, response, headers);
}

MHD_Result QueueFile(MHD_Connection* connection, int fd, size_t size,
                     HeaderList const& headers) {
  MHD_Response* response = MHD_create_response_from_fd(size, fd);
  // A created response closes the descriptor when it is destroyed, which also covers a failure
  // inside Queue. Only when there is no response must it be closed here.
  if (response == nullptr) close(fd);
  return Queue(connection, MHD_HTTP_OK, response, headers);
}

// When a header came on several lines this gives just one of them; use HeaderValues where all of
// them count.
std::string HeaderValue(MHD_Connection* connection, char const* name) {
  char const* value =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

std::string HeaderValues(MHD_Connection* connection, char const* name) {
  struct Search {
    char const* name;
    std::string joined;
  } search{name, ""};
  auto collect = [](void* cls, MHD_ValueKind /*kind*/, char const* key,
                    char const* value) -> MHD_Result {
    auto* found = static_cast<Search*>(cls);
    // Header names compare without regard to case. Lines "a" and "b, c" join to "a, b, c", the
    // form that a list header has on a single line.
    if (key != nullptr && value != nullptr &&
        strcasecmp(key, found->name) == 0) {
      if (!found->joined.empty()) found->joined += ", ";
      found->joined += value;
    }
    // MHD_YES asks for the next header; anything else would end the search at the first line.
    return MHD_YES;
  };
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect, &search);
  return search.joined;
}

std::string ClientAddress(MHD_Connection* connection) {
  MHD_ConnectionInfo const* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  // Starts out empty, so that an address of another family gives "". The size is enough for the
  // longer IPv6 form and so for both.
  char text[INET6_ADDRSTRLEN] = "";
  sockaddr const* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const*>(address)->sin_addr,
              text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<sockaddr_in6 const*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

}  // namespace nivo::host
