// The event log: one SQLite database "<root>/var/lib/nivo/eventlog.db"
// (WAL journal), table
//   events(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL,
//          level INTEGER, category INTEGER, code INTEGER NOT NULL,
//          text1 TEXT, text2 TEXT, text3 TEXT, text4 TEXT)
// with `time` in unix seconds and `code` the unsigned 32-bit event code.
// NIVOLogSet1 (nivo_log.h) appends; this header is the reader for the host.
// Several processes may write and read at once; no row is lost (a writer
// waits up to ten seconds for another's lock). Each record is one durable
// commit (synchronous=FULL). A process keeps its writing connection open
// and opens a new one when the state root changes, the database file is
// replaced or removed, or a record failed. A database file that SQLite
// finds damaged or not a database (when writing or reading) is renamed to
// "eventlog.db.broken-<UTC time>" with its -wal and -shm files, a line goes
// to the system log, and a new database is started. A record that cannot be
// written writes a system-log line. The folder is kept 0700 and the
// database files 0600 (looser ones are tightened when the writer opens).
#ifndef NIVO_SYSLIB_EVENT_LOG_H_
#define NIVO_SYSLIB_EVENT_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nivo/export.h"

namespace nivo::syslib {

struct EventRecord {
  int64_t id;
  int64_t time;
  int level;
  int category;
  uint32_t code;
  std::string text1, text2, text3, text4;
  std::string message;  // RenderEventMessage(code, text1)
};

// Newest first, at most `limit` rows (1..500; other values are clamped into
// that range). nullopt when the log cannot be read; a log that does not exist
// yet reads as empty. Sets the last error on failure.
NIVO_EXPORT std::optional<std::vector<EventRecord>> ReadRecentEvents(int limit);

// The event for people: the message of `code` with `text1` in its place, for
// the nine mail-settings codes; "Event 0x%08X: %s" for any other code.
NIVO_EXPORT std::string RenderEventMessage(uint32_t code,
                                           std::string const& text1);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_EVENT_LOG_H_
