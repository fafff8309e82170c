// The batch nivo-notify and nivo-sendmail hand to nivo-enqueue: the events
// of one queueing call as bytes (the format: notify/queue/drop_batch.h).
#ifndef NIVO_SYSLIB_TOOLS_DROP_ENCODE_H_
#define NIVO_SYSLIB_TOOLS_DROP_ENCODE_H_

#include <string>

#include "nivo/notify.h"

namespace nivo::tools {

// The `count` events as one batch; an original equal to the first event's
// is written once.
std::string EncodeDropBatch(NIVO_EVENT const* events, int count, bool copies);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_DROP_ENCODE_H_
