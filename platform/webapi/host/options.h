// The command line of nivo-webapi.
//
//   nivo-webapi [serve flags]            run the host
//   nivo-webapi passwd [--root DIR]      set the admin password from stdin
//   nivo-webapi events [--root DIR] [--limit N]
//   nivo-webapi queue [--root DIR] [--limit N]
//   nivo-webapi key export|import [--root DIR]
//   nivo-webapi token --read-only [--root DIR]   new monitoring token
//   nivo-webapi backup FILE [--root DIR] [--with-key] [--passphrase-file F]
//   nivo-webapi restore FILE [--root DIR] [--passphrase-file F]
//   nivo-webapi --help
#ifndef NIVO_WEBAPI_HOST_OPTIONS_H_
#define NIVO_WEBAPI_HOST_OPTIONS_H_

#include <string>
#include <vector>

#include "status.h"

namespace nivo::host {

struct Options {
  enum class Command {
    kServe,
    kPasswd,
    kEvents,
    kQueue,
    kKeyExport,
    kKeyImport,
    kReadOnlyToken,
    kBackup,
    kRestore,
    kHelp,
    kVersion
  };
  Command command = Command::kServe;
  std::string listen_address = "127.0.0.1";  // IPv4 or IPv6 literal
  int port = 5000;                           // 0: any free port
  std::string root;                          // absolute after ParseOptions
  std::string modules;
  std::string web;
  std::string token_file;
  bool log_stderr = false;
  std::string tls_cert;
  std::string tls_key;
  bool allow_plain_http = false;
  std::vector<std::string> allow_hosts;  // further names clients may use
  // Peers whose forwarding headers are believed (trusted_proxies.h), each
  // checked by ParseOptions.
  std::vector<std::string> trusted_proxies;
  // "" or "/seg[/seg...]": the prefix every URL the host answers starts with.
  std::string base_path;
  int limit = 50;  // events, queue
  // backup, restore: the archive; with the cipher key (sealed with a
  // passphrase), and where the passphrase is read from ("": the terminal,
  // else standard input).
  std::string archive;
  bool with_key = false;
  std::string passphrase_file;
  // The front door's limits (http_daemon.h has their meaning); 0 keeps the
  // daemon's default.
  int per_address_connections = 0;
  int head_timeout_seconds = 0;
  int body_timeout_seconds = 0;

  bool tls() const { return !tls_cert.empty(); }
};

// `args` excludes the program name. Defaults: root from DefaultRoot(),
// token file "<root>/webapi-admin.token", modules and web folder as given.
Result<Options> ParseOptions(std::vector<std::string> const& args,
                             std::string const& default_modules,
                             std::string const& default_web);

// The platform's default state root (nivo/state_root.h): the installed
// service's in a build for the package, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/nivo-webapi.
std::string DefaultRoot();

// True for 127.0.0.0/8 and ::1.
bool IsLoopbackAddress(std::string const& address);

std::string UsageText();

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_OPTIONS_H_
