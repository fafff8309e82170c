/*
 * Reads the real user of the process and can keep it as the process-wide submitter, shared under a
 * mutex. Until MarkProcessAsSubmitter runs, ProcessSubmitter returns nullopt.
 */
#include "queue/submitter.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace nivo::syslib::mailqueue {
namespace {

std::mutex submitter_mutex;
std::optional<Submitter> process_submitter;

}  // namespace

Submitter CallingUser() {
  uid_t const uid = getuid();
  Submitter out;
  out.uid = static_cast<int64_t>(uid);
  out.name = std::to_string(uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null result means there is no such entry; the digits set above then
  // stand, as they do after an error.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0')
    out.name = found->pw_name;
  // The name goes into log lines and terminal output: printable ASCII only.
  for (char& c : out.name) {
    // Spaces are replaced too: "a b" becomes "a?b".
    if (c <= 0x20 || c >= 0x7F) c = '?';
  }
  return out;
}

void MarkProcessAsSubmitter() {
  Submitter const user = CallingUser();
  std::lock_guard<std::mutex> lock(submitter_mutex);
  process_submitter = user;
}

std::optional<Submitter> ProcessSubmitter() {
  std::lock_guard<std::mutex> lock(submitter_mutex);
  return process_submitter;
}

}  // namespace nivo::syslib::mailqueue
