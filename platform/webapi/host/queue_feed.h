// The notification queue for `nivo-webapi queue`: one line per notification,
// newest first, made safe for a terminal.
#ifndef NIVO_WEBAPI_HOST_QUEUE_FEED_H_
#define NIVO_WEBAPI_HOST_QUEUE_FEED_H_

#include <string>

#include "status.h"

namespace nivo::host {

// "<id>  <status>  <attempts>  <queued, UTC>  <next attempt or ->  <to>
// <subject>" and, indented below, the last reply when there is one.
Result<std::string> QueueText(int limit);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_QUEUE_FEED_H_
