// The rules file on disk: "/etc/nivo/notify_rules.json" under the state
// root, mode 0600, always replaced whole (a reader sees the old file or the
// new one), and changed only under a lock shared by every process: the
// flock of ".notify_rules.json.lock" beside it.
#ifndef NIVO_NOTIFY_RULES_RULES_FILE_H_
#define NIVO_NOTIFY_RULES_RULES_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "result.h"

namespace nivo::notify {

inline constexpr char kRulesFile[] = "/etc/nivo/notify_rules.json";

// What identifies one version of the file: a replacement always changes
// the inode, an edit in place the size or the times.
struct RulesFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;  // -1: there is no file
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(RulesFileStamp const& o) const {
    return dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

// The file's stamp now (size -1 when it does not exist).
syslib::Result<RulesFileStamp> StatRulesFile();

struct RulesFileText {
  std::optional<std::string> text;  // nullopt: there is no file
  RulesFileStamp stamp;             // of the bytes read
};
syslib::Result<RulesFileText> ReadRulesFile();

// Runs `change` while holding the file's lock: it gets the file as it
// stands then and returns the new text to write, or nullopt to leave the
// file alone. The write is one durable replacement (temporary file,
// fsync, rename, fsync of the folder), mode 0600.
syslib::Status UpdateRulesFile(
    std::function<syslib::Result<std::optional<std::string>>(
        RulesFileText const& current)> const& change);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_RULES_FILE_H_
