// NIVO::CallAPI as a module sees it: served from the host's registry while
// an InProcessCalls lives, on the calling thread, with the handler's own
// answer; nothing is served before or after.
#include "in_process_calls.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "nivo/webapi.h"
#include "registry.h"

namespace nivo::host {
namespace {

// A call without "value" gets JSON null back, from the default passed to GetParam.
void Echo(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  response->SetSuccess(request->GetParam("value", Json::Value()));
}

void Refuse(NIVO::APIRequest*, NIVO::APIResponse* response) {
  response->SetError(4600, Json::Value("why"));
}

void Throw(NIVO::APIRequest*, NIVO::APIResponse*) {
  throw std::runtime_error("broken");
}

// Returns without setting an answer; the caller must still receive one, with code 500.
void Silent(NIVO::APIRequest*, NIVO::APIResponse*) {}

// Calls itself until the framework stops it.
void Recurse(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  // A call without "depth" is the outermost one and counts as 0.
  int const depth = request->GetParam("depth", 0).asInt();
  Json::Value params;
  params["depth"] = depth + 1;
  NIVO::APIResponse inner;
  // False means that the call was not made. The innermost handler then answers with its own depth,
  // and the outer ones pass that number up unchanged.
  if (NIVO::CallAPI("T", 1, "recurse", params, &inner)) {
    response->SetSuccess(inner.GetData());
  } else {
    response->SetSuccess(depth);
  }
}

Registry MakeRegistry() {
  Registry registry;
  Status added = registry.Add({{"T", 1, "echo", Echo},
                               {"T", 1, "refuse", Refuse},
                               {"T", 1, "throw", Throw},
                               {"T", 1, "silent", Silent},
                               {"T", 1, "recurse", Recurse}});
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  EXPECT_TRUE(added.ok());
  return registry;
}

TEST(InProcessCallsTest, ServesRowsWithTheirOwnAnswers) {
  Registry registry = MakeRegistry();
  // Holds a pointer to the registry, so it is declared second and destroyed first.
  InProcessCalls calls(&registry);
  Json::Value params;
  params["value"] = "hello";

  NIVO::APIResponse echoed;
  ASSERT_TRUE(NIVO::CallAPI("T", 1, "echo", params, &echoed));
  EXPECT_TRUE(echoed.IsSuccess());
  EXPECT_EQ(echoed.GetData(), Json::Value("hello"));

  NIVO::APIResponse refused;
  ASSERT_TRUE(NIVO::CallAPI("T", 1, "refuse", params, &refused));
  EXPECT_EQ(refused.GetErrorCode(), 4600);
  EXPECT_EQ(refused.GetData(), Json::Value("why"));

  // Both rows exist, so CallAPI returns true; the handler's failure shows only in the response.
  for (char const* method : {"throw", "silent"}) {
    NIVO::APIResponse failed;
    ASSERT_TRUE(NIVO::CallAPI("T", 1, method, params, &failed)) << method;
    EXPECT_FALSE(failed.IsSuccess()) << method;
    EXPECT_EQ(failed.GetErrorCode(), 500) << method;
  }
}

TEST(InProcessCallsTest, UnknownRowsAndNestingBeyondTheLimitAreNotCalls) {
  Registry registry = MakeRegistry();
  InProcessCalls calls(&registry);
  NIVO::APIResponse response;
  EXPECT_FALSE(NIVO::CallAPI("T", 2, "echo", Json::Value(), &response));
  EXPECT_FALSE(NIVO::CallAPI("T", 1, "nothing", Json::Value(), &response));
  // Calls that were not made leave the response without an answer, so the same object can serve
  // the next call.
  EXPECT_EQ(response.GetAnswerCount(), 0);

  ASSERT_TRUE(NIVO::CallAPI("T", 1, "recurse", Json::Value(), &response));
  // The call from depth 3 to depth 4 is refused, so depth 3 answers 3, and depths 2, 1 and 0 hand
  // it up.
  EXPECT_EQ(response.GetData(), Json::Value(3));  // depths 0 to 3 ran
}

TEST(InProcessCallsTest, NothingIsServedOutsideTheHostsLifetime) {
  NIVO::APIResponse response;
  EXPECT_FALSE(NIVO::CallAPI("T", 1, "echo", Json::Value(), &response));
  {
    // At the end of this block calls goes first and the registry after it, and from then on
    // nothing is served.
    Registry registry = MakeRegistry();
    InProcessCalls calls(&registry);
    EXPECT_TRUE(NIVO::CallAPI("T", 1, "echo", Json::Value(), &response));
  }
  // A new object, since the earlier one already holds an answer.
  NIVO::APIResponse after;
  EXPECT_FALSE(NIVO::CallAPI("T", 1, "echo", Json::Value(), &after));
}

}  // namespace
}  // namespace nivo::host
