// The system library's key=value settings files.
//
// C interface: no exception crosses it. Every function that fails sets the
// last error (nivo_error.h). Paths are absolute device paths
// ("/etc/nivoinfo.conf"); the library resolves them under its state root.
//
// A file holds one `key="value"` line per key. Values read back byte for
// byte as they were set.
#ifndef NIVO_FILE_H_
#define NIVO_FILE_H_

#include "nivo/export.h"

extern "C" {

// Copies the value of `key` into `buffer`, NUL-terminated within `size`
// bytes. Negative on failure (the file exists and cannot be read, or bad
// arguments); 0 when the key is absent (also when the file does not exist);
// positive when found. A value of `size` bytes or more does not fit: the
// result is negative, the last error "value too long", and `buffer` holds "".
// Whenever `buffer` and `size` are usable, `buffer` holds "" unless the value
// was copied. `flags` must be 0.
NIVO_EXPORT int NLIBCFileGetKeyValue(char const* path, char const* key,
                                     char* buffer, int size, int flags);

// Sets `key` to `value`, replacing its line. `format` describes the line; the
// only form is "%s=\"%s\"\n" (null means the same); any other is refused.
// `key` is a shell variable name; a value holding a byte below 0x20 or 0x7F
// is refused and the file left untouched. 0 on success, negative on failure.
NIVO_EXPORT int NLIBCFileSetKeyValue(char const* path, char const* key,
                                     char const* value, char const* format);

// Non-zero when `key` holds exactly `value`, else 0. `flags` must be 0.
NIVO_EXPORT int NLIBCFileCheckKeyValue(char const* path, char const* key,
                                       char const* value, int flags);

// Sets `key` in the system settings file "/etc/nivoinfo.conf". 0 on success,
// negative on failure.
NIVO_EXPORT int NLIBCINFOSetKeyValue(char const* key, char const* value);

// 1 when the file exists, else 0.
NIVO_EXPORT int NLIBCFileExist(char const* path);

// Creates the file empty, mode 0600 (replacing an existing one). 0 on
// success, negative on failure.
NIVO_EXPORT int NLIBCFileTouch(char const* path);

// Removes the file; a file that does not exist is a failure. 0 on success,
// negative on failure.
NIVO_EXPORT int NLIBCSysRemove(char const* path);

// Replaces the whole file `path` by the `size` bytes at `data`, mode 0600:
// a reader sees the old file or the new one. Missing folders are created.
// 0 on success, negative on failure.
NIVO_EXPORT int NLIBCFileWriteAll(char const* path, char const* data, int size);

// Stores now what the calling handler has set in `path` during its call
// (the host runs every handler in a write batch, which would store it when
// the handler returns): one durable replacement under the file's lock,
// made only when each key of `watched` (a list ending in null; null for
// none) still holds in the file what the call first read of it, or is
// still absent. So a handler that checked what it read can make its write
// conditional on it, and answer a failure itself.
// 0: stored, or nothing to store (outside a batch every write is stored at
//    once, so there is never anything); the call reads the file as stored.
// 1: a watched key changed since the call read it; nothing was written.
// Negative: the file could not be written (last error; NIVO_ERR_NO_SPACE
//    when the disk is full); nothing was written.
// Unless 0, what the call set in `path` is dropped, and the call reads the
// file anew.
NIVO_EXPORT int NLIBCFileCommitKeysIf(char const* path,
                                      char const* const* watched);

// Copies the path on this machine that the device path `path` stands for
// (under the state root) into `buffer`, NUL-terminated within `size` bytes:
// what a setting read by another program (a CA file for libcurl) must hold.
// 0 on success, negative on failure (a malformed path, or too long).
NIVO_EXPORT int NLIBCFileHostPath(char const* path, char* buffer, int size);

}  // extern "C"

#endif  // NIVO_FILE_H_
