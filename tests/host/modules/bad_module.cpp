// Malformed test modules, one per BAD_KIND (a compile definition):
//   1 a row without handler        2 a row with version 0
//   3 no end row within the bound  4 GetAPITable returns null
//   5 no GetAPITable at all        6 a row that another module has
#include "nivo/export.h"
#include "nivo/webapi.h"

namespace {

[[maybe_unused]] void Handler(NIVO::APIRequest*, NIVO::APIResponse* response) {
  response->SetSuccess(Json::Value("bad module ran"));
}

#if BAD_KIND == 1
APITableEntry const kTable[] = {
    {"Test.Bad", 1, "ok", &Handler},
    {"Test.Bad", 1, "nohandler", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
#elif BAD_KIND == 2
APITableEntry const kTable[] = {
    {"Test.Bad", 0, "zero", &Handler},
    {nullptr, 0, nullptr, nullptr},
};
#elif BAD_KIND == 3
struct Unterminated {
  APITableEntry rows[1000];
  Unterminated() {
    for (APITableEntry& row : rows) row = {"Test.Bad", 1, "endless", &Handler};
  }
};
Unterminated const kRows;
APITableEntry const* const kTable = kRows.rows;
#elif BAD_KIND == 6
APITableEntry const kTable[] = {
    {"Test.Bad", 1, "unique", &Handler},
    {"Test.Echo", 1, "echo", &Handler},
    {nullptr, 0, nullptr, nullptr},
};
#endif

}  // namespace

#if BAD_KIND == 4
extern "C" NIVO_EXPORT APITableEntry const* GetAPITable() { return nullptr; }
#elif BAD_KIND != 5
extern "C" NIVO_EXPORT APITableEntry const* GetAPITable() { return kTable; }
#else
extern "C" NIVO_EXPORT int NotTheEntry() { return 5; }
#endif
