// The rule a time zone file ends with (its footer, POSIX TZ syntax such
// as "CET-1CEST,M3.5.0,M10.5.0/3"), which gives the offset after the file's
// last transition.
#ifndef NIVO_NOTIFY_RULES_TZ_RULE_H_
#define NIVO_NOTIFY_RULES_TZ_RULE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace nivo::notify {

class TzRule {
 public:
  // nullopt for text that is not such a rule (an empty footer included).
  static std::optional<TzRule> Parse(std::string_view text);

  // Seconds east of UTC at unix time `utc`.
  int32_t OffsetAt(int64_t utc) const;

  // One end of daylight time: "Jn" (day 1..365, no Feb 29), "n" (day
  // 0..365 counting Feb 29) or "Mm.w.d" (weekday d of week w of month m;
  // week 5 is the last), at `time` seconds of local time.
  struct Change {
    enum class Kind { kJulian, kZeroBased, kMonthWeekDay };
    Kind kind = Kind::kMonthWeekDay;
    int day = 0;
    int month = 0;
    int week = 0;
    int32_t time = 7200;
  };

 private:
  // Unix time of `change` in `year`, when the offset in force is `offset`.
  static int64_t ChangeAt(Change const& change, int64_t year, int32_t offset);

  int32_t std_offset_ = 0;  // seconds east of UTC
  std::optional<int32_t> dst_offset_;
  Change start_;  // daylight time starts (in standard time)
  Change end_;    // and ends (in daylight time)
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day);

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
CivilDate CivilFromDays(int64_t days);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TZ_RULE_H_
