// The event log as the host shows it: JSON for GET /webapi/events and text
// lines for `nivo-webapi events`. Reads through the system library, under
// the state root in NIVO_ROOT.
#ifndef NIVO_WEBAPI_HOST_EVENT_FEED_H_
#define NIVO_WEBAPI_HOST_EVENT_FEED_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "status.h"
#include "terminal_text.h"

namespace nivo::host {

inline constexpr int kDefaultEventLimit = 50;
inline constexpr int kMaxEventLimit = 500;

// [{"id","time","code","text","message"}...], newest first; `text` is the
// record's first text.
Result<Json::Value> RecentEventsJson(int limit);

// One line per record, newest first: "<UTC time>  0x<code>  <message>\n",
// the message made TerminalSafe.
Result<std::string> RecentEventsText(int limit);

// The platform's terminal text and UTC times (terminal_text.h).
using syslib::TerminalSafe;
using syslib::UtcTime;

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_EVENT_FEED_H_
