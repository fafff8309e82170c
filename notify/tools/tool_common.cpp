/*
 * Settles the state root, reads input up to a size limit, and turns queue errors into exit
 * statuses and one-line messages. UseRoot hands on its choice through the NIVO_ROOT environment
 * variable, so it has to run before anything that looks for the root there. ReadFile wraps ReadAll
 * and puts the path in front of its reason.
 */
#include "tool_common.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nivo/error.h"
#include "nivo/state_root.h"

namespace nivo::tools {

std::optional<std::string> UseRoot(std::optional<std::string> const& root) {
  std::string chosen;
  if (root) {
    // Taken even when empty, which then fails the absolute path check; an empty NIVO_ROOT instead
    // counts as unset.
    chosen = *root;
  } else if (char const* env = std::getenv("NIVO_ROOT");
             env != nullptr && *env != '\0') {
    chosen = env;
  } else {
    char fallback[4096];
    if (NLIBCDefaultStateRoot(fallback, sizeof fallback) != 0)
      return std::string("cannot tell the default state root");
    chosen = fallback;
  }
  if (chosen.empty() || chosen[0] != '/')
    return "the state root must be an absolute path: " + chosen;
  struct stat st {};
  if (stat(chosen.c_str(), &st) != 0 && errno == ENOENT)
    return "the state root " + chosen +
           " does not exist (check --root; the host creates it when it first "
           "starts)";
  if (stat(chosen.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "the state root " + chosen + " is not a folder";
  // The 1 overwrites an existing value, so a root given by the caller wins over the inherited one.
  if (setenv("NIVO_ROOT", chosen.c_str(), 1) != 0)
    return std::string("cannot set NIVO_ROOT");
  return std::nullopt;
}

std::optional<std::string> ReadAll(FILE* file, std::size_t limit,
                                   std::string* why) {
  std::string data;
  char buffer[65536];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    data.append(buffer, got);
    // Checked after each chunk, so an endless input is given up at most 64 KiB past the limit.
    if (data.size() > limit) {
      *why = "the input is longer than " + std::to_string(limit >> 20) + " MiB";
      return std::nullopt;
    }
    // A short read means the end or an error; ferror below tells which.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file)) {
    *why = std::string("cannot read the input: ") + std::strerror(errno);
    return std::nullopt;
  }
  return data;
}

std::optional<std::string> ReadFile(std::string const& path, std::size_t limit,
                                    std::string* why) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  auto data = ReadAll(file, limit, why);
  // ReadAll has already put the errno text into why, so fclose cannot change the reason.
  std::fclose(file);
  if (!data) *why = path + ": " + *why;
  return data;
}

int ExitFor(int code) {
  switch (code) {
    case NIVO_ERR_VALUE_REFUSED:
    case NIVO_ERR_INVALID_ARGUMENT:
      return kBadInput;
    case NIVO_ERR_WELCOME_MAIL_OFF:
      return kWelcomeMailOff;
    // A code not listed above counts as a failure to queue, not as bad input.
    default:
      return kCouldNotQueue;
  }
}

void Say(char const* program, std::string const& text) {
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::fprintf(stderr, "%s: %s\n", program, line.c_str());
}

}  // namespace nivo::tools
