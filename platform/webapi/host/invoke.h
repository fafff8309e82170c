// One handler call: the request and response live on this stack frame and
// stay valid until the handler returns. Whatever the handler lets through
// (an exception of any type, no answer at all) becomes a 500 answer and a log
// line; the process carries on. Every handler runs inside a write batch of
// the system library (nivosys_host.h): what it writes is committed when it
// returns, one replacement per changed file, also when it fails.
#ifndef NIVO_WEBAPI_HOST_INVOKE_H_
#define NIVO_WEBAPI_HOST_INVOKE_H_

#include "answer.h"
#include "api_table.h"
#include "entry_call.h"

namespace nivo::host {

Answer InvokeHandler(Route const& route, EntryCall call);

// The same for a module's in-process call (NIVO::CallAPI): the handler
// answers into `response`; a handler that throws or gives no answer leaves
// error 500 there.
void InvokeInProcess(Route const& route, NIVO::APIRequest* request,
                     NIVO::APIResponse* response);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_INVOKE_H_
