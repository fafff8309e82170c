/*
 * Runs API calls made inside the process through the one dispatcher installed here, which both
 * functions reach under the same mutex, while a per-thread count bounds their nesting.
 */
#include "api_call.h"

#include <mutex>
#include <utility>

namespace NIVO {
namespace {

// A module calling itself through a chain of rows is a fault, not a use.
constexpr int kMaxDepth = 4;

std::mutex& DispatcherLock() {
  static std::mutex lock;
  return lock;
}

APICallDispatcher& Dispatcher() {
  static APICallDispatcher dispatcher;
  return dispatcher;
}

// Counts this thread's nested calls: at 0 to 3 a call may go on, at 4 it is refused.
thread_local int depth = 0;

}  // namespace

void SetAPICallDispatcher(APICallDispatcher dispatcher) {
  std::lock_guard<std::mutex> hold(DispatcherLock());
  Dispatcher() = std::move(dispatcher);
}

bool CallAPI(std::string const& api, int version, std::string const& method,
             Json::Value const& params, APIResponse* response) {
  if (response == nullptr || depth >= kMaxDepth) return false;
  // The copy runs outside the lock, so a handler may use CallAPI again without deadlock.
  APICallDispatcher dispatcher;
  {
    std::lock_guard<std::mutex> hold(DispatcherLock());
    dispatcher = Dispatcher();
  }
  if (!dispatcher) return false;
  APIRequest request(api, version, method, params);
  ++depth;
  bool const called = dispatcher(&request, response);
  --depth;
  return called;
}

}  // namespace NIVO
