// A test module with the optional lifecycle entries. Each entry appends
// "<LIFE_NAME> start" or "<LIFE_NAME> stop" to the file named by
// $NIVO_LIFECYCLE_LOG, so a test sees what the host called and in what order.
//   LIFE_KIND 1: Start and Stop succeed
//   LIFE_KIND 2: Start answers 7
//   LIFE_KIND 3: Start throws
// Each serves one row, Test.Life<LIFE_KIND> v1 ping (so two modules of one
// kind clash).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "nivo/export.h"
#include "nivo/webapi.h"

namespace {

#define NIVO_STR2(x) #x
#define NIVO_STR(x) NIVO_STR2(x)

void Record(char const* what) {
  char const* path = std::getenv("NIVO_LIFECYCLE_LOG");
  if (path == nullptr) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s %s\n", NIVO_STR(LIFE_NAME), what);
    std::fclose(file);
  }
}

void Ping(NIVO::APIRequest*, NIVO::APIResponse* response) {
  response->SetSuccess(Json::Value("pong"));
}

APITableEntry const kTable[] = {
    {"Test.Life" NIVO_STR(LIFE_KIND), 1, "ping", &Ping},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" NIVO_EXPORT APITableEntry const* GetAPITable() { return kTable; }

extern "C" NIVO_EXPORT int NIVOModuleStart(void) {
  Record("start");
  if (LIFE_KIND == 2) return 7;
  if (LIFE_KIND == 3) throw std::runtime_error("start throws on purpose");
  return 0;
}

extern "C" NIVO_EXPORT int NIVOModuleStop(void) {
  Record("stop");
  return 0;
}
