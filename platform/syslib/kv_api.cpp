// The C functions of nivo_file.h over kv_file.h.
//
// Ownership: every pointer argument belongs to the caller and is only read
// during the call, except `buffer`, which is written. Failures return a
// negative value (0 for the existence test) and set the calling thread's
// last error; no exception crosses this boundary.
#include <cstring>
#include <exception>
#include <string>

#include "error_codes.h"
#include "kv_file.h"
#include "kv_format.h"
#include "last_error.h"
#include "nivo/file.h"
#include "nivosys_host.h"
#include "result.h"

namespace nivo::syslib {
namespace {

constexpr char kSystemSettingsFile[] = "/etc/nivoinfo.conf";
constexpr char kLineFormat[] = "%s=\"%s\"\n";

int Fail(Status const& status) {
  status.SetAsLastError();
  return -1;
}

// Runs `body`; an exception escaping it (out of memory) sets the last error
// and gives `failed`.
template <typename Body>
int Guarded(int failed, Body body) {
  try {
    return body();
  } catch (std::bad_alloc const&) {
    NIVO_FAILURE(kErrNoMemory, "out of memory").SetAsLastError();
  } catch (std::exception const&) {
    NIVO_FAILURE(kErrIo, "unexpected failure").SetAsLastError();
  }
  return failed;
}

int SetKey(char const* path, char const* key, char const* value) {
  if (path == nullptr || key == nullptr || value == nullptr) {
    return Fail(NIVO_FAILURE(kErrInvalidArgument, "null argument"));
  }
  Status const status = WriteKeys(path, {KeyValue(key, value)});
  return status.ok() ? 0 : Fail(status);
}

}  // namespace
}  // namespace nivo::syslib

using nivo::syslib::Fail;
using nivo::syslib::Guarded;
using nivo::syslib::kErrInvalidArgument;
using nivo::syslib::kErrValueTooLong;
using nivo::syslib::Result;
using nivo::syslib::Status;

extern "C" {

int NLIBCFileGetKeyValue(char const* path, char const* key, char* buffer,
                         int size, int flags) {
  return Guarded(-1, [&] {
    // The header promises "" in every usable buffer that was not filled.
    if (buffer != nullptr && size >= 1) buffer[0] = '\0';
    if (path == nullptr || key == nullptr || buffer == nullptr || size < 1 ||
        flags != 0) {
      return Fail(NIVO_FAILURE(kErrInvalidArgument, "bad argument"));
    }
    Result<std::optional<std::string>> value = nivo::syslib::ReadKey(path, key);
    if (!value.ok()) return Fail(value.status());
    if (!value.value().has_value()) return 0;
    std::string const& text = *value.value();
    if (text.size() >= static_cast<size_t>(size)) {
      return Fail(NIVO_FAILURE(kErrValueTooLong, "value too long"));
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
  });
}

int NLIBCFileSetKeyValue(char const* path, char const* key, char const* value,
                         char const* format) {
  return Guarded(-1, [&] {
    // The line form is fixed: a caller's format never reaches printf.
    if (format != nullptr && std::strcmp(format, nivo::syslib::kLineFormat)) {
      return Fail(NIVO_FAILURE(kErrInvalidArgument, "unsupported format"));
    }
    return nivo::syslib::SetKey(path, key, value);
  });
}

int NLIBCFileCheckKeyValue(char const* path, char const* key, char const* value,
                           int flags) {
  return Guarded(0, [&] {
    if (path == nullptr || key == nullptr || value == nullptr || flags != 0) {
      Fail(NIVO_FAILURE(kErrInvalidArgument, "bad argument"));
      return 0;
    }
    Result<std::optional<std::string>> stored =
        nivo::syslib::ReadKey(path, key);
    if (!stored.ok()) {
      stored.status().SetAsLastError();
      return 0;
    }
    return stored.value().has_value() && *stored.value() == value ? 1 : 0;
  });
}

int NLIBCINFOSetKeyValue(char const* key, char const* value) {
  return Guarded(-1, [&] {
    return nivo::syslib::SetKey(nivo::syslib::kSystemSettingsFile, key, value);
  });
}

int NLIBCFileExist(char const* path) {
  return Guarded(0, [&] {
    if (path == nullptr) {
      Fail(NIVO_FAILURE(kErrInvalidArgument, "null argument"));
      return 0;
    }
    Result<bool> exists = nivo::syslib::FileExists(path);
    if (!exists.ok()) {
      exists.status().SetAsLastError();
      return 0;
    }
    return exists.value() ? 1 : 0;
  });
}

int NLIBCFileTouch(char const* path) {
  return Guarded(-1, [&] {
    if (path == nullptr) {
      return Fail(NIVO_FAILURE(kErrInvalidArgument, "null argument"));
    }
    Status const status = nivo::syslib::TouchFile(path);
    return status.ok() ? 0 : Fail(status);
  });
}

int NLIBCSysRemove(char const* path) {
  return Guarded(-1, [&] {
    if (path == nullptr) {
      return Fail(NIVO_FAILURE(kErrInvalidArgument, "null argument"));
    }
    Status const status = nivo::syslib::RemoveFile(path);
    return status.ok() ? 0 : Fail(status);
  });
}

}  // extern "C"

extern "C" int NIVOSettingsRemoveStale(void) {
  return Guarded(-1, [] {
    int removed = 0;
    for (char const* folder : {"/etc", "/usr/nivo/etc", "/tmp"}) {
      Result<int> count = nivo::syslib::RemoveStaleTempFiles(folder);
      if (!count.ok()) return Fail(count.status());
      removed += count.value();
    }
    return removed;
  });
}
