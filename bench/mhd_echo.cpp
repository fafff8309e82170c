// The limit the host is measured against: a bare libmicrohttpd server with
// the host's own daemon flags and limits, in thread-pool mode, that reads the
// request body and answers every request with the host's ping answer.
//
//   bench_mhd_echo THREADS
//
// Listens on 127.0.0.1 on a free port, prints "listening on
// http://127.0.0.1:PORT/" and serves until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char const kAnswer[] = "{\"data\":null,\"success\":true}\n";

MHD_Result Answer(void* /*cls*/, MHD_Connection* connection,
                  char const* /*url*/, char const* /*method*/,
                  char const* /*version*/, char const* /*upload_data*/,
                  size_t* upload_data_size, void** context) {
  static int started;
  if (*context == nullptr) {
    *context = &started;
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      sizeof kAnswer - 1, const_cast<char*>(kAnswer), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  if (threads == 0) {
    std::fprintf(stderr, "usage: bench_mhd_echo THREADS\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Answer, nullptr, MHD_OPTION_SOCK_ADDR, &address,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, 256u, MHD_OPTION_CONNECTION_LIMIT,
      1024u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "bench_mhd_echo: cannot start\n");
    return 1;
  }
  MHD_DaemonInfo const* info =
      MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("listening on http://127.0.0.1:%u/\n", info->port);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  MHD_stop_daemon(daemon);
  return 0;
}
