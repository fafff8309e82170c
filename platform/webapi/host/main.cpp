// nivo-webapi: the web-API host. See options.h for the command line.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"

// Picks one command and returns its result as the exit status; a command line that does not parse
// returns 2 with the reason on standard error.
int main(int argc, char** argv) {
  // Skips the program name, so the parser sees only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = nivo::host::ParseOptions(args, NIVO_MODULE_DIR, NIVO_WEB_DIR);
  if (!options.ok()) {
    std::cerr << "nivo-webapi: " << options.status().message()
              << "\n(nivo-webapi --help lists the flags)\n";
    return 2;
  }
  using Command = nivo::host::Options::Command;
  switch (options.value().command) {
    case Command::kHelp:
      // Requested help goes to standard output with status 0, unlike the hint after a parse error.
      std::cout << nivo::host::UsageText();
      return 0;
    case Command::kVersion:
      std::cout << "nivo-webapi " << NIVO_VERSION << "\n";
      return 0;
    case Command::kPasswd:
      return nivo::host::RunPasswd(options.value());
    case Command::kEvents:
      return nivo::host::RunEvents(options.value());
    case Command::kQueue:
      return nivo::host::RunQueue(options.value());
    case Command::kKeyExport:
      return nivo::host::RunKeyExport(options.value());
    case Command::kKeyImport:
      return nivo::host::RunKeyImport(options.value());
    case Command::kBackup:
      return nivo::host::RunBackup(options.value());
    case Command::kRestore:
      return nivo::host::RunRestore(options.value());
    case Command::kReadOnlyToken:
      return nivo::host::RunReadOnlyToken(options.value());
    case Command::kServe:
      // Serving leaves the switch and reaches RunServer below; the other commands return from
      // their own case, so none of them starts the server.
      break;
  }
  return nivo::host::RunServer(options.value());
}
