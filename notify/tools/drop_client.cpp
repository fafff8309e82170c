/*
 * Decides whether a user must go through the nivo-enqueue program and, if so, runs it as a child
 * with the batch on its stdin. The child's stdout comes back as ids and its stderr as a one-line
 * reason, both folded with the exit code into a DropOutcome. UseEnqueueProgram is the test to make
 * first; RunEnqueueProgram does not repeat it.
 */
#include "drop_client.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nivo::tools {
namespace {

constexpr char kProgramPath[] = NIVO_ENQUEUE_PROGRAM;
constexpr char kProgramRoot[] = NIVO_ENQUEUE_ROOT;
constexpr char kQueueFolder[] = "/var/lib/nivo";
constexpr char kQueueFile[] = "/var/lib/nivo/mailqueue.db";

// Resolves symbolic links so that two spellings of one folder compare equal; a path that cannot be
// resolved gives "".
std::string RealPath(std::string const& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// Tests the deepest part that exists: the queue file must be readable and writable, and if it is
// missing, the folder or else the root must allow creating entries.
bool CanOpenQueue(std::string const& root) {
  if (geteuid() == 0) return true;
  std::string const file = root + kQueueFile;
  if (access(file.c_str(), F_OK) == 0)
    return access(file.c_str(), R_OK | W_OK) == 0;
  std::string const folder = root + kQueueFolder;
  if (access(folder.c_str(), F_OK) == 0)
    return access(folder.c_str(), W_OK | X_OK) == 0;
  return access(root.c_str(), W_OK | X_OK) == 0;
}

// Reads all of `fd` (small: ids, one line of reason).
std::string ReadSmall(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t const got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the text like end of file. The size test comes before the append, so at
    // most 65536 + 4096 bytes are kept.
    if (got <= 0 || out.size() > (1 << 16)) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

DropOutcome Failed(int status, std::string reason) {
  DropOutcome out;
  out.status = status;
  out.reason = std::move(reason);
  return out;
}

}  // namespace

bool UseEnqueueProgram() {
  if (kProgramPath[0] == '\0' || access(kProgramPath, X_OK) != 0) return false;
  char const* root = std::getenv("NIVO_ROOT");
  if (root == nullptr) return false;
  std::string const ours = RealPath(root);
  // Without the empty check, two paths that both fail to resolve would count as the same root.
  return !ours.empty() && ours == RealPath(kProgramRoot) && !CanOpenQueue(ours);
}

DropOutcome RunEnqueueProgram(std::string const& batch) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return Failed(75, "cannot make a pipe");
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Failed(75, "cannot make a pipe");
  }
  pid_t const child = fork();
  if (child < 0) return Failed(75, "cannot start nivo-enqueue");
  if (child == 0) {
    // The copies on 0, 1 and 2 lose the close-on-exec flag, while the original pipe ends close at
    // execve.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    char* const args[] = {const_cast<char*>(kProgramPath), nullptr};
    // The setgid program starts with an empty environment, so none of the caller's variables reach
    // it.
    char* const env[] = {nullptr};
    execve(kProgramPath, args, env);
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(75);
  }
  close(in[0]);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  // The program may refuse before reading it all; its answer says why.
  struct sigaction ignore {
  }, before{};
  // A write to a closed pipe now fails with EPIPE and ends the loop instead of killing this
  // process. Set after fork, so the child does not inherit it.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  std::size_t sent = 0;
  while (sent < batch.size()) {
    ssize_t const wrote =
        write(in[1], batch.data() + sent, batch.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  // Gives the program end of file on its stdin, the end of the batch.
  close(in[1]);
  sigaction(SIGPIPE, &before, nullptr);
  std::string const ids = ReadSmall(out[0]);
  std::string reason = ReadSmall(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and counts as 75, try later.
  int const code = WIFEXITED(status) ? WEXITSTATUS(status) : 75;
  // "nivo-enqueue: <reason>\n": the reason alone, on one line.
  if (std::size_t colon = reason.find(": "); colon != std::string::npos)
    reason = reason.substr(colon + 2);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
    reason.pop_back();
  if (code != 0)
    return Failed(code == 65 ? 65 : 75,
                  reason.empty() ? "nivo-enqueue could not queue" : reason);
  DropOutcome done;
  std::size_t pos = 0;
  while (pos < ids.size()) {
    std::size_t const end = ids.find('\n', pos);
    // On a last line without '\n', `end` is npos and substr clips the length to what is left.
    std::string const line = ids.substr(pos, end - pos);
    if (!line.empty()) done.ids.push_back(std::atoll(line.c_str()));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (done.ids.empty()) return Failed(75, "nivo-enqueue printed no id");
  return done;
}

}  // namespace nivo::tools
