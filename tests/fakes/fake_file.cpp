// The fake key=value settings files: one in-memory map per path. A path is an
// existing file when it has an entry (NLIBCFileTouch makes an empty one).
// Refusals follow platform/syslib/kv_api.cpp (see fake_checks.h).
#include <cstring>
#include <string>

#include "error_codes.h"
#include "fake_checks.h"
#include "fake_syslib.h"
#include "nivo/file.h"

using nivo::syslib::kErrInvalidArgument;
using nivo_fake::State;

namespace {

// Sets the last error of a refused call; `failed` is its failure value.
int Refuse(char const* function, int code, int failed) {
  nivo_fake::SetError(function, code);
  return failed;
}

// The last error code of a write of `key` = `value` to `path`, or 0.
int WriteError(char const* path, char const* key, char const* value) {
  // Null must be ruled out first, since the checks below build a string_view from each text. Their
  // order also picks the code when several arguments are bad: the key is judged before the value,
  // and the value before the path.
  if (path == nullptr || key == nullptr || value == nullptr) {
    return kErrInvalidArgument;
  }
  if (!nivo_fake::IsShellName(key)) return kErrInvalidArgument;
  if (!nivo_fake::IsStorable(value)) return nivo::syslib::kErrValueRefused;
  return nivo_fake::FilePathError(path);
}

}  // namespace

extern "C" {

int NLIBCFileGetKeyValue(char const* path, char const* key, char* buffer,
                         int size, int flags) {
  constexpr char kName[] = "NLIBCFileGetKeyValue";
  nivo_fake::Record(kName,
                    {nivo_fake::Printable(path), nivo_fake::Printable(key),
                     std::to_string(size), std::to_string(flags)});
  bool const usable = buffer != nullptr && size > 0;
  // Emptied before the first failure exit, so a caller that ignores the result reads "" and not an
  // older text.
  if (usable) buffer[0] = '\0';
  if (nivo_fake::ShouldFail(kName)) return nivo_fake::FailureFor(kName, -1);
  if (path == nullptr || key == nullptr || !usable || flags != 0) {
    return Refuse(kName, kErrInvalidArgument, -1);
  }
  if (int const code = nivo_fake::FilePathError(path); code != 0) {
    return Refuse(kName, code, -1);
  }
  auto file = State().files.find(path);
  // A missing file, like a missing key below, is not an error: the base result is 0 and no last
  // error is set here, unlike the refusals above.
  if (file == State().files.end()) return nivo_fake::ResultFor(kName, 0);
  auto value = file->second.find(key);
  if (value == file->second.end()) return nivo_fake::ResultFor(kName, 0);
  // The NUL needs a byte too: with a size of 4, "abc" fits and "abcd" is refused. A long value is
  // never cut short.
  if (value->second.size() >= static_cast<size_t>(size)) {
    return Refuse(kName, nivo::syslib::kErrValueTooLong, -1);
  }
  std::memcpy(buffer, value->second.c_str(), value->second.size() + 1);
  return nivo_fake::ResultFor(kName, 1);
}

int NLIBCFileSetKeyValue(char const* path, char const* key, char const* value,
                         char const* format) {
  constexpr char kName[] = "NLIBCFileSetKeyValue";
  nivo_fake::Record(
      kName, {nivo_fake::Printable(path), nivo_fake::Printable(key),
              nivo_fake::Printable(value), nivo_fake::Printable(format)});
  if (nivo_fake::ShouldFail(kName)) return nivo_fake::FailureFor(kName, -1);
  // Null is accepted as well as the one known line form; another format is refused before the key,
  // value or path is looked at.
  if (format != nullptr && std::strcmp(format, nivo_fake::kLineFormat) != 0) {
    return Refuse(kName, kErrInvalidArgument, -1);
  }
  if (int const code = WriteError(path, key, value); code != 0) {
    return Refuse(kName, code, -1);
  }
  // Creates the file entry and the key when they are missing, and replaces an older value. No
  // earlier NLIBCFileTouch is needed.
  State().files[path][key] = value;
  return nivo_fake::ResultFor(kName, 0);
}

int NLIBCFileCheckKeyValue(char const* path, char const* key, char const* value,
                           int flags) {
  constexpr char kName[] = "NLIBCFileCheckKeyValue";
  nivo_fake::Record(kName,
                    {nivo_fake::Printable(path), nivo_fake::Printable(key),
                     nivo_fake::Printable(value), std::to_string(flags)});
  // Failure is 0 here, not -1, and so is a plain mismatch. After a refusal the last error is set
  // as well; a mismatch sets none.
  if (nivo_fake::ShouldFail(kName)) return 0;
  if (path == nullptr || key == nullptr || value == nullptr || flags != 0) {
    return Refuse(kName, kErrInvalidArgument, 0);
  }
  if (int const code = nivo_fake::FilePathError(path); code != 0) {
    return Refuse(kName, code, 0);
  }
  auto file = State().files.find(path);
  // The order matters: the end iterator must not be followed, and at() throws for a missing key,
  // so count() goes first. A missing file or key is a mismatch.
  bool const match = file != State().files.end() &&
                     file->second.count(key) != 0 &&
                     file->second.at(key) == value;
  return match ? nivo_fake::ResultFor(kName, 1) : 0;
}

int NLIBCINFOSetKeyValue(char const* key, char const* value) {
  constexpr char kName[] = "NLIBCINFOSetKeyValue";
  constexpr char kSystemSettings[] = "/etc/nivoinfo.conf";
  nivo_fake::Record(kName,
                    {nivo_fake::Printable(key), nivo_fake::Printable(value)});
  if (nivo_fake::ShouldFail(kName)) return nivo_fake::FailureFor(kName, -1);
  // The path is fixed and passes the path check, so only the key or the value can be refused here.
  if (int const code = WriteError(kSystemSettings, key, value); code != 0) {
    return Refuse(kName, code, -1);
  }
  // The value is stored whatever ResultFor returns, so an unusual result from this line does not
  // mean that the write was skipped.
  int const result = nivo_fake::ResultFor(kName, 0);
  State().files[kSystemSettings][key] = value;
  return result;
}

int NLIBCFileExist(char const* path) {
  constexpr char kName[] = "NLIBCFileExist";
  nivo_fake::Record(kName, {nivo_fake::Printable(path)});
  if (nivo_fake::ShouldFail(kName)) return 0;
  // A refused path gives 0 like a missing file, but also sets the last error.
  if (int const code = nivo_fake::FilePathError(path); code != 0) {
    return Refuse(kName, code, 0);
  }
  // Looks for the entry alone, so a touched file without keys exists.
  return State().files.count(path) != 0 ? 1 : 0;
}

int NLIBCFileTouch(char const* path) {
  constexpr char kName[] = "NLIBCFileTouch";
  nivo_fake::Record(kName, {nivo_fake::Printable(path)});
  if (nivo_fake::ShouldFail(kName)) return nivo_fake::FailureFor(kName, -1);
  if (int const code = nivo_fake::FilePathError(path); code != 0) {
    return Refuse(kName, code, -1);
  }
  // Adds an entry for a new path, but also empties an existing one: a file that holds keys loses
  // them.
  State().files[path].clear();
  return nivo_fake::ResultFor(kName, 0);
}

int NLIBCSysRemove(char const* path) {
  constexpr char kName[] = "NLIBCSysRemove";
  nivo_fake::Record(kName, {nivo_fake::Printable(path)});
  if (nivo_fake::ShouldFail(kName)) return nivo_fake::FailureFor(kName, -1);
  if (int const code = nivo_fake::FilePathError(path); code != 0) {
    return Refuse(kName, code, -1);
  }
  // erase() returns the number of entries removed. 0 means there was no such file, which is a
  // failure with kErrNotFound, so a second removal of the same path fails.
  if (State().files.erase(path) == 0) {
    return Refuse(kName, nivo::syslib::kErrNotFound, -1);
  }
  return nivo_fake::ResultFor(kName, 0);
}

}  // extern "C"
