// What the platform's own programs (the host, the test tool) call in the
// system library beyond the module's interface in include/nivo. Modules
// never see this header.
#ifndef NIVO_SYSLIB_NIVOSYS_HOST_H_
#define NIVO_SYSLIB_NIVOSYS_HOST_H_

#include "nivo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The writes of one handler call (write_batch.h). Begin opens the calling
// thread's batch, or joins the open one; 0. Commit commits and closes the
// outermost batch: 0, or -1 with the last error set when a settings file
// could not be written (the other files are still written). A commit
// without a batch is a no-op returning 0.
NIVO_EXPORT int NIVOWriteBatchBegin(void);
NIVO_EXPORT int NIVOWriteBatchCommit(void);

// Removes the temporary files that writers killed part-way left in the
// settings folders ("/etc", "/usr/nivo/etc", "/tmp"): the number removed,
// or -1 with the last error set.
NIVO_EXPORT int NIVOSettingsRemoveStale(void);

// The cipher key against the stored secrets (cipher.h). Each returns 0 on
// success; -1 with the last error set and, in `message` (cut to `size`),
// a one-line text for people that names the key file and what to do.
// Check: the key file is usable and decrypts every stored encrypted value
// (or is absent with none stored).
NIVO_EXPORT int NIVOKeyCheck(char* message, int size);
// Export: the key as base64 text in `out`. Import: writes the key file from
// that text, unless the key decrypts none of the stored values.
NIVO_EXPORT int NIVOKeyExport(char* out, int size, char* message,
                              int message_size);
NIVO_EXPORT int NIVOKeyImport(char const* text, char* message,
                              int message_size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NIVO_SYSLIB_NIVOSYS_HOST_H_
