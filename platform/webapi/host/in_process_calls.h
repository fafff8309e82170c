// Serves NIVO::CallAPI from the registry for as long as the object lives.
// Create it after the registry and before loading the modules, so that it
// outlives every module (a module's threads may call until it is stopped).
#ifndef NIVO_WEBAPI_HOST_IN_PROCESS_CALLS_H_
#define NIVO_WEBAPI_HOST_IN_PROCESS_CALLS_H_

#include "registry.h"

namespace nivo::host {

class InProcessCalls {
 public:
  explicit InProcessCalls(Registry const* registry);
  ~InProcessCalls();
  InProcessCalls(InProcessCalls const&) = delete;
  InProcessCalls& operator=(InProcessCalls const&) = delete;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_IN_PROCESS_CALLS_H_
