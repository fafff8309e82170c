#include "invoke.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "log.h"
#include "nivo/error.h"
#include "nivosys_host.h"

namespace nivo::host {
namespace {

std::string RowName(Route const& route) {
  return route.api + " v" + std::to_string(route.version) + " " + route.method;
}

// The handler's writes, committed when it returns or throws (a failing
// call keeps what it wrote). A commit that fails turns the answer into a
// 500: the call's settings did not all reach the disk.
class CallWrites {
 public:
  CallWrites() { NIVOWriteBatchBegin(); }
  ~CallWrites() { Commit(); }
  bool Commit() {
    if (done_) return ok_;
    done_ = true;
    ok_ = NIVOWriteBatchCommit() == 0;
    return ok_;
  }

 private:
  bool done_ = false;
  bool ok_ = true;
};

Answer Handle(Route const& route, EntryCall call);

}  // namespace

Answer InvokeHandler(Route const& route, EntryCall call) {
  CallWrites writes;
  Answer answer = Handle(route, std::move(call));
  if (!writes.Commit()) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "[0x%04X %s:%d]", NLIBCErrGet(),
                  NLIBCErrorGetFile(), NLIBCErrorGetLine());
    LogError("the settings written by " + RowName(route) +
             " could not be stored " + buffer);
    return Refusal(500, "the settings could not be stored");
  }
  return answer;
}

namespace {

Answer Handle(Route const& route, EntryCall call) {
  try {
    NIVO::APIRequest request(std::move(call.api), call.version,
                             std::move(call.method), std::move(call.params));
    NIVO::APIResponse response;
    route.handler(&request, &response);
    if (response.GetAnswerCount() == 0) {
      LogError("handler of " + RowName(route) + " gave no answer");
      return Refusal(500, "handler gave no answer");
    }
    // The response is this frame's own and ends here: its data is moved
    // into the answer, not copied.
    if (response.IsSuccess() && !response.GetDataJson().empty())
      return SuccessJson(
          std::move(const_cast<std::string&>(response.GetDataJson())));
    Json::Value& data = const_cast<Json::Value&>(response.GetData());
    if (response.IsSuccess()) return Success(std::move(data));
    return ModuleError(response.GetErrorCode(), std::move(data));
  } catch (std::exception const& error) {
    LogError("handler of " + RowName(route) +
             " failed with an exception: " + error.what());
  } catch (...) {
    LogError("handler of " + RowName(route) +
             " failed with a non-standard exception");
  }
  return Refusal(500, "handler failed");
}

}  // namespace

void InvokeInProcess(Route const& route, NIVO::APIRequest* request,
                     NIVO::APIResponse* response) {
  // Joins the caller's batch when there is one (a handler calling another
  // row); a module's own thread gets a batch of its own.
  CallWrites writes;
  try {
    route.handler(request, response);
    if (response->GetAnswerCount() == 0) {
      LogError("handler of " + RowName(route) + " gave no answer");
      response->SetError(500, Json::Value());
    }
  } catch (std::exception const& error) {
    LogError("handler of " + RowName(route) +
             " failed with an exception: " + error.what());
    response->SetError(500, Json::Value());
  } catch (...) {
    LogError("handler of " + RowName(route) +
             " failed with a non-standard exception");
    response->SetError(500, Json::Value());
  }
  if (!writes.Commit()) {
    LogError("the settings written by " + RowName(route) +
             " could not be stored");
    response->SetError(500, Json::Value());
  }
}

}  // namespace nivo::host
