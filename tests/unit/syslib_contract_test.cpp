// The system library's cases (syslib_contract_cases.h) against the scripted
// fake that the module's unit tests use.
#include <gtest/gtest.h>

#include "fake_syslib.h"
#include "syslib_contract_cases.h"

namespace {

TEST(FakeSyslibContractTest, RefusesWhatTheRealLibraryRefuses) {
  syslib_contract::RunAll([] { nivo_fake::Reset(); });
}

}  // namespace
