// The queue as the platform's commands print it (`nivo-webapi queue`,
// nivo-sendmail -bp / mailq).
#ifndef NIVO_NOTIFY_API_QUEUE_TEXT_H_
#define NIVO_NOTIFY_API_QUEUE_TEXT_H_

#include <string>

#include "result.h"

namespace nivo::notify {

// One line per item, newest first, at most `limit` (1 to 1000):
// "<id>  <status>  <attempts>  <queued at>  <next attempt or ->
// <event>/<severity>  <to or (stored recipients)>  <subject>", times in
// UTC, then indented lines for its last reply, its rule, group or target,
// hold, repeats and notification (when there are any), each refused address
// with its reply and, where it says more than the To, the addresses still owed
// it. Text from the queue is made safe for a terminal. "" when there is no
// notification (no database is made for it).
syslib::Result<std::string> QueueListText(int limit);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_API_QUEUE_TEXT_H_
