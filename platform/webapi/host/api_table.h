// Checking a module's API table before the host trusts it.
//
// A table is accepted only when, within kMaxTableRows rows, it reaches its
// all-zero end row and every row before it has a name and a method (non-empty
// printable text of at most kMaxNameLength bytes), a version above 0 and a
// handler. The failure message names the row (1-based) and what is wrong.
#ifndef NIVO_WEBAPI_HOST_API_TABLE_H_
#define NIVO_WEBAPI_HOST_API_TABLE_H_

#include <string>
#include <vector>

#include "nivo/webapi.h"
#include "status.h"

namespace nivo::host {

inline constexpr int kMaxTableRows = 256;
inline constexpr size_t kMaxNameLength = 128;

using Handler = void (*)(NIVO::APIRequest*, NIVO::APIResponse*);

struct Route {
  std::string api;
  int version = 0;
  std::string method;
  Handler handler = nullptr;
};

Result<std::vector<Route>> CheckApiTable(APITableEntry const* table);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_API_TABLE_H_
