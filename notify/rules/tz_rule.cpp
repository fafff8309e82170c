/*
 * Turns the POSIX TZ text into a start and an end of daylight time, then answers offset queries
 * with plain calendar arithmetic, without the C library's time zone state. Parse walks the text
 * once with a Cursor and fills a TzRule. OffsetAt places the rule's changes in the years around an
 * instant through ChangeAt, and the latest change already passed decides the offset. The day and
 * date conversions at the bottom are exact inverses and carry both steps.
 */
#include "rules/tz_rule.h"

#include <cctype>

namespace nivo::notify {
namespace {

// Rounds toward minus infinity where C++ division truncates toward zero, so times before 1970 land
// on the right day: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1..12, since it indexes the table unchecked; ReadChange enforces that for parsed
// rules.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads a text cursor; every Read* returns false without moving on
// input it does not accept.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Stops after `max_digits` and leaves further digits for the next read, which also keeps `value`
  // far from overflow. With no digit it still writes 0 to `out`, but returns false.
  bool ReadNumber(int max_digits, int* out) {
    int digits = 0;
    int value = 0;
    while (pos_ < text_.size() && digits < max_digits &&
           std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    *out = value;
    return digits > 0;
  }
  // A zone abbreviation: three or more letters, or <...> quoted.
  bool ReadName() {
    if (Take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') ++pos_;
      return Take('>');
    }
    std::size_t const start = pos_;
    while (pos_ < text_.size() &&
           std::isalpha(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
    return pos_ - start >= 3;
  }
  // [+-]h[h[h]][:mm[:ss]] as seconds.
  bool ReadTime(int32_t* seconds) {
    // The sign covers the whole time, not just the hours: "-3:30" gives -(10800 + 1800) = -12600.
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int hours = 0;
    int minutes = 0;
    int secs = 0;
    if (!ReadNumber(3, &hours)) return false;
    if (Take(':')) {
      if (!ReadNumber(2, &minutes)) return false;
      if (Take(':') && !ReadNumber(2, &secs)) return false;
    }
    *seconds = sign * (hours * 3600 + minutes * 60 + secs);
    return true;
  }
  bool ReadChange(TzRule::Change* change) {
    int a = 0;
    if (Take('M')) {
      int w = 0;
      int d = 0;
      if (!ReadNumber(2, &a) || !Take('.') || !ReadNumber(1, &w) ||
          !Take('.') || !ReadNumber(1, &d))
        return false;
      if (a < 1 || a > 12 || w < 1 || w > 5 || d > 6) return false;
      change->kind = TzRule::Change::Kind::kMonthWeekDay;
      change->month = a;
      change->week = w;
      change->day = d;
    } else if (Take('J')) {
      if (!ReadNumber(3, &a) || a < 1 || a > 365) return false;
      change->kind = TzRule::Change::Kind::kJulian;
      change->day = a;
    } else {
      if (!ReadNumber(3, &a) || a > 365) return false;
      change->kind = TzRule::Change::Kind::kZeroBased;
      change->day = a;
    }
    // Without a "/time" part the change happens at 02:00 local time.
    change->time = 7200;
    if (Take('/') && !ReadTime(&change->time)) return false;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Counts years from March 1, so that a leap day is the last day of its year and month lengths
// follow the 153/5 pattern. 400-year eras of 146097 days keep `yoe` in 0..399 for negative years
// too. For 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t const era = FloorDiv(year, 400);
  int64_t const yoe = year - era * 400;
  int64_t const doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  int64_t const era = FloorDiv(days, 146097);
  int64_t const doe = days - era * 146097;
  // Takes the leap days out of `doe` before dividing by 365, so the last day of a leap year does
  // not spill into the next year.
  int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t const mp = (5 * doy + 2) / 153;
  int const day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int const month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year added back.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::optional<TzRule> TzRule::Parse(std::string_view text) {
  Cursor in(text);
  TzRule rule;
  int32_t west = 0;
  if (!in.ReadName() || !in.ReadTime(&west)) return std::nullopt;
  // POSIX counts offsets positive to the west, hence the sign flip: "CET-1" reads as -3600 and is
  // stored as 3600 east.
  rule.std_offset_ = -west;
  // A name and offset alone mean no daylight time; `dst_offset_` stays empty and OffsetAt returns
  // the standard offset for any time.
  if (in.AtEnd()) return rule;
  if (!in.ReadName()) return std::nullopt;
  // Daylight time is one hour ahead of standard unless the text gives its own offset next.
  rule.dst_offset_ = rule.std_offset_ + 3600;
  if (!in.AtEnd() && !in.Take(',')) {
    if (!in.ReadTime(&west)) return std::nullopt;
    rule.dst_offset_ = -west;
    if (!in.Take(',')) return std::nullopt;
  } else if (in.AtEnd()) {
    // No rule given: the one POSIX names as the default.
    rule.start_ = {Change::Kind::kMonthWeekDay, 0, 3, 2, 7200};
    // The fields run kind, day, month, week, time: the second Sunday of March to the first Sunday
    // of November, both at 02:00.
    rule.end_ = {Change::Kind::kMonthWeekDay, 0, 11, 1, 7200};
    return rule;
  }
  if (!in.ReadChange(&rule.start_) || !in.Take(',') ||
      !in.ReadChange(&rule.end_) || !in.AtEnd())
    return std::nullopt;
  return rule;
}

int64_t TzRule::ChangeAt(Change const& change, int64_t year, int32_t offset) {
  int64_t day = 0;  // days since the epoch
  switch (change.kind) {
    case Change::Kind::kJulian: {
      int n = change.day;
      // J60 is March 1 in every year, but in a leap year that is the 61st day.
      if (IsLeap(year) && n >= 60) ++n;  // Feb 29 is never counted
      day = DaysFromCivil(year, 1, 1) + n - 1;
      break;
    }
    case Change::Kind::kZeroBased:
      day = DaysFromCivil(year, 1, 1) + change.day;
      break;
    case Change::Kind::kMonthWeekDay: {
      int64_t const first = DaysFromCivil(year, change.month, 1);
      // 1970-01-01 was a Thursday (4, counting Sunday as 0).
      int const first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);
      int mday =
          1 + (change.day - first_weekday + 7) % 7 + 7 * (change.week - 1);
      // Week 5 may overshoot the month and steps back to the last such weekday. M10.5.0 in 2024:
      // October 1 is a Tuesday (2), so mday = 1 + 5 + 28 = 34, then 27.
      int const last = DaysInMonth(year, change.month);
      while (mday > last) mday -= 7;
      day = first + mday - 1;
      break;
    }
  }
  // Local time minus the offset in force just before the change gives unix time.
  return day * 86400 + change.time - offset;
}

int32_t TzRule::OffsetAt(int64_t utc) const {
  if (!dst_offset_) return std_offset_;
  int64_t const year = CivilFromDays(FloorDiv(utc + std_offset_, 86400)).year;
  // Around a year's end the change of the year before or after may be the
  // one in force: look at three years.
  int32_t offset = std_offset_;
  int64_t latest = INT64_MIN;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    int64_t const start = ChangeAt(start_, y, std_offset_);
    int64_t const end = ChangeAt(end_, y, *dst_offset_);
    // The latest change not after `utc` wins, whatever its order within the year. In a southern
    // zone in January that is last year's start, so daylight time holds.
    if (start <= utc && start > latest) {
      latest = start;
      offset = *dst_offset_;
    }
    if (end <= utc && end > latest) {
      latest = end;
      offset = std_offset_;
    }
  }
  return offset;
}

}  // namespace nivo::notify
