// The queue as mailq (nivo-sendmail -bp) prints it: the lines of
// `nivo-webapi queue`, newest first.
#ifndef NIVO_SYSLIB_TOOLS_QUEUE_LINES_H_
#define NIVO_SYSLIB_TOOLS_QUEUE_LINES_H_

#include <optional>
#include <string>

namespace nivo::tools {

// One line per notification: "<id>  <status>  <attempts>  <queued at>
// <next attempt or ->  <to or (stored recipients)>  <subject>", times in
// UTC, followed by indented lines for its last reply, its refused
// addresses and, when it says more than the To, the addresses still owed.
// Text from the queue is made safe for a terminal. "Mail queue is empty"
// when there is no row. At most the newest 1000 rows. Requires the state
// root to be set (UseRoot); nullopt with `why` when the queue cannot be
// read.
std::optional<std::string> QueueLines(std::string* why);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_QUEUE_LINES_H_
