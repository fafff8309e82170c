/*
 * Copies a module's table into routes, row by row, and stops at the first bad row, so the caller
 * gets either every row or an error.
 */
#include "api_table.h"

#include <cstring>

namespace nivo::host {
namespace {

// All four fields must be zero; a row with one of them set is checked as a real row and reported.
bool IsEndRow(APITableEntry const& row) {
  return row.apiName == nullptr && row.version == 0 && row.method == nullptr &&
         row.handler == nullptr;
}

// Reads at most kMaxNameLength + 1 bytes, so an unterminated text is caught.
bool IsSaneName(char const* text) {
  if (text == nullptr) return false;
  size_t length = strnlen(text, kMaxNameLength + 1);
  if (length == 0 || length > kMaxNameLength) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Refuses space, control characters, DEL and bytes above ASCII.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

Status RowError(int row, char const* what) {
  return Status::Error("row " + std::to_string(row) + " " + what);
}

}  // namespace

Result<std::vector<Route>> CheckApiTable(APITableEntry const* table) {
  if (table == nullptr) return Status::Error("GetAPITable returned no table");
  std::vector<Route> routes;
  // The end row counts toward the limit: of 256 rows at most 255 can be routes.
  for (int i = 0; i < kMaxTableRows; ++i) {
    APITableEntry const& row = table[i];
    if (IsEndRow(row)) {
      if (routes.empty()) return Status::Error("table has no rows");
      return routes;
    }
    int number = i + 1;
    if (!IsSaneName(row.apiName))
      return RowError(number, "has no valid API name");
    if (!IsSaneName(row.method)) return RowError(number, "has no valid method");
    if (row.version <= 0) return RowError(number, "has a version below 1");
    if (row.handler == nullptr) return RowError(number, "has no handler");
    // Route holds its own copies of both names, so they do not depend on the module's text
    // afterwards.
    routes.push_back(Route{row.apiName, row.version, row.method, row.handler});
  }
  return Status::Error("table has no end row within " +
                       std::to_string(kMaxTableRows) + " rows");
}

}  // namespace nivo::host
