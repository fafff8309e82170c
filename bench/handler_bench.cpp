// Where a request's time goes, in process: each handler of the module and
// the system-library calls it makes, on the real system library with the
// settings on a temporary state root (NIVO_ROOT). No HTTP, no host.
//
//   [BENCH_SMTP_PORT=N] bench_handlers [--benchmark_filter=...]
// With BENCH_SMTP_PORT, the test mail is sent to 127.0.0.1:N (plain SMTP,
// no login) too.
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mail_module.h"
#include "nivo/crypt.h"
#include "nivo/file.h"
#include "nivo/log.h"
#include "nivo/mail.h"
#include "nivo/webapi.h"

namespace {

// Runs Google Benchmark cases that share one lazily created state root. The handler cases go
// through RunHandler, which stores a known configuration and then times a request, a response and
// the handler call together. The library cases call the system library directly and need only
// Root() first, because that call points NIVO_ROOT at the temporary folder. The two mail cases
// exist only when main finds a port in the environment, and main registers them before the run
// starts.
constexpr char kMailApi[] = "NIVO.Core.Notification.Mail";
constexpr char kConfApi[] = "NIVO.Core.Notification.Mail.Conf";
constexpr char kAuthApi[] = "NIVO.Core.Notification.Mail.Auth";

// Serves both as RunHandler's seed and as the input of BM_ConfSet, so the timed Conf/set calls
// store the values that are already there.
Json::Value ConfParams() {
  Json::Value p;
  p["enable_mail"] = true;
  p["smtp_info"]["server"] = "smtp.example.com";
  p["smtp_info"]["port"] = 587;
  p["smtp_info"]["ssl"] = true;
  p["mail"].append("admin@example.com");
  p["mail"].append("ops@example.com");
  p["send_welcome_mail"] = false;
  p["sender_name"] = "NAS";
  p["sender_mail"] = "nas@example.com";
  p["subject_prefix"] = "[NAS]";
  p["smtp_auth"]["enable"] = true;
  p["smtp_auth"]["user"] = "admin";
  p["smtp_auth"]["pass"] = "secret";
  return p;
}

// Carries the same login as ConfParams, so BM_AuthSet leaves the seeded credentials as they were.
Json::Value AuthParams() {
  Json::Value p;
  p["smtp_auth"]["enable"] = true;
  p["smtp_auth"]["user"] = "admin";
  p["smtp_auth"]["pass"] = "secret";
  return p;
}

// A temporary state root for the whole run, seeded with one Conf/set.
class StateRoot {
 public:
  StateRoot() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real path afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nivo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    // The final 1 overwrites a NIVO_ROOT inherited from the shell; without it the cases would
    // write to whatever root the caller had set.
    setenv("NIVO_ROOT", path_.c_str(), 1);
    unsetenv("NIVO_KEY_FILE");
  }
  ~StateRoot() {
    // Runs at process exit, since the object is static. The error_code overload reports a failed
    // removal through its argument instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

// The first call creates the folder and sets the environment; later calls return the same object.
// A case must call it before it touches the system library.
StateRoot& Root() {
  static StateRoot root;
  return root;
}

// Google Benchmark may call a case several times while it settles on an iteration count, so the
// seeding repeats on each call. It stays out of the measured time, because the timer starts with
// the state loop.
void RunHandler(benchmark::State& state, char const* api, char const* method,
                void (*handler)(NIVO::APIRequest*, NIVO::APIResponse*),
                Json::Value const& params) {
  Root();
  {
    NIVO::APIRequest seed(kConfApi, 1, "set", ConfParams());
    NIVO::APIResponse response;
    ConfSet_v1(&seed, &response);
    if (!response.IsSuccess()) {
      state.SkipWithError("seeding Conf/set failed");
      return;
    }
  }
  for (auto _ : state) {
    // Both objects are built inside the loop, so their construction and destruction count towards
    // the result, and IsSuccess speaks for this call alone.
    NIVO::APIRequest request(api, 1, method, params);
    NIVO::APIResponse response;
    handler(&request, &response);
    if (!response.IsSuccess()) {
      state.SkipWithError("handler answered an error");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(response.GetData());
  }
}

void BM_ConfGet(benchmark::State& state) {
  RunHandler(state, kConfApi, "get", ConfGet_v1, Json::Value());
}
void BM_AuthGet(benchmark::State& state) {
  RunHandler(state, kAuthApi, "get", AuthGet_v1, Json::Value());
}
void BM_ConfSet(benchmark::State& state) {
  RunHandler(state, kConfApi, "set", ConfSet_v1, ConfParams());
}
void BM_AuthSet(benchmark::State& state) {
  RunHandler(state, kAuthApi, "set", AuthSet_v1, AuthParams());
}

// The system-library calls the handlers are made of.
void BM_MailGet(benchmark::State& state) {
  Root();
  for (auto _ : state) {
    // Each iteration starts from a zeroed record and releases it again, so the figure covers the
    // get and the free together.
    _tag_NIVO_MAIL_ mail{};
    benchmark::DoNotOptimize(NIVOMailGet(&mail));
    NIVOMailFree(&mail);
  }
}

void BM_GetKeyValue(benchmark::State& state) {
  Root();
  char value[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(NLIBCFileGetKeyValue(
        "/etc/nivoinfo.conf", "smtp_mail_enabled", value, sizeof value, 0));
  }
}

void BM_InfoSetKeyValue(benchmark::State& state) {
  Root();
  for (auto _ : state) {
    if (NLIBCINFOSetKeyValue("sendnewusermail", "no") != 0) {
      state.SkipWithError("NLIBCINFOSetKeyValue failed");
      break;
    }
  }
}

void BM_Encrypt(benchmark::State& state) {
  Root();
  char out[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(NLIBCryptSzEncrypt("secret", out, sizeof out));
  }
}

void BM_LogEvent(benchmark::State& state) {
  Root();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        NIVOLogSet1(2, 1, 0x11801007, "admin", "", "", ""));
  }
}

// The test mail's pieces, against the SMTP server on BENCH_SMTP_PORT.
Json::Value SendParams(int port) {
  // Names its own server and port, unlike the seed that RunHandler stores first, which has
  // smtp.example.com and 587.
  Json::Value p;
  p["smtp_info"]["server"] = "127.0.0.1";
  p["smtp_info"]["port"] = port;
  p["smtp_info"]["ssl"] = false;
  p["mail"].append("admin@example.com");
  p["subject_prefix"] = "[bench]";
  p["smtp_auth"]["enable"] = false;
  return p;
}

void BM_SendTest(benchmark::State& state, int port) {
  RunHandler(state, kMailApi, "send_test", SendTestMail_v1, SendParams(port));
}

// Skips the handler and its parameters: the gap to BM_SendTest shows what the handler path adds
// around a send.
void BM_MailSendMessage(benchmark::State& state, int port) {
  Root();
  // The record holds plain char pointers, so these strings own the text and must outlive the loop.
  // For the same reason the record is not passed to NIVOMailFree, as BM_MailGet does with its own.
  std::string server = "127.0.0.1";
  std::string to = "admin@example.com";
  std::string empty;
  std::string from = "nas@example.com";
  std::string name = "NAS";
  std::string prefix = "[bench]";
  _tag_NIVO_MAIL_ mail{};
  mail.server = server.data();
  mail.port = port;
  mail.user = empty.data();
  mail.pass = empty.data();
  mail.mail1 = to.data();
  mail.mail2 = empty.data();
  mail.subject_prefix = prefix.data();
  mail.sender_name = name.data();
  mail.sender_mail = from.data();
  for (auto _ : state) {
    if (NIVOMailSendMessage("TestMail", nullptr, nullptr, &mail) != 0) {
      state.SkipWithError("NIVOMailSendMessage failed");
      break;
    }
  }
}

void BM_ErrorFileTouchRemove(benchmark::State& state) {
  Root();
  for (auto _ : state) {
    // Removing the file each time means the next touch has to create it again rather than only
    // update its times. When the touch fails, the remove is not tried.
    if (NLIBCFileTouch("/tmp/nivosmtp_errmsg.bench") < 0 ||
        NLIBCSysRemove("/tmp/nivosmtp_errmsg.bench") < 0) {
      state.SkipWithError("touch or remove failed");
      break;
    }
  }
}

// By default cases run in the order registered, so in a full run the handler cases have seeded the
// state root before BM_MailGet and BM_GetKeyValue read it.
BENCHMARK(BM_ConfGet);
BENCHMARK(BM_AuthGet);
BENCHMARK(BM_ConfSet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuthSet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MailGet);
BENCHMARK(BM_GetKeyValue);
BENCHMARK(BM_InfoSetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encrypt);
BENCHMARK(BM_LogEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ErrorFileTouchRemove)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (char const* port_text = std::getenv("BENCH_SMTP_PORT")) {
    int const port = std::atoi(port_text);
    // The port is bound here and reaches the function as its second argument, which is why these
    // two cases cannot use the static BENCHMARK lines above.
    benchmark::RegisterBenchmark("BM_SendTest", BM_SendTest, port)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_MailSendMessage", BM_MailSendMessage, port)
        ->Unit(benchmark::kMicrosecond);
  }
  // Initialize removes the flags it knows from argv, so what remains is a mistyped or unknown
  // argument and ends the program before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
