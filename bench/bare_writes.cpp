// The physical work of a durable settings write, and nothing else: the floor
// against which bench/run compares Conf/set and Auth/set through the host.
//
//   bench_bare_writes DIR FILE_WRITES LOG_APPENDS ITERATIONS [RECORDS]
//
// One iteration makes FILE_WRITES replacements of DIR/nivoinfo.conf (write a
// temporary file, fsync it, rename it over the file, fsync the folder) and
// LOG_APPENDS durable log commits. Without RECORDS a commit is an append to
// DIR/eventlog (write, fdatasync), the least a durable log record costs;
// with RECORDS it is one SQLite transaction of RECORDS inserts into
// DIR/eventlog.db (WAL, synchronous=FULL, the host's table), the event log's
// own work. The file's content is that of DIR/nivoinfo.conf when it exists
// (bench/run copies the host's), else 1 KiB. Prints one JSON object:
// {"iterations": N, "seconds": S, "us_per_iteration": U}.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

[[noreturn]] void Die(char const* what) {
  std::perror(what);
  std::exit(1);
}

void WriteAll(int fd, std::string const& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) Die("write");
    done += static_cast<size_t>(n);
  }
}

void ReplaceFile(int dir_fd, std::string const& content) {
  int fd = openat(dir_fd, ".nivoinfo.conf.tmp",
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Die("open temporary file");
  WriteAll(fd, content);
  if (fsync(fd) != 0) Die("fsync file");
  close(fd);
  if (renameat(dir_fd, ".nivoinfo.conf.tmp", dir_fd, "nivoinfo.conf") != 0) {
    Die("rename");
  }
  if (fsync(dir_fd) != 0) Die("fsync folder");
}

void AppendRecord(int log_fd, std::string const& record) {
  WriteAll(log_fd, record);
  if (fdatasync(log_fd) != 0) Die("fdatasync log");
}

// The event log's commit: RECORDS inserts in one WAL transaction.
class SqliteLog {
 public:
  SqliteLog(std::string const& path, int records) : records_(records) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec(
        "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY "
        "AUTOINCREMENT, time INTEGER NOT NULL, level INTEGER, category "
        "INTEGER, code INTEGER NOT NULL, text1 TEXT, text2 TEXT, text3 TEXT, "
        "text4 TEXT)");
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO events(time, level, category, code, "
                           "text1, text2, text3, text4) VALUES(1, 1, 1, 1, "
                           "'[bench a]', '', '', '')",
                           -1, &insert_, nullptr) != SQLITE_OK) {
      Die("sqlite prepare");
    }
  }
  ~SqliteLog() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void Commit() {
    if (records_ > 1) Exec("BEGIN IMMEDIATE");
    for (int i = 0; i < records_; ++i) {
      if (sqlite3_step(insert_) != SQLITE_DONE) Die("sqlite insert");
      sqlite3_reset(insert_);
    }
    if (records_ > 1) Exec("COMMIT");
  }

 private:
  void Exec(char const* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      Die(sql);
    }
  }
  int records_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s DIR FILE_WRITES LOG_APPENDS ITERATIONS [RECORDS]\n",
                 argv[0]);
    return 2;
  }
  std::string const dir = argv[1];
  int const file_writes = std::atoi(argv[2]);
  int const log_appends = std::atoi(argv[3]);
  int const iterations = std::atoi(argv[4]);
  int const records = argc == 6 ? std::atoi(argv[5]) : 0;
  if (file_writes < 0 || log_appends < 0 || iterations <= 0 || records < 0) {
    return 2;
  }

  std::string content(1024, 'x');
  if (std::ifstream in(dir + "/nivoinfo.conf", std::ios::binary); in) {
    content.assign(std::istreambuf_iterator<char>(in),
                   std::istreambuf_iterator<char>());
  }
  std::string const record(96, 'r');

  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) Die("open folder");
  int log_fd = openat(dir_fd, "eventlog",
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) Die("open log");
  std::unique_ptr<SqliteLog> sqlite;
  if (records > 0) {
    sqlite = std::make_unique<SqliteLog>(dir + "/eventlog.db", records);
  }

  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    for (int w = 0; w < file_writes; ++w) ReplaceFile(dir_fd, content);
    for (int a = 0; a < log_appends; ++a) {
      if (sqlite) {
        sqlite->Commit();
      } else {
        AppendRecord(log_fd, record);
      }
    }
  }
  std::chrono::duration<double> const elapsed =
      std::chrono::steady_clock::now() - start;
  close(log_fd);
  close(dir_fd);
  std::printf(
      "{\"iterations\": %d, \"seconds\": %.6f, \"us_per_iteration\": %.2f}\n",
      iterations, elapsed.count(), elapsed.count() * 1e6 / iterations);
  return 0;
}
