#include "invoke.h"

#include <exception>
#include <string>
#include <utility>

#include "log.h"

namespace nivo::host {
namespace {

std::string RowName(Route const& route) {
  return route.api + " v" + std::to_string(route.version) + " " + route.method;
}

}  // namespace

Answer InvokeHandler(Route const& route, EntryCall call) {
  try {
    NIVO::APIRequest request(std::move(call.api), call.version,
                             std::move(call.method), std::move(call.params));
    NIVO::APIResponse response;
    route.handler(&request, &response);
    if (response.GetAnswerCount() == 0) {
      LogError("handler of " + RowName(route) + " gave no answer");
      return Refusal(500, "handler gave no answer");
    }
    if (response.IsSuccess()) return Success(response.GetData());
    return ModuleError(response.GetErrorCode(), response.GetData());
  } catch (std::exception const& error) {
    LogError("handler of " + RowName(route) +
             " failed with an exception: " + error.what());
  } catch (...) {
    LogError("handler of " + RowName(route) +
             " failed with a non-standard exception");
  }
  return Refusal(500, "handler failed");
}

void InvokeInProcess(Route const& route, NIVO::APIRequest* request,
                     NIVO::APIResponse* response) {
  try {
    route.handler(request, response);
    if (response->GetAnswerCount() > 0) return;
    LogError("handler of " + RowName(route) + " gave no answer");
  } catch (std::exception const& error) {
    LogError("handler of " + RowName(route) +
             " failed with an exception: " + error.what());
  } catch (...) {
    LogError("handler of " + RowName(route) +
             " failed with a non-standard exception");
  }
  response->SetError(500, Json::Value());
}

}  // namespace nivo::host
