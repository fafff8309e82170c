// A well-formed test module. Every handler call appends one line
// "<method> <pid>" to "$NIVO_ROOT/handler-calls.log", so a test can see
// whether a handler ran at all.
//   Test.Echo v1 echo        answers the request's parameters as data
//   Test.Echo v1 fail        answers error 4600 with {"why": "asked to"}
//   Test.Echo v1 throw       throws std::runtime_error
//   Test.Echo v1 silent      gives no answer
//   Test.Echo v1 sleep       sleeps params.ms milliseconds (at most 10 s)
//   Test.Echo v2 echo        answers {"version": 2}
//   NIVO.Core.Notification.Mail v1 send_test
//                            sleeps 50 ms and records how many ran at once
//   Test.Echo v1 overlap     answers {"max": most send_test at once}
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "nivo/export.h"
#include "nivo/webapi.h"

namespace {

std::atomic<int> running_tests{0};
std::atomic<int> most_tests{0};

void Record(char const* method) {
  char const* root = std::getenv("NIVO_ROOT");
  if (root == nullptr) return;
  std::string path = std::string(root) + "/handler-calls.log";
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s %d\n", method, static_cast<int>(getpid()));
    std::fclose(file);
  }
}

void Echo(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  Record("echo");
  Json::Value data;
  data["api"] = request->GetAPIName();
  data["version"] = request->GetAPIVersion();
  data["method"] = request->GetAPIMethod();
  Json::Value params(Json::objectValue);
  for (char const* name : {"s", "i", "b", "o", "a", "n", "text"}) {
    if (request->HasParam(name))
      params[name] = request->GetParam(name, Json::Value());
  }
  data["params"] = params;
  response->SetSuccess(data);
}

void Fail(NIVO::APIRequest*, NIVO::APIResponse* response) {
  Record("fail");
  Json::Value data;
  data["why"] = "asked to";
  response->SetError(4600, data);
}

void Throw(NIVO::APIRequest*, NIVO::APIResponse*) {
  Record("throw");
  throw std::runtime_error("test module throws on purpose");
}

void Silent(NIVO::APIRequest*, NIVO::APIResponse*) { Record("silent"); }

void Sleep(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  Record("sleep");
  int ms =
      std::clamp(request->GetParam("ms", Json::Value(100)).asInt(), 0, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  response->SetSuccess(Json::Value(ms));
}

void EchoV2(NIVO::APIRequest*, NIVO::APIResponse* response) {
  Record("echo2");
  Json::Value data;
  data["version"] = 2;
  response->SetSuccess(data);
}

void SendTest(NIVO::APIRequest*, NIVO::APIResponse* response) {
  Record("send_test");
  int now = ++running_tests;
  int seen = most_tests.load();
  while (now > seen && !most_tests.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  --running_tests;
  response->SetSuccess(Json::Value());
}

void Overlap(NIVO::APIRequest*, NIVO::APIResponse* response) {
  Json::Value data;
  data["max"] = most_tests.load();
  response->SetSuccess(data);
}

APITableEntry const kTable[] = {
    {"Test.Echo", 1, "echo", &Echo},
    {"Test.Echo", 1, "fail", &Fail},
    {"Test.Echo", 1, "throw", &Throw},
    {"Test.Echo", 1, "silent", &Silent},
    {"Test.Echo", 1, "sleep", &Sleep},
    {"Test.Echo", 2, "echo", &EchoV2},
    {"NIVO.Core.Notification.Mail", 1, "send_test", &SendTest},
    {"Test.Echo", 1, "overlap", &Overlap},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" NIVO_EXPORT APITableEntry const* GetAPITable() { return kTable; }
