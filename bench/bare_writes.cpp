// The physical work of a durable settings write, and nothing else: the floor
// against which bench/run compares Conf/set and Auth/set through the host.
//
//   bench_bare_writes DIR FILE_WRITES LOG_APPENDS ITERATIONS
//
// One iteration makes FILE_WRITES replacements of DIR/nivoinfo.conf (write a
// temporary file, fsync it, rename it over the file, fsync the folder) and
// LOG_APPENDS durable appends to DIR/eventlog (write, fdatasync), the least a
// durable log record costs. The file's content is that of DIR/nivoinfo.conf
// when it exists (bench/run copies the host's), else 1 KiB. Prints one JSON
// object: {"iterations": N, "seconds": S, "us_per_iteration": U}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIR FILE_WRITES LOG_APPENDS ITERATIONS\n",
                 argv[0]);
    return 2;
  }
  std::string const dir = argv[1];
  int const file_writes = std::atoi(argv[2]);
  int const log_appends = std::atoi(argv[3]);
  int const iterations = std::atoi(argv[4]);
  if (file_writes < 0 || log_appends < 0 || iterations <= 0) return 2;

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

  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    for (int w = 0; w < file_writes; ++w) ReplaceFile(dir_fd, content);
    for (int a = 0; a < log_appends; ++a) AppendRecord(log_fd, record);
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
