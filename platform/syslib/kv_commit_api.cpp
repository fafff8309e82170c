// NLIBCFileCommitKeysIf of nivo/file.h: a handler's conditional write of
// one settings file before its call ends (write_batch.h).
//
// Ownership: every pointer argument belongs to the caller and is only read
// during the call. Failures return a negative value and set the calling
// thread's last error; no exception crosses this boundary.
#include <exception>
#include <string>
#include <vector>

#include "error_codes.h"
#include "nivo/file.h"
#include "result.h"
#include "state_root.h"
#include "write_batch.h"

extern "C" int NLIBCFileCommitKeysIf(char const* path,
                                     char const* const* watched) {
  using nivo::syslib::Result;
  try {
    if (path == nullptr) {
      NIVO_FAILURE(nivo::syslib::kErrInvalidArgument, "null argument")
          .SetAsLastError();
      return -1;
    }
    Result<std::string> host = nivo::syslib::ResolveDevicePath(path);
    if (!host.ok()) {
      host.status().SetAsLastError();
      return -1;
    }
    nivo::syslib::WriteBatch* batch = nivo::syslib::WriteBatch::Current();
    if (batch == nullptr) return 0;
    std::vector<std::string> keys;
    for (char const* const* key = watched; key != nullptr && *key != nullptr;
         ++key) {
      keys.emplace_back(*key);
    }
    Result<bool> stored = batch->CommitFileIfUnchanged(host.value(), keys);
    if (!stored.ok()) {
      stored.status().SetAsLastError();
      return -1;
    }
    return stored.value() ? 0 : 1;
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
    return -1;
  }
}
