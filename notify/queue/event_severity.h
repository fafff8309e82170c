// The severity an event has when its caller gives none.
#ifndef NIVO_NOTIFY_QUEUE_EVENT_SEVERITY_H_
#define NIVO_NOTIFY_QUEUE_EVENT_SEVERITY_H_

#include <string>

#include "rules/route.h"

namespace nivo::syslib::mailqueue {

// The event catalog's severity of `event`; notice for a name it lacks.
notify::Severity DefaultSeverity(std::string const& event);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_EVENT_SEVERITY_H_
