// The event catalog built into the library from rules/event_catalog.json:
// every entry well formed, and the severity nivo-notify --event takes.
#include "rules/event_catalog.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <set>
#include <string>

#include "rules/rule_codec.h"

namespace nivo::notify {

extern char const kEventCatalogJson[];

namespace {

TEST(EventCatalogTest, EveryEntryIsWellFormed) {
  // The raw data, since the reader falls back to notice for a bad word.
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  std::string const text = kEventCatalogJson;
  ASSERT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &root, nullptr));
  ASSERT_EQ(root["events"].size(), 17u);
  std::set<std::string> names;
  for (Json::Value const& entry : root["events"]) {
    std::string const name = entry["name"].asString();
    EXPECT_EQ(NameProblem(name), "") << name;
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
    EXPECT_TRUE(ParseSeverity(entry["severity"].asString())) << name;
    std::string const description = entry["description"].asString();
    EXPECT_FALSE(description.empty()) << name;
    EXPECT_EQ(description.find('\n'), std::string::npos) << name;
    ASSERT_TRUE(entry["fields"].isArray()) << name;
    for (Json::Value const& field : entry["fields"])
      EXPECT_EQ(NameProblem(field.asString()), "") << name;
  }
  EXPECT_EQ(EventCatalog().size(), 17u);
}

TEST(EventCatalogTest, SeverityOfAnEvent) {
  struct Case {
    char const* event;
    std::optional<Severity> severity;
  };
  for (Case const& c :
       {Case{"DiskFailed", Severity::kCritical},
        Case{"BackupFailed", Severity::kError},
        Case{"VolumeFull", Severity::kWarning},
        Case{"LocalMail", Severity::kNotice}, Case{"Custom", Severity::kNotice},
        Case{"UpdateAvailable", Severity::kInfo},
        Case{"diskfailed", std::nullopt},  // names are exact
        Case{"NoSuchEvent", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(CatalogSeverity(c.event), c.severity) << c.event;
  }
}

}  // namespace
}  // namespace nivo::notify
