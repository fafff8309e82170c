// The page's files under the web folder.
//
// A URL path maps to a regular file under the folder: "/" and paths ending
// in "/" to their index.html; a path with an empty, "." or ".." segment, a
// backslash or a NUL is refused, and so is a file whose real path (after
// symbolic links) lies outside the folder's real path. Not found and
// refused look the same to the client (404).
#ifndef NIVO_WEBAPI_HOST_STATIC_FILES_H_
#define NIVO_WEBAPI_HOST_STATIC_FILES_H_

#include <string>
#include <string_view>

#include "status.h"

namespace nivo::host {

struct StaticFile {
  int fd = -1;  // open for reading; the caller owns it
  size_t size = 0;
  std::string content_type;
};

class WebRoot {
 public:
  // `dir` must exist; its real path is taken once here.
  static Result<WebRoot> Open(std::string const& dir);

  Result<StaticFile> Resolve(std::string_view url_path) const;

 private:
  std::string real_dir_;
};

// The Content-Type for a file name (by extension; octet-stream otherwise).
std::string ContentTypeFor(std::string_view name);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_STATIC_FILES_H_
