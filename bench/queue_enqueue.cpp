// The queueing rate of the C entry: NIVOMailQueueMessage COUNT times on the
// state root named by NIVO_ROOT, each a durable commit.
//
//   bench_queue_enqueue COUNT
//
// Prints one JSON object: {"queued": N, "seconds": S, "per_second": R};
// exit 1 when a call fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nivo/error.h"
#include "nivo/mail.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s COUNT\n", argv[0]);
    return 2;
  }
  int const count = std::atoi(argv[1]);
  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string subject = "Benchmark notification " + std::to_string(i);
    if (NIVOMailQueueMessage("Benchmark", subject.c_str(),
                             "A notification body of a few words.\n",
                             nullptr) <= 0) {
      std::fprintf(stderr, "queueing failed: 0x%04X\n", NLIBCErrGet());
      return 1;
    }
  }
  double const seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  std::printf("{\"queued\": %d, \"seconds\": %.4f, \"per_second\": %.1f}\n",
              count, seconds, count / seconds);
  return 0;
}
