/*
 * Writes events with NIVOLogSet1 and reads them back, newest first, with ReadRecentEvents. Both
 * work on the SQLite database var/lib/nivo/eventlog.db under the root of the test, which the first
 * write creates. The tests then share that database between processes, move, delete or damage it,
 * and check the modes of its files. A write returns 0 or a negative value; a read returns no value
 * on failure, which differs from an empty list. Reads take a limit, so tests that count rows pass
 * one above the number they expect.
 */
#include "event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "error_codes.h"
#include "nivo/error.h"
#include "nivo/log.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

class EventLogTest : public testing::TempRootTest {};

TEST_F(EventLogTest, AFreshRootHasNoEvents) {
  auto events = ReadRecentEvents(50);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
  // Reading must not create the database: a missing one simply counts as an empty log.
  EXPECT_FALSE(std::filesystem::exists(HostPath("var/lib/nivo/eventlog.db")));
}

TEST_F(EventLogTest, StoresAndRendersEachMailSettingsCode) {
  // `text1` is stored as given, and `message` is the sentence rendered from it and the code. The
  // text can choose the wording: "yes" and "no" switch SSL/TLS on and off, and an empty recipient
  // reads as cleared. The last two codes have no sentence of their own and fall back to the
  // hexadecimal form. 0xF1801002 does not fit a positive int, so it also shows that a negative
  // argument comes back as the same unsigned code.
  struct Case {
    int code;
    char const* text1;
    char const* message;
  } const cases[] = {
      {0x11801002, "smtp.example.org",
       "SMTP server changed to \"smtp.example.org\"."},
      {0x11801003, "a@example.org",
       "First recipient changed to \"a@example.org\"."},
      {0x11801004, "", "Second recipient cleared."},
      {0x11801005, "", "SMTP authentication switched off."},
      {0x11801006, "", "SMTP authentication switched on."},
      {0x11801007, "bob", "SMTP login name set to \"bob\"."},
      {0x11801008, "587", "SMTP port changed to 587."},
      {0x11801009, "yes", "SSL/TLS for SMTP switched on."},
      {0x11801009, "no", "SSL/TLS for SMTP switched off."},
      {0x1180100A, "[NAS] \xC3\xA9",
       "Subject prefix changed to \"[NAS] \xC3\xA9\"."},
      {0x11802001, "starttls", "SMTP encryption mode set to STARTTLS."},
      {0x11802001, "", "SMTP encryption mode set to follow the port."},
      {0x11802003, "", "SMTP EHLO name cleared (the host's own name is used)."},
      {0x11802006, "CN=Relay CA",
       "CA certificate for SMTP set to \"CN=Relay CA\"."},
      {0x1180200B, "50", "Notification mails limited to 50 per window."},
      {0x1180100B, "refused", "Mail sign-in with OAuth needed again: refused."},
      {0x1180100C, "stored \"disks\"", "Notification rule stored \"disks\"."},
      {0x1180100D, "removed \"ops\"", "Recipient group removed \"ops\"."},
      {0x1180100E, "ended", "Notifications mute ended."},
      {0x12345678, "x", "Event 0x12345678: x"},
      {static_cast<int>(0xF1801002u), "high", "Event 0xF1801002: high"},
  };
  time_t const before = time(nullptr);
  for (Case const& c : cases) {
    ASSERT_EQ(NIVOLogSet1(2, 1, c.code, c.text1, "", "", ""), 0) << c.message;
  }
  // A null text is stored as an empty one. Level and category differ from those of the table's
  // rows, so a mix-up of the two or of the rows would show.
  ASSERT_EQ(NIVOLogSet1(3, 4, 0x11801005, nullptr, "b", "c", "d"), 0);
  auto events = ReadRecentEvents(500);
  ASSERT_TRUE(events.has_value());
  size_t const count = std::size(cases);
  ASSERT_EQ(events->size(), count + 1);
  EventRecord const& last = events->front();
  EXPECT_EQ(last.level, 3);
  EXPECT_EQ(last.category, 4);
  EXPECT_EQ(last.text1, "");
  EXPECT_EQ(last.text2 + last.text3 + last.text4, "bcd");
  for (size_t i = 0; i < count; ++i) {
    // The extra record sits at index 0. With 21 cases, case 0 is therefore at index 21 and case 20
    // at index 1.
    EventRecord const& event = (*events)[count - i];  // newest first
    Case const& c = cases[i];
    EXPECT_EQ(event.code, static_cast<uint32_t>(c.code)) << c.message;
    EXPECT_EQ(event.text1, c.text1) << c.message;
    EXPECT_EQ(event.message, c.message);
    EXPECT_EQ(event.level, 2);
    EXPECT_EQ(event.category, 1);
    EXPECT_GE(event.time, before);
    EXPECT_LE(event.time, time(nullptr));
    // The neighbour one index lower was written later, so its id must be larger; for the last case
    // that is the extra record.
    EXPECT_GT((*events)[count - i - 1].id, event.id);
  }
  // The journal is WAL: the database header says so (bytes 18 and 19).
  std::string const header = ReadAll(HostPath("var/lib/nivo/eventlog.db"));
  ASSERT_GT(header.size(), 20u);
  // SQLite keeps its write and read format versions in these two bytes, and 2 stands for WAL in
  // both.
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  auto two = ReadRecentEvents(2);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  // The limit must cut off the oldest events, not the newest.
  EXPECT_EQ((*two)[0].id, events->front().id);
}

TEST_F(EventLogTest, ConcurrentWritersLoseNoRow) {
  constexpr int kWriters = 6;
  constexpr int kRows = 60;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int row = 0; row < kRows; ++row) {
        // Texts such as "3/17" are unique across all writers, so a duplicated row can be told from
        // a lost one.
        std::string const text =
            std::to_string(writer) + "/" + std::to_string(row);
        // A writer that meets another's lock has to wait for it; a busy error returned here would
        // fail the test.
        if (NIVOLogSet1(2, 1, 0x11801007, text.c_str(), "", "", "") != 0) {
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The 6 writers store 60 rows each, 360 in all, which the limit of 500 does not cut.
  auto events = ReadRecentEvents(500);
  ASSERT_TRUE(events.has_value());
  std::set<std::string> texts;
  for (EventRecord const& event : *events) texts.insert(event.text1);
  EXPECT_EQ(events->size(), size_t{kWriters * kRows});
  // The row count alone could hide one lost row behind one stored twice; the distinct texts rule
  // that out.
  EXPECT_EQ(texts.size(), size_t{kWriters * kRows});
}

TEST_F(EventLogTest, AReplacedOrRemovedDatabaseIsNoticed) {
  std::string const db = HostPath("var/lib/nivo/eventlog.db");
  auto remove_database = [&db](std::string const& moved_to) {
    // In WAL mode the database can have two companion files, which must go with it: a leftover
    // -wal does not belong to a new database. Either may be absent, hence the check for existence.
    for (char const* suffix : {"", "-wal", "-shm"}) {
      std::string const from = db + suffix;
      if (!std::filesystem::exists(from)) continue;
      if (moved_to.empty()) {
        std::filesystem::remove(from);
      } else {
        std::filesystem::rename(from, moved_to + suffix);
      }
    }
  };
  auto texts = [] {
    std::vector<std::string> out;
    auto events = ReadRecentEvents(500);
    // A failed read yields an empty list, which the comparisons below reject because they expect
    // one text.
    if (events) {
      for (EventRecord const& event : *events) out.push_back(event.text1);
    }
    return out;
  };
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "first", "", "", ""), 0);
  // A renamed file stays usable through an open handle. A writer that kept using one would put
  // "second" into old.db, and the read below would miss it.
  remove_database(HostPath("old.db"));
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "second", "", "", ""), 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"second"});
  remove_database("");
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "third", "", "", ""), 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"third"});
}

TEST_F(EventLogTest, AForkedChildWritesBesideItsParent) {
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "parent 1", "", "", ""), 0);
  // The parent has already used the log, and an SQLite connection must not be carried across a
  // fork. The child therefore has to write without harming what it inherited.
  pid_t const pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int row = 0; row < 5; ++row) {
      if (NIVOLogSet1(2, 1, 0x11801007, "child", "", "", "") != 0) _exit(1);
    }
    // _exit skips exit handlers and static destructors, which could otherwise act on state copied
    // from the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "parent 2", "", "", ""), 0);
  auto events = ReadRecentEvents(500);
  ASSERT_TRUE(events.has_value());
  // One record before the fork, five from the child and one after it.
  ASSERT_EQ(events->size(), 7u);
  EXPECT_EQ(events->front().text1, "parent 2");
  EXPECT_EQ(events->back().text1, "parent 1");
}

TEST_F(EventLogTest, AnUnusableDatabaseIsAFailure) {
  // A folder in the database's place cannot be opened as a file, so writing and reading both fail,
  // unlike with a damaged file.
  std::filesystem::create_directories(HostPath("var/lib/nivo/eventlog.db"));
  EXPECT_LT(NIVOLogSet1(2, 1, 0x11801005, "", "", "", ""), 0);
  EXPECT_EQ(NLIBCErrGet(), kErrEventLog);
  EXPECT_FALSE(ReadRecentEvents(10).has_value());
}

// The files of the folder whose name starts with `prefix`.
std::vector<std::string> FilesStartingWith(std::string const& folder,
                                           std::string const& prefix) {
  std::vector<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // A name shorter than the prefix compares as unequal, so it needs no length check.
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(EventLogTest, ADamagedDatabaseIsSetAsideAndTheLogGoesOn) {
  // Lacks the header that an SQLite file starts with, so it cannot be taken for a database.
  std::string const garbage(8192, 'x');
  // Found damaged by a writer, and by a reader (the events page).
  for (bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "reader first" : "writer first");
    // The framework prepares the root once per test, so each round renews it by hand; otherwise
    // the second would find the first one's files.
    TearDown();
    SetUp();
    std::string const folder = HostPath("var/lib/nivo");
    WriteAll(folder + "/eventlog.db", garbage);
    if (reader_first) {
      auto events = ReadRecentEvents(10);
      // The reader reports an empty log for a damaged file, not a failure.
      ASSERT_TRUE(events.has_value());
      EXPECT_TRUE(events->empty());
    }
    ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "after", "", "", ""), 0);
    auto events = ReadRecentEvents(10);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().text1, "after");
    std::vector<std::string> aside =
        FilesStartingWith(folder, "eventlog.db.broken-");
    // Exactly one, also when the reader came first: the write after it must not set aside a second
    // file.
    ASSERT_EQ(aside.size(), 1u);
    // The damaged content is kept byte for byte.
    EXPECT_EQ(ReadAll(folder + "/" + aside[0]), garbage);
  }
}

TEST_F(EventLogTest, TheDatabaseIsPrivateAndLooserFoldersAreTightened) {
  std::string const folder = HostPath("var/lib/nivo");
  std::filesystem::create_directories(folder);
  // Set explicitly, because the mode of a newly created folder depends on the umask.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  // SQLite accepts a file of zero length as an empty database, so this is an existing database
  // whose mode is too loose.
  WriteAll(folder + "/eventlog.db", "");
  ASSERT_EQ(chmod((folder + "/eventlog.db").c_str(), 0644), 0);
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801005, "", "", "", ""), 0);
  EXPECT_EQ(ModeOf(folder), 0700);
  // The companion files are expected to exist after the write; a missing one would fail the
  // comparison too.
  for (char const* suffix : {"", "-wal", "-shm"}) {
    std::string const file = folder + "/eventlog.db" + suffix;
    EXPECT_EQ(ModeOf(file), 0600) << file;
  }
}

// The queue's group shares the folder (setgid, nivo-enqueue): others lose
// their bits, the group keeps its own.
TEST_F(EventLogTest, AFolderSharedWithTheQueuesGroupKeepsTheGroupsBits) {
  // Modes of the folder before and after the first write. With setgid only the bits of others go,
  // so 02775 becomes 02770; without it the group loses its bits as well, so 0770 becomes 0700.
  struct Case {
    int before, after;
  };
  for (Case const c : {Case{02770, 02770}, Case{02775, 02770},
                       Case{02750, 02750}, Case{0770, 0700}}) {
    // A root of its own: the event log prepares its files when it makes
    // the database.
    std::string const root = HostPath(std::to_string(c.before));
    setenv("NIVO_ROOT", root.c_str(), 1);
    std::string const folder = root + "/var/lib/nivo";
    std::filesystem::create_directories(folder);
    // Creating the folder does not give it the wanted mode, setgid bit included, so it is set
    // here.
    ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(c.before)), 0);
    ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801005, "", "", "", ""), 0);
    EXPECT_EQ(ModeOf(folder), c.after) << std::oct << c.before;
    EXPECT_EQ(ModeOf(folder + "/eventlog.db"), 0600) << std::oct << c.before;
  }
}

TEST_F(EventLogTest, ALostRecordWritesASystemLogLine) {
  std::filesystem::create_directories(HostPath("var/lib/nivo/eventlog.db"));
  std::string const captured = HostPath("stderr.txt");
  // Keeps the real stderr, so that it can be put back after the capture.
  int const saved = dup(STDERR_FILENO);
  int const file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  // LOG_PERROR copies each system log message to stderr, which now leads to the file, so the test
  // need not read the system log.
  openlog("event_log_test", LOG_PERROR, LOG_USER);
  // The result is only kept here and checked once stderr is back, so that a failure message does
  // not end up in the captured file.
  int const result = NIVOLogSet1(2, 1, 0x11801005, "", "", "", "");
  closelog();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  EXPECT_LT(result, 0);
  EXPECT_NE(ReadAll(captured).find("event record 0x11801005 lost"),
            std::string::npos)
      << ReadAll(captured);
}

}  // namespace
}  // namespace nivo::syslib
