/*
 * Checks the two steps by which a module's rows become callable. CheckApiTable reads a raw array
 * up to its all-zero end row and yields routes or a message naming the faulty row. Registry then
 * takes a list of routes as a whole or not at all, and it is the step that finds duplicates.
 */
#include "api_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry.h"

namespace nivo::host {
namespace {

void Handler(NIVO::APIRequest*, NIVO::APIResponse* response) {
  response->SetSuccess(Json::Value());
}

// The pointer handed to CheckApiTable carries no length, so this row is what stops the reading.
constexpr APITableEntry kEnd = {nullptr, 0, nullptr, nullptr};

struct TableCase {
  char const* name;
  std::vector<APITableEntry> rows;  // the end row is not added
  char const* error;                // nullptr: accepted
};

// One character over the limit. The table rows keep only its c_str() pointer, so it must outlive
// them.
std::string const kLongName(kMaxNameLength + 1, 'a');

// Row numbers in the messages count from 1. The half-zero row has no name and version 0 but does
// have a handler, so it counts as a faulty row 2 and not as the end of the table.
std::vector<TableCase> Cases() {
  return {
      {"two rows",
       {{"A", 1, "get", &Handler}, {"A", 1, "set", &Handler}, kEnd},
       nullptr},
      {"only the end row", {kEnd}, "table has no rows"},
      {"row without name",
       {{"A", 1, "get", &Handler}, {nullptr, 1, "x", &Handler}, kEnd},
       "row 2 has no valid API name"},
      {"empty name",
       {{"", 1, "get", &Handler}, kEnd},
       "row 1 has no valid API name"},
      {"name with space",
       {{"A B", 1, "get", &Handler}, kEnd},
       "row 1 has no valid API name"},
      {"name too long",
       {{kLongName.c_str(), 1, "get", &Handler}, kEnd},
       "row 1 has no valid API name"},
      {"row without method",
       {{"A", 1, nullptr, &Handler}, kEnd},
       "row 1 has no valid method"},
      {"version zero",
       {{"A", 0, "get", &Handler}, kEnd},
       "row 1 has a version below 1"},
      {"negative version",
       {{"A", -3, "get", &Handler}, kEnd},
       "row 1 has a version below 1"},
      {"row without handler",
       {{"A", 1, "get", nullptr}, kEnd},
       "row 1 has no handler"},
      {"half-zero row",
       {{"A", 1, "get", &Handler}, {nullptr, 0, nullptr, &Handler}, kEnd},
       "row 2 has no valid API name"},
  };
}

TEST(CheckApiTable, Cases) {
  for (TableCase const& c : Cases()) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Route>> routes = CheckApiTable(c.rows.data());
    if (c.error == nullptr) {
      ASSERT_TRUE(routes.ok()) << routes.status().message();
      // The only accepted case has two rows, so the checks on the second route hold for it alone;
      // another accepted case would need its own expectations.
      ASSERT_EQ(routes.value().size(), 2u);
      EXPECT_EQ(routes.value()[1].method, "set");
      EXPECT_EQ(routes.value()[1].handler, &Handler);
    } else {
      ASSERT_FALSE(routes.ok());
      EXPECT_EQ(routes.status().message(), c.error);
    }
  }
}

TEST(CheckApiTable, NullTableAndMissingEndRow) {
  EXPECT_FALSE(CheckApiTable(nullptr).ok());
  // One row past the bound: the end row exists but too late.
  std::vector<APITableEntry> rows(kMaxTableRows, {"A", 1, "m", &Handler});
  // The end row now sits at index kMaxTableRows, behind kMaxTableRows ordinary rows.
  rows.push_back(kEnd);
  Result<std::vector<Route>> routes = CheckApiTable(rows.data());
  ASSERT_FALSE(routes.ok());
  EXPECT_NE(routes.status().message().find("no end row"), std::string::npos);
  // Moves the end to the last index within the bound, which leaves kMaxTableRows - 1 identical
  // rows before it.
  rows[kMaxTableRows - 1] = kEnd;
  EXPECT_TRUE(CheckApiTable(rows.data()).ok());  // duplicates: the registry's
}

TEST(Registry, RefusesAClashingModuleAsAWhole) {
  Registry registry;
  ASSERT_TRUE(
      registry.Add({{"A", 1, "get", &Handler}, {"A", 2, "get", &Handler}})
          .ok());
  // The good row comes first, so a registry that added rows as it went would already hold B when
  // it met the clash.
  Status clash =
      registry.Add({{"B", 1, "get", &Handler}, {"A", 1, "get", &Handler}});
  EXPECT_EQ(clash.message(), "duplicate row A v1 get");
  EXPECT_EQ(registry.Find("B", 1, "get"), nullptr);
  EXPECT_FALSE(
      registry.Add({{"C", 1, "x", &Handler}, {"C", 1, "x", &Handler}}).ok());
  EXPECT_NE(registry.Find("A", 2, "get"), nullptr);
  EXPECT_EQ(registry.Find("A", 3, "get"), nullptr);
  EXPECT_EQ(registry.Find("a", 1, "get"), nullptr);
  // Just the two rows of the first Add; neither refused list left anything behind.
  EXPECT_EQ(registry.List().size(), 2u);
}

}  // namespace
}  // namespace nivo::host
