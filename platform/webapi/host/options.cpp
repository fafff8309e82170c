/*
 * Turns the command line into an Options value or an error text. ParseOptions first reads an
 * optional command word, which decides the flags it will accept, then walks the flags and hands
 * their values to the small parsers above it. The first error ends the walk. Rules that span
 * several flags, and the defaults for the root and the token file, wait until the walk is over,
 * because flags may come in any order.
 */
#include "options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "nivo/state_root.h"
#include "trusted_proxies.h"

namespace nivo::host {
namespace {

Status ParseListen(std::string const& text, Options* options) {
  // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:8080" splits into
  // "[::1]" and "8080", and the brackets are then removed.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return Status::Error("--listen wants ADDR:PORT");
  std::string address = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // inet_pton reads only numeric addresses, so this one name is replaced first, by the IPv4
  // loopback address.
  if (address == "localhost") address = "127.0.0.1";
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The bytes themselves are not
  // used; only whether the text parses matters.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
      inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
    return Status::Error("--listen: not an IP address: " + address);
  }
  // The length and digit tests run before atoi, so it cannot overflow. 99999 gets through them and
  // is stopped by the range test, while 0 is accepted.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) > 65535) {
    return Status::Error("--listen: not a port: " + port);
  }
  // Both halves are checked by now, so an error leaves `options` untouched.
  options->listen_address = address;
  options->port = std::atoi(port.c_str());
  return Status::Ok();
}

// "/" alone is no prefix; a trailing "/" is dropped. Segments are kept to
// characters that need no escaping in a URL or a cookie's Path.
Status ParseBasePath(std::string text, Options* options) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The loop above stops at one character, so "///" ends up here as well as "/".
  if (text == "/") {
    options->base_path.clear();
    return Status::Ok();
  }
  // front() needs a non-empty text. ParseOptions refuses an empty flag value before calling, and
  // the loop above never removes the last character.
  bool ok = text.size() <= 200 && text.front() == '/';
  size_t start = 1;
  // For "/a/b" the segments start at 1 and 3, and the next start, 5, is past the size of 4 and
  // ends the loop. "/a//b" gives an empty segment and is refused.
  while (ok && start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string const segment = text.substr(start, end - start);
    ok = !segment.empty() && segment != "." && segment != ".." &&
         segment.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyz"
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "0123456789-._~") == std::string::npos;
    start = end + 1;
  }
  if (!ok) {
    return Status::Error(
        "--base-path wants /NAME[/NAME...] of letters, digits and -._~: " +
        text);
  }
  options->base_path = text;
  return Status::Ok();
}

std::string Absolute(std::string const& path) {
  if (!path.empty() && path[0] == '/') return path;
  // With a null buffer glibc's getcwd allocates the text, so it is freed below; free accepts the
  // null of a failed call. The path is only joined, not normalised: "../x" keeps its dots.
  char* cwd = getcwd(nullptr, 0);
  std::string result = std::string(cwd != nullptr ? cwd : ".") + "/" + path;
  std::free(cwd);
  return result;
}

// A whole number from 1 to `max`, or 0 when the text is not one.
int ParseCount(std::string const& text, int max) {
  // Six digits at most keep atoi from overflowing. 0 can stand for "not a count" because it lies
  // below the accepted range.
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  int const value = std::atoi(text.c_str());
  return value >= 1 && value <= max ? value : 0;
}

}  // namespace

std::string DefaultRoot() {
  char root[4096];
  // A non-zero return makes "/" the root.
  return NLIBCDefaultStateRoot(root, sizeof root) == 0 ? root : "/";
}

bool IsLoopbackAddress(std::string const& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

Result<Options> ParseOptions(std::vector<std::string> const& args,
                             std::string const& default_modules,
                             std::string const& default_web) {
  Options options;
  options.modules = default_modules;
  options.web = default_web;
  // A command word counts only as the first argument; without one the command stays kServe. `i`
  // ends up behind the words used, where the flags begin.
  size_t i = 0;
  if (!args.empty() && args[0] == "passwd") {
    options.command = Options::Command::kPasswd;
    ++i;
  } else if (!args.empty() && args[0] == "events") {
    options.command = Options::Command::kEvents;
    ++i;
  } else if (!args.empty() && args[0] == "queue") {
    options.command = Options::Command::kQueue;
    ++i;
  } else if (!args.empty() && args[0] == "token") {
    // The only kind of token made on demand; the admin token is made at
    // the host's first start.
    if (args.size() < 2 || args[1] != "--read-only") {
      return Status::Error("token wants --read-only");
    }
    options.command = Options::Command::kReadOnlyToken;
    i = 2;
  } else if (!args.empty() && (args[0] == "backup" || args[0] == "restore")) {
    options.command = args[0] == "backup" ? Options::Command::kBackup
                                          : Options::Command::kRestore;
    // A leading '-' means that a flag stands where the file name belongs, as in "backup
    // --with-key". An archive with such a name can be given as "./-name".
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') {
      return Status::Error(args[0] + " wants the archive's file name");
    }
    options.archive = args[1];
    i = 2;
  } else if (!args.empty() && args[0] == "key") {
    if (args.size() < 2 || (args[1] != "export" && args[1] != "import")) {
      return Status::Error("key wants export or import");
    }
    options.command = args[1] == "export" ? Options::Command::kKeyExport
                                          : Options::Command::kKeyImport;
    i = 2;
  }
  // Fixed before the flags are read. A flag of the host given to another command matches no branch
  // below and ends as an unknown argument.
  bool serving = options.command == Options::Command::kServe;
  for (; i < args.size(); ++i) {
    std::string const& flag = args[i];
    // Moves `i` onto the value, so the loop does not read it as a flag. The value is taken as it
    // stands, even when it begins with '-': "--root --limit" makes "--limit" the root.
    auto value = [&](std::string* out) -> Status {
      if (i + 1 >= args.size()) return Status::Error(flag + " wants a value");
      *out = args[++i];
      // Because empty values are refused, an empty member can mean "not given" in the checks after
      // the loop.
      if (out->empty()) return Status::Error(flag + " wants a value");
      return Status::Ok();
    };
    Status status;
    std::string text;
    // Returns at once, so later arguments are not looked at, and the root and token file get no
    // defaults. An earlier error still wins: "backup --help" fails above for want of a file name.
    if (flag == "--help" || flag == "-h") {
      options.command = Options::Command::kHelp;
      return options;
    } else if (flag == "--version") {
      options.command = Options::Command::kVersion;
      return options;
    } else if (flag == "--root") {
      status = value(&options.root);
    } else if (flag == "--limit" &&
               (options.command == Options::Command::kEvents ||
                options.command == Options::Command::kQueue)) {
      status = value(&text);
      if (status.ok()) {
        // Text that is not all digits, or is longer than three characters, becomes 0 and fails the
        // range test below; atoi therefore sees at most 999.
        options.limit =
            text.find_first_not_of("0123456789") == std::string::npos &&
                    text.size() <= 3
                ? std::atoi(text.c_str())
                : 0;
        if (options.limit < 1 || options.limit > 500) {
          status = Status::Error("--limit wants 1 to 500");
        }
      }
    } else if (flag == "--with-key" &&
               options.command == Options::Command::kBackup) {
      options.with_key = true;
    } else if (flag == "--passphrase-file" &&
               (options.command == Options::Command::kBackup ||
                options.command == Options::Command::kRestore)) {
      status = value(&options.passphrase_file);
    } else if (serving && flag == "--listen") {
      status = value(&text);
      if (status.ok()) status = ParseListen(text, &options);
    } else if (serving && flag == "--modules") {
      status = value(&options.modules);
    } else if (serving && flag == "--web") {
      status = value(&options.web);
    } else if (serving && flag == "--token-file") {
      status = value(&options.token_file);
    } else if (serving && flag == "--tls-cert") {
      status = value(&options.tls_cert);
    } else if (serving && flag == "--tls-key") {
      status = value(&options.tls_key);
    } else if (serving && flag == "--log-stderr") {
      options.log_stderr = true;
    } else if (serving && flag == "--allow-plain-http") {
      options.allow_plain_http = true;
    } else if (serving &&
               (flag == "--per-address-connections" ||
                flag == "--head-timeout" || flag == "--body-timeout")) {
      status = value(&text);
      int const max = flag == "--per-address-connections" ? 1024 : 3600;
      int const count = status.ok() ? ParseCount(text, max) : 0;
      // `count` is also 0 when the value itself was missing; testing the status first keeps that
      // earlier message.
      if (status.ok() && count == 0) {
        status = Status::Error(flag + " wants a whole number from 1 to " +
                               std::to_string(max));
      }
      // After an error a 0 is stored here too, but the return at the end of the loop body drops
      // these options.
      if (flag == "--per-address-connections") {
        options.per_address_connections = count;
      } else if (flag == "--head-timeout") {
        options.head_timeout_seconds = count;
      } else {
        options.body_timeout_seconds = count;
      }
    } else if (serving && flag == "--trusted-proxy") {
      status = value(&text);
      // Used only to test the text and then discarded; the options keep the text itself.
      TrustedProxies check;
      if (status.ok()) status = check.Add(text);
      if (status.ok()) options.trusted_proxies.push_back(text);
    } else if (serving && flag == "--base-path") {
      status = value(&text);
      if (status.ok()) status = ParseBasePath(text, &options);
    } else if (serving && flag == "--allow-host") {
      status = value(&text);
      if (status.ok()) options.allow_hosts.push_back(text);
    } else {
      status = Status::Error("unknown argument " + flag);
    }
    if (!status.ok()) return status;
  }
  // Exactly one of the two being empty is the error. Commands other than serving leave both empty
  // and pass.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return Status::Error("--tls-cert and --tls-key go together");
  }
  // Has to follow the loop: --allow-plain-http or the TLS flags may come after --listen. The pair
  // check above means tls(), which looks at the certificate alone, also tells that a key was
  // given.
  if (serving && !options.tls() && !options.allow_plain_http &&
      !IsLoopbackAddress(options.listen_address)) {
    return Status::Error("refusing plain HTTP on the non-loopback address " +
                         options.listen_address +
                         " (use --tls-cert/--tls-key, or --allow-plain-http)");
  }
  // The root is settled first because the default token path is built from it.
  options.root = Absolute(options.root.empty() ? DefaultRoot() : options.root);
  if (options.token_file.empty()) {
    options.token_file = options.root + "/webapi-admin.token";
  }
  // A relative --token-file is taken from the working directory, not from the root; the default is
  // already absolute and passes unchanged. The modules and web folders stay as given.
  options.token_file = Absolute(options.token_file);
  return options;
}

std::string UsageText() {
  // The text is cut in two around DefaultRoot(), so the help shows the path this process would
  // really use. The first part ends in spaces without a line break, which puts the path in the
  // column of the descriptions.
  return std::string(R"(Usage:
  nivo-webapi [flags]                          run the web-API host
  nivo-webapi passwd [--root DIR]              set the admin password (read from stdin)
  nivo-webapi events [--root DIR] [--limit N]  print the newest event-log records
  nivo-webapi queue [--root DIR] [--limit N]   print the newest queued notifications
  nivo-webapi key export [--root DIR]          print the settings key (for a backup)
  nivo-webapi key import [--root DIR]          restore the settings key (read from stdin)
  nivo-webapi token --read-only [--root DIR]   make a read-only token for /metrics and
                                               print it once; replaces the one before
  nivo-webapi backup FILE [--root DIR] [--with-key] [--passphrase-file F]
                                               write the settings and both databases into
                                               FILE (0600; secrets stay encrypted); with
                                               --with-key the key too, sealed with a
                                               passphrase
  nivo-webapi restore FILE [--root DIR] [--passphrase-file F]
                                               put a backup's settings and databases back

Flags:
  --listen ADDR:PORT   address to serve on (default 127.0.0.1:5000; port 0 picks a free one)
  --root DIR           state root of settings and logs, an existing folder
                       but for the host's own first start (default
                       )") +
         DefaultRoot() + R"()
  --modules DIR        folder of modules to load (default: the build's module folder)
  --web DIR            folder of the settings page (default: the source's web/)
  --token-file PATH    where a new admin token is written (default <root>/webapi-admin.token)
  --log-stderr         copy every system-log line to standard error
  --tls-cert FILE      serve HTTPS with this PEM certificate (chain)
  --tls-key FILE       and this PEM private key
  --allow-plain-http   allow plain HTTP on a non-loopback address
  --per-address-connections N
                       open connections allowed from one client address
                       (default 64; 1024 in all)
  --head-timeout S     seconds a connection has to send a complete request
                       head, from its start or its last answer (default 10)
  --body-timeout S     seconds from a request's head to its whole body
                       (default 30)
  --allow-host NAME    a further host name clients may use (repeatable); IP
                       addresses, localhost and this machine's name always work
  --trusted-proxy CIDR a reverse proxy (IPv4 or IPv6 address or CIDR;
                       repeatable) whose Forwarded or X-Forwarded-For, -Proto
                       and -Host headers name the client, scheme and host
  --base-path PATH     serve the page and the API under PATH (e.g. /nivo)
                       and answer 404 outside it
  --limit N            (events, queue) how many, 1 to 500 (default 50)
  --with-key           (backup) include the settings key, sealed with a passphrase
  --passphrase-file F  (backup, restore) read the passphrase from F's first line
                       instead of the terminal or standard input
  --help               this text
  --version            the program's version
)";
}

}  // namespace nivo::host
