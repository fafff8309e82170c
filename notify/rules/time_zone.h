// A time zone read from its TZif file (the version 2+ 64-bit data and the
// rule after it): unix time to the local weekday and minute, and back.
// Never reads or changes the process's TZ (the host runs threads).
#ifndef NIVO_NOTIFY_RULES_TIME_ZONE_H_
#define NIVO_NOTIFY_RULES_TIME_ZONE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/tz_rule.h"

namespace nivo::notify {

// The local time of one instant.
struct LocalTime {
  int64_t day = 0;     // local days since 1970-01-01
  int weekday = 0;     // 0 Monday ... 6 Sunday
  int minute = 0;      // minutes after local midnight, 0..1439
  int second = 0;      // of the minute
  int32_t offset = 0;  // seconds east of UTC
};

class TimeZone {
 public:
  // UTC, named "UTC".
  TimeZone();

  // The zone of the TZif file `bytes`; nullopt for a file without version
  // 2+ data or with data out of bounds.
  static std::optional<TimeZone> FromTzif(std::string name,
                                          std::string_view bytes);

  std::string const& name() const { return name_; }

  int32_t OffsetAt(int64_t utc) const;
  LocalTime Local(int64_t utc) const;

  // The unix time at which local day `day` reads `minute` (the earlier one
  // when the clock goes back over it; in a gap of a forward change, the
  // first valid time after it).
  int64_t At(int64_t day, int minute) const;

  // The first unix time after `after` at which the local clock reads
  // `minute` (0..1439) at second 0, or the first valid minute after it on a
  // day the clock skips it.
  int64_t NextMinute(int64_t after, int minute) const;

 private:
  struct Type {
    int32_t offset = 0;
    bool dst = false;
  };
  std::string name_;
  std::vector<int64_t> transitions_;  // ascending unix times
  std::vector<uint8_t> type_of_;      // the type from each transition on
  std::vector<Type> types_;
  std::optional<TzRule> rule_;  // after the last transition
};

// The zone /usr/share/zoneinfo/`name`, read once per name and shared
// (thread-safe). UTC for a name that is not a zone name or whose file
// cannot be read or parsed; name() tells which one came back.
std::shared_ptr<TimeZone const> LoadTimeZone(std::string const& name);

// Whether `name` may name a zone file: letters, digits, '_', '-', '+',
// '/' between parts, no part "." or "..".
bool IsZoneName(std::string_view name);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TIME_ZONE_H_
