// The subcommands and the server's life, called from main().
// Each returns the process exit status; messages go to stderr.
#ifndef NIVO_WEBAPI_HOST_COMMANDS_H_
#define NIVO_WEBAPI_HOST_COMMANDS_H_

#include "options.h"

namespace nivo::host {

// Reads the password from stdin (one line) and stores its argon2id hash.
int RunPasswd(Options const& options);
int RunEvents(Options const& options);
int RunQueue(Options const& options);
// Prints the cipher key as base64 text / restores it from stdin.
int RunKeyExport(Options const& options);
int RunKeyImport(Options const& options);
// Makes a new read-only token, stores its hash in place of the one before
// and prints the token once on stdout.
int RunReadOnlyToken(Options const& options);
// Writes the settings, the databases and (with_key) the key into the
// archive / puts them back (backup_command.cpp).
int RunBackup(Options const& options);
int RunRestore(Options const& options);
// Serves until SIGTERM or SIGINT; 0 after a clean stop.
int RunServer(Options const& options);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_COMMANDS_H_
