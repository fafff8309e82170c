/*
 * Carries out subcommands and runs the server from its first signal setup to its stop. A
 * subcommand prepares the existing root before it touches any state, because that sets NIVO_ROOT,
 * then does its one job and turns a failed Status into a message on stderr and exit status 1. The
 * server builds registry, modules, app and daemon in that order, each resting on the ones before.
 * Its main thread then waits for signals: SIGHUP reloads the log and the TLS pair, while SIGTERM
 * and SIGINT end the wait and begin an ordered stop.
 */
#include "commands.h"

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "admin_token.h"
#include "command_root.h"
#include "curl_start.h"
#include "errno_status.h"
#include "event_feed.h"
#include "http_daemon.h"
#include "in_process_calls.h"
#include "log.h"
#include "module_loader.h"
#include "nivosys_host.h"
#include "queue_feed.h"
#include "secure_file.h"
#include "serving.h"
#include "web_app.h"

namespace nivo::host {
namespace {

int Fail(std::string const& message) {
  std::cerr << "nivo-webapi: " << message << "\n";
  return 1;
}

// Writes `text` to stdout; a full disk or a closed pipe is a failure, so a
// backup or a listing that did not land is never reported as done.
int Print(std::string const& text, char const* what) {
  // Cleared first so that a leftover errno from earlier work is not reported as the reason for a
  // failed write.
  errno = 0;
  std::cout << text << std::flush;
  // The flush above forces the bytes out now; without it a full disk would show up only at exit,
  // after success had been returned.
  if (std::cout) return 0;
  std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
  return Fail(std::string("cannot write the ") + what + " to standard output" +
              why);
}

// Reads one line, with echo off when stdin is a terminal; piped input gets no prompt. False means
// the input ended with nothing read. An empty line still returns true and is refused later by
// SetPassword.
bool ReadPassword(std::string* password) {
  termios saved{};
  bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << "New admin password: " << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before the prompt, so stray keys do not become part of the
    // password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool got = static_cast<bool>(std::getline(std::cin, *password));
  if (terminal) {
    // Restored whether or not the read succeeded, or the user's shell would be left without echo.
    // The Enter key was not echoed either, hence the line break below.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  // Input with CRLF line ends leaves a carriage return behind, which would otherwise be hashed as
  // part of the password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return got || !password->empty();
}

// SIGHUP: the log is opened again (after a rotation) and the TLS pair read
// again (a renewed certificate); a pair that cannot be used is logged and
// the one before kept.
void Reload(Options const& options, Serving* serving) {
  CloseHostLog();
  OpenHostLog(options.log_stderr);
  if (!options.tls()) {
    LogInfo("SIGHUP: log reopened");
    return;
  }
  // Both files are read before the running server is touched, so an unreadable pair never reaches
  // Serving::Reload and ends in the error branch below.
  Result<TlsPair> tls = ReadTlsPair(options.tls_cert, options.tls_key);
  Status reloaded =
      tls.ok() ? serving->Reload(std::move(tls.value())) : tls.status();
  if (reloaded.ok()) {
    LogInfo("SIGHUP: log reopened, TLS certificate " + options.tls_cert +
            " reloaded");
  } else {
    LogError("SIGHUP: keeping the TLS certificate in use: " +
             reloaded.message());
  }
}

// Waits for SIGTERM or SIGINT (returned), reloading on SIGHUP and ending
// replaced daemons once their connections are done.
int ServeUntilStopped(sigset_t const& signals, Options const& options,
                      Serving* serving) {
  // The wait ends after two seconds even without a signal. sigtimedwait then returns -1, which
  // matches neither branch below, so a quiet server still gets its retired daemons looked at on
  // every round.
  timespec const tick{2, 0};
  for (;;) {
    // The signals must already be blocked in every thread, as RunServer arranges; otherwise one
    // could be delivered with its default action instead of being collected here.
    int const signal_number = sigtimedwait(&signals, nullptr, &tick);
    serving->EndIdleRetired();
    if (signal_number == SIGHUP) {
      Reload(options, serving);
    } else if (signal_number == SIGTERM || signal_number == SIGINT) {
      return signal_number;
    }
  }
}

}  // namespace

int RunPasswd(Options const& options) {
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  std::string password;
  if (!ReadPassword(&password)) return Fail("no password on standard input");
  std::string path = CredentialsPath(options.root);
  // The stored file is loaded and changed rather than written afresh, so setting a password keeps
  // the token hashes already in it.
  Result<Credentials> credentials = Credentials::Load(path);
  if (!credentials.ok()) return Fail(credentials.status().message());
  Status set = credentials.value().SetPassword(password);
  // Wiped before the result is looked at, so a password that SetPassword refuses is cleared as
  // well.
  sodium_memzero(password.data(), password.size());
  if (!set.ok()) return Fail(set.message());
  Status saved = credentials.value().Save(path);
  if (!saved.ok()) return Fail(saved.message());
  std::cerr << "nivo-webapi: admin password stored in " << path << "\n";
  return 0;
}

int RunReadOnlyToken(Options const& options) {
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  std::string path = CredentialsPath(options.root);
  Result<Credentials> credentials = Credentials::Load(path);
  if (!credentials.ok()) return Fail(credentials.status().message());
  // This changes only the hash in memory; the earlier token stays valid in the file until Save
  // succeeds.
  std::string token = credentials.value().NewReadOnlyToken();
  Status saved = credentials.value().Save(path);
  if (!saved.ok()) {
    sodium_memzero(token.data(), token.size());
    return Fail(saved.message());
  }
  // Stored first: a printed token that was never stored would not work. A
  // failed print leaves a token nobody has, which the next one replaces.
  std::string line = token + "\n";
  // The line now holds its own copy of the token, so this one can go before printing; the line is
  // wiped in turn once it has been written, whatever the outcome.
  sodium_memzero(token.data(), token.size());
  int const printed = Print(line, "token");
  sodium_memzero(line.data(), line.size());
  if (printed == 0) {
    std::cerr << "nivo-webapi: read-only token stored in " << path
              << "; it replaces any earlier one\n";
  }
  return printed;
}

// The whole text is built before anything is printed, so a failed read leaves stdout empty instead
// of holding half a listing.
int RunEvents(Options const& options) {
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  Result<std::string> text = RecentEventsText(options.limit);
  if (!text.ok()) return Fail(text.status().message());
  return Print(text.value(), "event-log records");
}

int RunKeyExport(Options const& options) {
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  char key[128];
  char message[512];
  if (NIVOKeyExport(key, sizeof key, message, sizeof message) != 0) {
    return Fail(message);
  }
  std::string line = std::string(key) + "\n";
  // The key has been copied into the line, so the buffer is cleared before the print, which may
  // fail; the line itself is cleared after it.
  sodium_memzero(key, sizeof key);
  int const printed = Print(line, "key");
  sodium_memzero(line.data(), line.size());
  return printed;
}

int RunKeyImport(Options const& options) {
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  std::string text;
  std::getline(std::cin, text);
  char message[512];
  int const imported = NIVOKeyImport(text.c_str(), message, sizeof message);
  // Cleared before the result is checked, so a rejected key does not stay in this buffer either.
  sodium_memzero(text.data(), text.size());
  if (imported != 0) return Fail(message);
  std::cerr << "nivo-webapi: key restored";
  // The import has already succeeded here, so a problem found by the check is added to the message
  // but the exit status stays 0.
  if (NIVOKeyCheck(message, sizeof message) != 0) {
    std::cerr << "; but: " << message;
  }
  std::cerr << "\n";
  return 0;
}

int RunQueue(Options const& options) {
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  Result<std::string> text = QueueText(options.limit);
  if (!text.ok()) return Fail(text.status().message());
  return Print(text.value(), "queue");
}

int RunServer(Options const& options) {
  // Before any thread starts: the signals are taken by sigwait() below, and
  // libcurl (used by modules) must be initialised single-threaded unless
  // its global init is thread-safe (curl_start.h).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Threads started later inherit this mask. The three signals therefore stay pending for the main
  // thread's sigtimedwait instead of ending the process in some worker.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection whose peer has gone then fails with EPIPE instead of killing the whole
  // server.
  signal(SIGPIPE, SIG_IGN);
  OpenHostLog(options.log_stderr);
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  CurlStart curl;
  if (!curl.ok()) return Fail("cannot initialise libcurl");

  // Must come before the settings and key calls below, which depend on NIVO_ROOT, and before
  // threads run, since setenv is not meant to race with readers of the environment.
  Status root = PrepareRoot(options.root, true);
  if (!root.ok()) return Fail(root.message());
  int const stale = NIVOSettingsRemoveStale();
  if (stale > 0) {
    LogInfo("removed " + std::to_string(stale) +
            " temporary settings file(s) left by an interrupted write");
  } else if (stale < 0) {
    LogWarning("cannot look for temporary settings files left behind");
  }
  char key_problem[512];
  // A key problem does not stop the start: it goes to the log and to stderr, and the server still
  // comes up.
  if (NIVOKeyCheck(key_problem, sizeof key_problem) != 0) {
    LogError(std::string("settings key: ") + key_problem);
    std::cerr << "nivo-webapi: error: " << key_problem << "\n";
  }
  bool created = false;
  std::string credentials_path = CredentialsPath(options.root);
  Result<Credentials> credentials =
      EnsureAdminCredential(credentials_path, options.token_file, &created);
  if (!credentials.ok()) return Fail(credentials.status().message());

  DaemonSettings settings;
  settings.address = options.listen_address;
  settings.port = static_cast<uint16_t>(options.port);
  // Zero or a negative value means the option was not given a usable number, so the default in
  // DaemonSettings stands; the two timeouts below follow the same rule.
  if (options.per_address_connections > 0) {
    settings.per_address_connections =
        static_cast<unsigned>(options.per_address_connections);
  }
  if (options.head_timeout_seconds > 0) {
    settings.head_timeout_seconds =
        static_cast<unsigned>(options.head_timeout_seconds);
  }
  if (options.body_timeout_seconds > 0) {
    settings.body_timeout_seconds =
        static_cast<unsigned>(options.body_timeout_seconds);
  }
  if (options.tls()) {
    // At the start an unreadable pair is fatal, unlike on SIGHUP, where there is an earlier pair
    // to keep using.
    Result<TlsPair> tls = ReadTlsPair(options.tls_cert, options.tls_key);
    if (!tls.ok()) return Fail(tls.status().message());
    settings.tls_cert_pem = std::move(tls.value().cert_pem);
    settings.tls_key_pem = std::move(tls.value().key_pem);
  }

  // Locals are destroyed in reverse order, so the modules go before the in-process calls and the
  // registry they were loaded with. Keep the registry declared first, as the later objects hold or
  // use its address.
  Registry registry;
  InProcessCalls in_process_calls(&registry);
  auto modules = LoadModules(options.modules, &registry);
  if (modules.empty()) {
    // A host without modules would answer every call 404 and look alive.
    return Fail("no module loaded from " + options.modules +
                ": nothing to serve (see the lines above; --modules names "
                "the folder)");
  }

  WebAppConfig config;
  config.registry = &registry;
  config.credentials = std::move(credentials.value());
  config.credentials_path = credentials_path;
  config.tls = options.tls();
  config.served_hosts = ServedHosts::ForThisMachine(options.allow_hosts);
  for (std::string const& cidr : options.trusted_proxies) {
    // ParseOptions has checked each one.
    if (Status added = config.trusted_proxies.Add(cidr); !added.ok()) {
      return Fail(added.message());
    }
  }
  config.base_path = options.base_path;
  // The page is optional: when the folder cannot be opened, the API is still served and only a
  // warning is logged.
  Result<WebRoot> web = WebRoot::Open(options.web);
  if (web.ok()) {
    config.web = std::move(web.value());
  } else {
    LogWarning("no settings page: " + web.status().message());
  }
  WebApp app(std::move(config));
  // The daemon is given the address of app, so app must be declared before it and outlive it.
  auto daemon = Serving::Start(std::move(settings), &app);
  if (!daemon.ok()) {
    std::string why = daemon.status().message();
    if (options.tls())
      why += " (" + options.tls_cert + ", " + options.tls_key + ")";
    return Fail(why);
  }

  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 with port
  // 8080 is printed as [::1]:8080.
  std::string host = options.listen_address.find(':') != std::string::npos
                         ? "[" + options.listen_address + "]"
                         : options.listen_address;
  std::printf("nivo-webapi: listening on %s://%s:%u%s/\n",
              options.tls() ? "https" : "http", host.c_str(),
              daemon.value()->port(), options.base_path.c_str());
  if (created) {
    std::printf("nivo-webapi: admin token written to %s\n",
                options.token_file.c_str());
  } else if (access(options.token_file.c_str(), F_OK) == 0) {
    std::printf("nivo-webapi: admin token file is %s\n",
                options.token_file.c_str());
  }
  // stdout is buffered in blocks when it is a pipe or a file, so without the flush a supervisor
  // would not see the address while the server runs.
  std::fflush(stdout);
  LogInfo("serving " + std::to_string(registry.List().size()) +
          " API rows from " + std::to_string(modules.size()) +
          (modules.size() == 1 ? " module" : " modules"));

  int const signal_number =
      ServeUntilStopped(signals, options, daemon.value().get());
  LogInfo(std::string("stopping on ") +
          (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  // The order matters: the listener stops first, then the app is drained while the daemon still
  // exists, and only then is the daemon destroyed.
  daemon.value()->StopListening();
  app.Drain();
  daemon.value().reset();
  return 0;
}

}  // namespace nivo::host
