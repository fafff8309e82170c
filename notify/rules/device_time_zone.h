// The device's time zone, which calendars of rules are read in.
#ifndef NIVO_NOTIFY_RULES_DEVICE_TIME_ZONE_H_
#define NIVO_NOTIFY_RULES_DEVICE_TIME_ZONE_H_

#include <memory>
#include <string>

#include "rules/time_zone.h"

namespace nivo::notify {

// The IANA name in the device file "/etc/timezone" under the state root,
// else in this machine's /etc/timezone, else "UTC". A file whose first
// line is not a zone name counts as absent. Read on every call.
std::string DeviceTimeZoneName();

// The zone of DeviceTimeZoneName(); UTC (named so) when its file cannot
// be read.
std::shared_ptr<TimeZone const> DeviceTimeZone();

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_DEVICE_TIME_ZONE_H_
