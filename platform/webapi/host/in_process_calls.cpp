/*
 * Answers in-process API calls by looking up the route in the registry and running its handler; an
 * unknown API, version or method yields false. The registry pointer is captured, so the registry
 * must outlive this object.
 */
#include "in_process_calls.h"

#include "api_call.h"
#include "invoke.h"

namespace nivo::host {

InProcessCalls::InProcessCalls(Registry const* registry) {
  NIVO::SetAPICallDispatcher(
      [registry](NIVO::APIRequest* request, NIVO::APIResponse* response) {
        Route const* route =
            registry->Find(request->GetAPIName(), request->GetAPIVersion(),
                           request->GetAPIMethod());
        if (route == nullptr) return false;
        InvokeInProcess(*route, request, response);
        return true;
      });
}

InProcessCalls::~InProcessCalls() { NIVO::SetAPICallDispatcher({}); }

}  // namespace nivo::host
