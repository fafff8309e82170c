// The TZif reader: offsets and local times at known instants, the rule
// after a file's last transition, local minutes across clock changes, and
// the fallback to UTC. A sweep compares it with the C library's own
// reading of the same files.
#include "rules/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "rules/device_time_zone.h"
#include "temp_root.h"

namespace nivo::notify {
namespace {

// Unix times of a few instants (UTC).
constexpr int64_t kBerlinSpring2026 = 1774746000;  // 03-29 01:00: +1 -> +2
constexpr int64_t kBerlinAutumn2026 = 1792890000;  // 10-25 01:00: +2 -> +1
constexpr int64_t kChristmasNight = 1798241400;    // 2026-12-25 23:30

TEST(TimeZoneTest, KnownInstants) {
  struct Case {
    char const* zone;
    int64_t utc;
    int32_t offset;
    int weekday;
    int minute;
  } const cases[] = {
      {"Europe/Berlin", kBerlinSpring2026 - 1, 3600, 6, 1 * 60 + 59},
      {"Europe/Berlin", kBerlinSpring2026, 7200, 6, 3 * 60},
      {"Europe/Berlin", kBerlinAutumn2026 - 1, 7200, 6, 2 * 60 + 59},
      {"Europe/Berlin", kBerlinAutumn2026, 3600, 6, 2 * 60},
      // Saturday 00:30 in Berlin, still Friday in New York.
      {"Europe/Berlin", kChristmasNight, 3600, 5, 30},
      {"America/New_York", kChristmasNight, -5 * 3600, 4, 18 * 60 + 30},
      {"Asia/Kolkata", kChristmasNight, 19800, 5, 5 * 60},
      // Past the files' transitions (2037): the trailing rule decides,
      // north and south of the equator.
      {"Europe/Berlin", 2224756800, 7200, 6, 14 * 60},  // 2040-07-01
      {"Europe/Berlin", 2208988800, 3600, 6, 60},       // 2040-01-01
      {"Australia/Sydney", 2224756800, 10 * 3600, 6, 22 * 60},
      {"Australia/Sydney", 2208988800, 11 * 3600, 6, 11 * 60},
      {"UTC", 0, 0, 3, 0},
      {"Etc/UTC", -1, 0, 2, 23 * 60 + 59},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.utc));
    auto zone = LoadTimeZone(c.zone);
    EXPECT_EQ(zone->name(), c.zone);
    LocalTime const local = zone->Local(c.utc);
    EXPECT_EQ(local.offset, c.offset);
    EXPECT_EQ(local.weekday, c.weekday);
    EXPECT_EQ(local.minute, c.minute);
  }
}

TEST(TimeZoneTest, LocalMinutesAcrossClockChanges) {
  auto berlin = LoadTimeZone("Europe/Berlin");
  int64_t const spring_day = berlin->Local(kBerlinSpring2026).day;
  int64_t const autumn_day = berlin->Local(kBerlinAutumn2026).day;
  struct Case {
    char const* name;
    int64_t day;
    int minute;
    int64_t utc;
  } const cases[] = {
      {"before the gap", spring_day, 60 + 30, kBerlinSpring2026 - 1800},
      {"in the gap: the first valid minute after", spring_day, 2 * 60 + 30,
       kBerlinSpring2026},
      {"after the gap", spring_day, 3 * 60 + 30, kBerlinSpring2026 + 1800},
      {"twice in autumn: the earlier", autumn_day, 2 * 60 + 30,
       kBerlinAutumn2026 - 1800},
      {"midnight", autumn_day, 0, kBerlinAutumn2026 - 3 * 3600},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(berlin->At(c.day, c.minute), c.utc);
  }
  // The next 02:30 after the night before the gap is the gap's end; the one
  // after that is the next day's.
  int64_t const evening = kBerlinSpring2026 - 6 * 3600;
  EXPECT_EQ(berlin->NextMinute(evening, 150), kBerlinSpring2026);
  EXPECT_EQ(berlin->NextMinute(kBerlinSpring2026, 150),
            kBerlinSpring2026 + 23 * 3600 + 1800);
  // Strictly after: at 03:00 itself, the next 03:00 is a day later.
  EXPECT_EQ(berlin->NextMinute(kBerlinSpring2026, 180),
            kBerlinSpring2026 + 86400);
}

TEST(TimeZoneTest, UnusableNamesAndFilesFallBackToUtc) {
  for (char const* name :
       {"", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin",
        "No/Such_Zone", "Europe/Ber lin", "zone.tab"}) {
    SCOPED_TRACE(name);
    auto zone = LoadTimeZone(name);
    EXPECT_EQ(zone->name(), "UTC");
    EXPECT_EQ(zone->OffsetAt(kChristmasNight), 0);
  }
  // Version 1 data only, and a file cut short, are refused.
  std::string v1 = "TZif";
  v1.append(40, '\0');
  EXPECT_FALSE(TimeZone::FromTzif("x", v1));
  EXPECT_FALSE(TimeZone::FromTzif("x", "TZif2"));
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  std::string const whole(std::istreambuf_iterator<char>(in), {});
  ASSERT_TRUE(TimeZone::FromTzif("x", whole));
  // Cut inside the 64-bit data (which starts past the first half).
  for (std::size_t size : {whole.size() / 2, whole.size() * 3 / 4}) {
    EXPECT_FALSE(TimeZone::FromTzif("x", whole.substr(0, size))) << size;
  }
}

// The C library reads the same files: every 6 hours over 1960..2060 the
// offset must agree. TZ is set in this test binary only; the service never
// touches it.
TEST(TimeZoneTest, AgreesWithTheCLibrary) {
  for (char const* name :
       {"Europe/Berlin", "America/New_York", "Australia/Sydney",
        "America/Sao_Paulo", "Asia/Tehran", "Pacific/Chatham",
        "Africa/Casablanca", "Europe/Dublin"}) {
    SCOPED_TRACE(name);
    setenv("TZ", name, 1);
    tzset();
    auto zone = LoadTimeZone(name);
    ASSERT_EQ(zone->name(), name);
    int mismatches = 0;
    for (int64_t t = -315619200; t < 2871763200 && mismatches < 3;
         t += 6 * 3600 + 17) {
      time_t const when = static_cast<time_t>(t);
      struct tm local {};
      localtime_r(&when, &local);
      if (local.tm_gmtoff != zone->OffsetAt(t)) {
        ADD_FAILURE() << "at " << t << ": C library " << local.tm_gmtoff
                      << ", ours " << zone->OffsetAt(t);
        ++mismatches;
      }
    }
  }
  unsetenv("TZ");
  tzset();
}

using DeviceTimeZoneTest = syslib::testing::TempRootTest;

TEST_F(DeviceTimeZoneTest, TheDeviceFileElseTheMachinesElseUtc) {
  std::string const machine = DeviceTimeZoneName();  // no device file yet
  EXPECT_TRUE(IsZoneName(machine)) << machine;
  WriteAll(HostPath("etc/timezone"), "Europe/Berlin\n");
  EXPECT_EQ(DeviceTimeZoneName(), "Europe/Berlin");
  EXPECT_EQ(DeviceTimeZone()->name(), "Europe/Berlin");
  WriteAll(HostPath("etc/timezone"), "../secret\n");
  EXPECT_EQ(DeviceTimeZoneName(), machine);
  WriteAll(HostPath("etc/timezone"), "Mars/Olympus_Mons\n");
  EXPECT_EQ(DeviceTimeZone()->name(), "UTC");
}

TEST_F(DeviceTimeZoneTest, OnlyTheFirstLineOfTheDeviceFileNamesTheZone) {
  std::string const machine = DeviceTimeZoneName();  // no device file yet
  struct Case {
    char const* name;
    std::string bytes;
    std::string zone;  // "": the machine's
  } const cases[] = {
      {"line break", "Asia/Tokyo\n", "Asia/Tokyo"},
      {"no line break", "Asia/Tokyo", "Asia/Tokyo"},
      {"CR LF and blanks", "Asia/Tokyo \t\r\n", "Asia/Tokyo"},
      {"second line ignored", "Asia/Tokyo\nEurope/Paris\n", "Asia/Tokyo"},
      {"first line empty", "\nEurope/Paris\n", ""},
      {"empty file", "", ""},
      {"255 bytes", "A/" + std::string(253, 'b') + "\n",
       "A/" + std::string(253, 'b')},
      {"256 bytes", "A/" + std::string(254, 'b') + "\n", ""},
      {"longer than a read", std::string(600, 'c') + "\nAsia/Tokyo\n", ""},
  };
  for (Case const& c : cases) {
    WriteAll(HostPath("etc/timezone"), c.bytes);
    EXPECT_EQ(DeviceTimeZoneName(), c.zone.empty() ? machine : c.zone)
        << c.name;
  }
}

}  // namespace
}  // namespace nivo::notify
