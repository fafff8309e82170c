// The C functions of nivo/file.h for whole files (a CA certificate, say),
// beside the key=value ones of kv_api.cpp.
//
// Ownership: every pointer argument belongs to the caller and is only read
// during the call, except `buffer`, which is written. Failures return a
// negative value and set the calling thread's last error; no exception
// crosses this boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "error_codes.h"
#include "file_io.h"
#include "last_error.h"
#include "nivo/file.h"
#include "posix_error.h"
#include "result.h"
#include "state_root.h"
#include "unique_fd.h"

namespace nivo::syslib {
namespace {

int Fail(Status const& status) {
  status.SetAsLastError();
  return -1;
}

template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (std::bad_alloc const&) {
    return Fail(NIVO_FAILURE(kErrNoMemory, "out of memory"));
  } catch (std::exception const&) {
    return Fail(NIVO_FAILURE(kErrIo, "unexpected failure"));
  }
}

// Writes `bytes` to a temporary file beside `host`, flushes it and renames it
// over `host`, then flushes the folder: a reader sees the old file or the
// new one, never a part. A symbolic link at `host` is replaced, not followed.
Status ReplaceWhole(std::string const& host, std::string const& bytes) {
  Status created = CreateParentFolders(host);
  if (!created.ok()) return created;
  size_t const slash = host.rfind('/');
  std::string const folder = slash == 0 ? "/" : host.substr(0, slash);
  std::string const temp = folder + "/." + host.substr(slash + 1) + ".tmp";
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return NIVO_POSIX_ERROR("create " + temp, errno);
  Status status = WriteFileBytes(fd.get(), bytes, temp);
  if (status.ok() && fsync(fd.get()) != 0) {
    status = NIVO_POSIX_ERROR("fsync " + temp, errno);
  }
  if (fd.Reset() != 0 && status.ok()) {
    status = NIVO_POSIX_ERROR("close " + temp, errno);
  }
  if (status.ok() && rename(temp.c_str(), host.c_str()) != 0) {
    status = NIVO_POSIX_ERROR("rename " + temp, errno);
  }
  if (!status.ok()) {
    unlink(temp.c_str());
    return status;
  }
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || fsync(dir.get()) != 0) {
    return NIVO_POSIX_ERROR("fsync folder " + folder, errno);
  }
  return Status();
}

}  // namespace
}  // namespace nivo::syslib

using nivo::syslib::Fail;
using nivo::syslib::Guarded;
using nivo::syslib::kErrInvalidArgument;
using nivo::syslib::kErrValueTooLong;
using nivo::syslib::Result;

extern "C" {

int NLIBCFileHostPath(char const* path, char* buffer, int size) {
  return Guarded([&] {
    if (path == nullptr || buffer == nullptr || size < 1) {
      return Fail(NIVO_FAILURE(kErrInvalidArgument, "bad argument"));
    }
    buffer[0] = '\0';
    Result<std::string> host = nivo::syslib::ResolveDevicePath(path);
    if (!host.ok()) return Fail(host.status());
    if (host.value().size() >= static_cast<size_t>(size)) {
      return Fail(NIVO_FAILURE(kErrValueTooLong, "path too long"));
    }
    std::memcpy(buffer, host.value().c_str(), host.value().size() + 1);
    return 0;
  });
}

int NLIBCFileWriteAll(char const* path, char const* data, int size) {
  return Guarded([&] {
    if (path == nullptr || (data == nullptr && size != 0) || size < 0) {
      return Fail(NIVO_FAILURE(kErrInvalidArgument, "bad argument"));
    }
    Result<std::string> host = nivo::syslib::ResolveDevicePath(path);
    if (!host.ok()) return Fail(host.status());
    std::string const bytes(data == nullptr ? "" : data,
                            static_cast<size_t>(size));
    nivo::syslib::Status status =
        nivo::syslib::ReplaceWhole(host.value(), bytes);
    return status.ok() ? 0 : Fail(status);
  });
}

}  // extern "C"
