/*
 * Maps a URL path to an open descriptor for a regular file below the web folder. WebRoot::Open
 * resolves the folder once; Resolve then checks the path's text, resolves links with RealPath and
 * compares the outcome with that folder. The caller receives the descriptor along with the size
 * and content type.
 */
#include "static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "errno_status.h"

namespace nivo::host {
namespace {

bool HasBadSegment(std::string_view path) {
  // Starts after the leading '/', so "/a//b" yields "a" and then an empty segment, which is
  // refused.
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

Result<std::string> RealPath(std::string const& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr)
    return PosixError("cannot resolve " + path, errno);
  return std::string(buffer);
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension;
    char const* content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (Type const& type : kTypes) {
    // The comparison is case-sensitive: "a.css" matches, "A.CSS" falls through to octet-stream.
    if (name.size() >= type.extension.size() &&
        name.substr(name.size() - type.extension.size()) == type.extension) {
      return type.content_type;
    }
  }
  return "application/octet-stream";
}

Result<WebRoot> WebRoot::Open(std::string const& dir) {
  Result<std::string> real = RealPath(dir);
  if (!real.ok()) return real.status();
  WebRoot root;
  root.real_dir_ = real.value();
  return root;
}

Result<StaticFile> WebRoot::Resolve(std::string_view url_path) const {
  if (url_path.empty() || url_path[0] != '/' ||
      url_path.find('\\') != std::string_view::npos ||
      url_path.find('\0') != std::string_view::npos) {
    return Status::Error("bad path");
  }
  std::string relative(url_path);
  // Added before the segment check, which therefore sees "//" as "//index.html" and refuses its
  // empty segment.
  if (relative.back() == '/') relative += "index.html";
  if (HasBadSegment(relative)) return Status::Error("bad path");
  Result<std::string> real = RealPath(real_dir_ + relative);
  if (!real.ok()) return real.status();
  std::string const& file = real.value();
  // The prefix alone is not enough: with the folder "/srv/web", the file "/srv/web-old/x" begins
  // the same way, but has '-' where a '/' is required.
  if (file.compare(0, real_dir_.size(), real_dir_) != 0 ||
      file.size() <= real_dir_.size() || file[real_dir_.size()] != '/') {
    return Status::Error("path leaves the web folder");
  }
  // The path is already resolved, so a link found in its last component now was put there after
  // the check, and the open fails.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return PosixError("cannot open " + file, errno);
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // The descriptor is a plain int here, so this failure has to close it; on success it passes to
    // the caller.
    close(fd);
    return Status::Error("not a regular file");
  }
  // The type follows the resolved name, so a link gets the type of its target.
  return StaticFile{fd, static_cast<size_t>(info.st_size),
                    ContentTypeFor(file)};
}

}  // namespace nivo::host
