// The fake key=value settings files: one in-memory map per path. A path is an
// existing file when it has an entry (NLIBCFileTouch makes an empty one).
#include <algorithm>
#include <cstring>
#include <string>

#include "fake_syslib.h"
#include "nivo/file.h"

using nivo_fake::State;

extern "C" {

int NLIBCFileGetKeyValue(char const* path, char const* key, char* buffer,
                         int size, int flags) {
  nivo_fake::Record("NLIBCFileGetKeyValue",
                    {nivo_fake::Printable(path), nivo_fake::Printable(key),
                     std::to_string(size), std::to_string(flags)});
  if (nivo_fake::ShouldFail("NLIBCFileGetKeyValue")) {
    return nivo_fake::FailureFor("NLIBCFileGetKeyValue", -1);
  }
  auto file = State().files.find(path);
  if (file == State().files.end())
    return nivo_fake::ResultFor("NLIBCFileGetKeyValue", 0);
  auto value = file->second.find(key);
  if (value == file->second.end()) {
    return nivo_fake::ResultFor("NLIBCFileGetKeyValue", 0);
  }
  if (size > 0) {
    size_t const n = std::min(value->second.size(), size_t(size - 1));
    std::memcpy(buffer, value->second.data(), n);
    buffer[n] = '\0';
  }
  return nivo_fake::ResultFor("NLIBCFileGetKeyValue", 1);
}

int NLIBCFileSetKeyValue(char const* path, char const* key, char const* value,
                         char const* format) {
  nivo_fake::Record(
      "NLIBCFileSetKeyValue",
      {nivo_fake::Printable(path), nivo_fake::Printable(key),
       nivo_fake::Printable(value), nivo_fake::Printable(format)});
  if (nivo_fake::ShouldFail("NLIBCFileSetKeyValue")) {
    return nivo_fake::FailureFor("NLIBCFileSetKeyValue", -1);
  }
  State().files[path][key] = value;
  return nivo_fake::ResultFor("NLIBCFileSetKeyValue", 0);
}

int NLIBCFileCheckKeyValue(char const* path, char const* key, char const* value,
                           int flags) {
  nivo_fake::Record("NLIBCFileCheckKeyValue",
                    {nivo_fake::Printable(path), nivo_fake::Printable(key),
                     nivo_fake::Printable(value), std::to_string(flags)});
  if (nivo_fake::ShouldFail("NLIBCFileCheckKeyValue")) return 0;
  auto file = State().files.find(path);
  bool const match = file != State().files.end() &&
                     file->second.count(key) != 0 &&
                     file->second.at(key) == value;
  return match ? nivo_fake::ResultFor("NLIBCFileCheckKeyValue", 1) : 0;
}

int NLIBCINFOSetKeyValue(char const* key, char const* value) {
  nivo_fake::Record("NLIBCINFOSetKeyValue",
                    {nivo_fake::Printable(key), nivo_fake::Printable(value)});
  if (nivo_fake::ShouldFail("NLIBCINFOSetKeyValue")) {
    return nivo_fake::FailureFor("NLIBCINFOSetKeyValue", -1);
  }
  int const result = nivo_fake::ResultFor("NLIBCINFOSetKeyValue", 0);
  State().files["/etc/nivoinfo.conf"][key] = value;
  return result;
}

int NLIBCFileExist(char const* path) {
  nivo_fake::Record("NLIBCFileExist", {nivo_fake::Printable(path)});
  if (nivo_fake::ShouldFail("NLIBCFileExist")) return 0;
  return State().files.count(path) != 0 ? 1 : 0;
}

int NLIBCFileTouch(char const* path) {
  nivo_fake::Record("NLIBCFileTouch", {nivo_fake::Printable(path)});
  if (nivo_fake::ShouldFail("NLIBCFileTouch")) {
    return nivo_fake::FailureFor("NLIBCFileTouch", -1);
  }
  State().files[path].clear();
  return nivo_fake::ResultFor("NLIBCFileTouch", 0);
}

int NLIBCSysRemove(char const* path) {
  nivo_fake::Record("NLIBCSysRemove", {nivo_fake::Printable(path)});
  if (nivo_fake::ShouldFail("NLIBCSysRemove")) {
    return nivo_fake::FailureFor("NLIBCSysRemove", -1);
  }
  State().files.erase(path);
  return nivo_fake::ResultFor("NLIBCSysRemove", 0);
}

}  // extern "C"
