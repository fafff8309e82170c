/*
 * Converts UTC instants to local time and back, using the system's zone files. LoadTimeZone checks
 * the name, reads the file, has FromTzif parse it and keeps the result under a mutex for the life
 * of the process; a name that gives no usable zone yields UTC. The conversions rest on OffsetAt:
 * Local adds its offset, At looks for the instant whose offset leads to a wall time, and
 * NextMinute tries At day by day.
 */
#include "rules/time_zone.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace nivo::notify {
namespace {

constexpr char kZoneFolder[] = "/usr/share/zoneinfo/";
// A zone file is a few kB; a larger one is not a zone file.
constexpr std::size_t kMaxZoneFile = 1 << 20;

// Rounds down where C++ division rounds toward zero. For -1 and 86400 the quotient is 0, but the
// remainder is -1 and the signs differ, so the result is -1: the second before 1970 belongs to day
// -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Big-endian reads within bounds.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  // pos_ never passes the end, so the subtraction cannot wrap. A negative count converts to a huge
  // n and is refused.
  bool Skip(std::size_t n) {
    if (data_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool Read(int bytes, int64_t* out) {
    if (data_.size() - pos_ < static_cast<std::size_t>(bytes)) return false;
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value = (value << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += bytes;
    // Moves the value's top bit to bit 63 and back, so the sign carries: four bytes FF FF FF FF
    // give -1. A caller that wants an unsigned byte must mask it.
    int const shift = 64 - 8 * bytes;
    *out = static_cast<int64_t>(value << shift) >> shift;  // sign-extended
    return true;
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Header {
  int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool ReadHeader(Bytes* in, char* version, Header* h) {
  if (in->Rest().substr(0, 4) != "TZif" || in->Rest().size() < 44) return false;
  *version = in->Rest()[4];
  // Passes the magic, the version byte and the 15 bytes after it; the six counts of four bytes
  // each make up the rest of the 44.
  if (!in->Skip(20)) return false;
  return in->Read(4, &h->isut) && in->Read(4, &h->isstd) &&
         in->Read(4, &h->leap) && in->Read(4, &h->time) &&
         in->Read(4, &h->type) && in->Read(4, &h->chars);
}

}  // namespace

TimeZone::TimeZone() : name_("UTC"), types_{Type{}} {}

std::optional<TimeZone> TimeZone::FromTzif(std::string name,
                                           std::string_view bytes) {
  Bytes in(bytes);
  char version = 0;
  Header h;
  if (!ReadHeader(&in, &version, &h) || version < '2') return std::nullopt;
  // The version 1 data (32-bit times) comes first; only its size matters.
  if (!in.Skip(h.time * 5 + h.type * 6 + h.chars + h.leap * 8 + h.isstd +
               h.isut))
    return std::nullopt;
  // This header counts the 64-bit block, the one that is kept. At least one type is needed because
  // OffsetAt reads the first, and a one-byte index reaches no more than 256.
  if (!ReadHeader(&in, &version, &h) || h.type < 1 || h.type > 256)
    return std::nullopt;
  TimeZone zone;
  zone.name_ = std::move(name);
  // The default constructor puts in a UTC type; left there, it would shift each index from the
  // file by one.
  zone.types_.clear();
  for (int64_t i = 0; i < h.time; ++i) {
    int64_t t = 0;
    if (!in.Read(8, &t)) return std::nullopt;
    // Strictly rising times are what the binary search in OffsetAt relies on.
    if (!zone.transitions_.empty() && t <= zone.transitions_.back())
      return std::nullopt;
    zone.transitions_.push_back(t);
  }
  for (int64_t i = 0; i < h.time; ++i) {
    int64_t index = 0;
    if (!in.Read(1, &index)) return std::nullopt;
    // Read extends the sign, so index 200 arrives as -56 and the mask restores it. The range is
    // checked here because OffsetAt uses the index unchecked.
    if ((index & 0xff) >= h.type) return std::nullopt;
    zone.type_of_.push_back(static_cast<uint8_t>(index & 0xff));
  }
  for (int64_t i = 0; i < h.type; ++i) {
    int64_t offset = 0;
    int64_t dst = 0;
    if (!in.Read(4, &offset) || !in.Read(1, &dst) || !in.Skip(1))
      return std::nullopt;
    zone.types_.push_back(Type{static_cast<int32_t>(offset), dst != 0});
  }
  // A leap entry takes 12 bytes here and 8 in the first block, as its time is 64 bits wide.
  if (!in.Skip(h.chars + h.leap * 12 + h.isstd + h.isut)) return std::nullopt;
  // The footer: "\n<rule>\n".
  std::string_view rest = in.Rest();
  if (rest.size() >= 2 && rest[0] == '\n') {
    std::size_t const end = rest.find('\n', 1);
    if (end != std::string_view::npos)
      zone.rule_ = TzRule::Parse(rest.substr(1, end - 1));
  }
  return zone;
}

// Before the first transition the file's first type holds, and from the last one on the footer's
// rule, if there is one. Otherwise the latest transition at or before `utc` decides: with
// transitions 100 and 200, utc 150 makes upper_bound point at index 1, so entry 0 applies.
int32_t TimeZone::OffsetAt(int64_t utc) const {
  if (transitions_.empty() || utc < transitions_.front()) {
    if (transitions_.empty() && rule_) return rule_->OffsetAt(utc);
    return types_.front().offset;
  }
  if (utc >= transitions_.back() && rule_) return rule_->OffsetAt(utc);
  auto const next =
      std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  return types_[type_of_[next - transitions_.begin() - 1]].offset;
}

LocalTime TimeZone::Local(int64_t utc) const {
  LocalTime local;
  local.offset = OffsetAt(utc);
  int64_t const wall = utc + local.offset;
  // Rounding down keeps of_day within 0 to 86399 before 1970 too. With utc 0 and offset -3600,
  // wall is -3600, day is -1 and of_day is 82800, which is 23:00. The weekday then comes out as 2,
  // a Wednesday, counting from Monday as 0.
  local.day = FloorDiv(wall, 86400);
  int64_t const of_day = wall - local.day * 86400;
  local.minute = static_cast<int>(of_day / 60);
  local.second = static_cast<int>(of_day % 60);
  // 1970-01-01 was a Thursday.
  local.weekday = static_cast<int>(((local.day + 3) % 7 + 7) % 7);
  return local;
}

int64_t TimeZone::At(int64_t day, int minute) const {
  int64_t const wall = day * 86400 + int64_t{minute} * 60;
  // The offsets in force around it: zones change at most a few times a
  // year, so a day either side covers every candidate.
  int32_t const candidates[] = {OffsetAt(wall - 86400), OffsetAt(wall),
                                OffsetAt(wall + 86400)};
  std::optional<int64_t> best;
  // An offset counts only if it is in force at the instant it leads to. When clocks go back, a
  // repeated wall time has two such instants and the earlier one wins: 9000 with offsets 7200 and
  // 3600 gives 1800 and 5400, so 1800 is taken.
  for (int32_t offset : candidates) {
    int64_t const t = wall - offset;
    if (OffsetAt(t) == offset && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // Skipped by a forward change: the first instant after the change, found
  // between the wall time read in the later and in the earlier offset.
  int32_t const low_offset =
      std::min({candidates[0], candidates[1], candidates[2]});
  int32_t const high_offset =
      std::max({candidates[0], candidates[1], candidates[2]});
  int64_t lo = wall - high_offset;  // before the change
  int64_t hi = wall - low_offset;   // after it
  // At lo the local clock has not passed `wall`, at hi it has, and halving keeps that true. If the
  // offset goes from 3600 to 7200 at instant 3600, wall 9000 is skipped; the search starts from
  // 1800 and 5400 and ends with hi at 3600, the change itself.
  while (hi - lo > 1) {
    int64_t const mid = lo + (hi - lo) / 2;
    if (mid + OffsetAt(mid) > wall) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

int64_t TimeZone::NextMinute(int64_t after, int minute) const {
  LocalTime const now = Local(after);
  // Today's or tomorrow's, unless a change of offset moved one past it.
  for (int64_t day = now.day; day < now.day + 3; ++day) {
    int64_t const t = At(day, minute);
    // Strictly later, so passing an earlier result back in moves on to the next occurrence instead
    // of repeating it.
    if (t > after) return t;
  }
  return At(now.day + 3, minute);
}

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  // The "<=" lets a trailing slash be seen: for "Europe/" start becomes 7, equal to the size, and
  // the empty part is refused. Refusing empty, "." and ".." parts keeps the path built from the
  // name from climbing out of the zone folder.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view const part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                      c == '+' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::shared_ptr<TimeZone const> LoadTimeZone(std::string const& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<TimeZone const>>* zones =
      new std::map<std::string, std::shared_ptr<TimeZone const>>();
  // Held while the file is read as well, so two callers asking for the same new name do not both
  // parse it.
  std::lock_guard<std::mutex> lock(mutex);
  auto const found = zones->find(name);
  if (found != zones->end()) return found->second;
  std::shared_ptr<TimeZone const> zone;
  if (IsZoneName(name)) {
    std::ifstream in(kZoneFolder + name, std::ios::binary);
    std::string bytes;
    if (in) {
      // Asks for one byte more than the limit, so that a file over it shows as too large instead
      // of being parsed cut short.
      bytes.resize(kMaxZoneFile + 1);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (!bytes.empty() && bytes.size() <= kMaxZoneFile) {
      std::optional<TimeZone> parsed = TimeZone::FromTzif(name, bytes);
      if (parsed) zone = std::make_shared<TimeZone const>(std::move(*parsed));
    }
  }
  // A failure is kept as well: the UTC zone is stored under the name asked for, and the file is
  // not tried again in this process. The result is therefore never null.
  if (!zone) zone = std::make_shared<TimeZone const>();
  // Names are few (the device's zone, a test's); a stray one costs a
  // small entry.
  zones->emplace(name, zone);
  return zone;
}

}  // namespace nivo::notify
