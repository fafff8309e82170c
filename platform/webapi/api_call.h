// The host's side of NIVO::CallAPI (nivo/webapi.h): the host installs the
// function that finds a row and calls its handler. Not for modules.
#ifndef NIVO_WEBAPI_API_CALL_H_
#define NIVO_WEBAPI_API_CALL_H_

#include <functional>
#include <string>

#include "nivo/export.h"
#include "nivo/webapi.h"

namespace NIVO {

// Calls the row or answers false when none matches.
using APICallDispatcher =
    std::function<bool(APIRequest* request, APIResponse* response)>;

// Installs `dispatcher` (an empty one removes it). REQUIRES: no call is in
// flight while it is removed.
NIVO_EXPORT void SetAPICallDispatcher(APICallDispatcher dispatcher);

}  // namespace NIVO

#endif  // NIVO_WEBAPI_API_CALL_H_
