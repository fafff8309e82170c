// nivo-enqueue: writes a batch of notifications into the queue for a user
// who cannot open the queue itself. Installed setgid to the queue's group
// (nivo-queue), mode 2755, in the service's library folder; nivo-notify and
// nivo-sendmail run it and hand it the batch on stdin
// (notify/queue/drop_batch.h). It prints each notification's id on a line.
//
// As a setgid program it lets the caller choose nothing but the batch: it
// takes no argument (so no --root), clears the environment (NIVO_ROOT,
// NIVO_KEY_FILE, ... are ignored) and writes the queue of the root it was
// built for. It reads no settings file and no secret: the worker routes the
// batch with those. The caller's uid comes from the kernel.
//
// Exit status (sysexits.h): 0 queued, 64 an argument was given, 65 the
// batch is refused, 75 it cannot be queued now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nivo/error.h"
#include "nivo/notify.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "nivo-enqueue";
constexpr char kRoot[] = NIVO_ENQUEUE_ROOT;
// A message of 8 MiB, what the queue shows of it, and the rest.
constexpr std::size_t kMaxBatch = 10 << 20;

// A setgid program started with a standard descriptor closed would write
// its output into whatever file it opens next.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) _exit(75);
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: LeakSanitizer cannot inspect a setgid process (it
// is not dumpable), and its failure would become this program's exit
// status; the runtime cannot read such a process's environment either, so
// the option comes from here (exported: notify/tools/CMakeLists.txt).
extern "C" __attribute__((visibility("default"))) char const*
__asan_default_options() {
  return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  using nivo::tools::Say;
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s %s\n", kProgram, NIVO_VERSION);
    return 0;
  }
  if (argc > 1) {
    Say(kProgram,
        std::string("takes no argument: it reads a batch on stdin and "
                    "queues it under ") +
            kRoot);
    return 64;
  }
  if (clearenv() != 0 || setenv("NIVO_ROOT", kRoot, 1) != 0 ||
      setenv("PATH", "/usr/bin:/bin", 1) != 0) {
    Say(kProgram, "cannot clear the environment");
    return 75;
  }
  // The queue's files are the group's: never anyone else's.
  umask(007);
  std::string why;
  std::optional<std::string> batch =
      nivo::tools::ReadAll(stdin, kMaxBatch, &why);
  if (!batch) {
    Say(kProgram, why);
    return 65;
  }
  long long ids[NIVO_NOTIFY_MAX_RECIPIENTS];
  int const count = NIVONotifySubmitBatch(batch->data(), batch->size(), ids,
                                          NIVO_NOTIFY_MAX_RECIPIENTS);
  if (count < 0) {
    Say(kProgram, NIVONotifyLastReason());
    int const code = NLIBCErrGet();
    return code == NIVO_ERR_VALUE_REFUSED || code == NIVO_ERR_INVALID_ARGUMENT
               ? 65
               : 75;
  }
  for (int i = 0; i < count; ++i) std::printf("%lld\n", ids[i]);
  return std::fflush(stdout) == 0 ? 0 : 75;
}
