// The short way of reading a call without parameters must give exactly the
// call that the JSON reader gives, and leave every other body to it.
#include "plain_call.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>
#include <string_view>

namespace nivo::host {
namespace {

// Each body is read twice, once by the short way and once by JsonCpp, whose result serves as the
// expected value. Member order and white space must not matter.
TEST(DecodePlainJsonCall, GivesWhatTheJsonReaderGives) {
  struct Case {
    char const* name;
    char const* body;
  } const cases[] = {
      {"compact", R"({"api":"A.B","version":1,"method":"get"})"},
      {"other order", R"({"method":"get","version":12,"api":"A"})"},
      {"white space",
       " {\n\t\"api\" : \"A\" ,\r\n\"version\":0 ,\"method\":\"m\" }\n"},
      {"empty strings", R"({"api":"","version":1,"method":""})"},
      {"largest", R"({"api":"A","version":999999999,"method":"m"})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EntryCall> plain = DecodePlainJsonCall(c.body);
    ASSERT_TRUE(plain.has_value());
    Json::Value read;
    ASSERT_TRUE(Json::Reader().parse(c.body, read));
    EXPECT_EQ(plain->api, read["api"].asString());
    EXPECT_EQ(plain->version, read["version"].asInt());
    EXPECT_EQ(plain->method, read["method"].asString());
    // A call without parameters carries an empty object, not null; JsonCpp treats the two as
    // different values.
    EXPECT_EQ(plain->params, Json::Value(Json::objectValue));
  }
}

TEST(DecodePlainJsonCall, LeavesEveryOtherBodyToTheJsonReader) {
  using namespace std::literals;
  struct Case {
    char const* name;
    // A string_view keeps its length, which the row with a NUL needs: as a char pointer that body
    // would end at the NUL and look like a plain, complete call.
    std::string_view body;
  } const cases[] = {
      {"params", R"({"api":"A","version":1,"method":"m","params":{}})"},
      {"another member", R"({"api":"A","version":1,"method":"m","x":1})"},
      {"escape", R"({"api":"A\u0042","version":1,"method":"m"})"},
      {"escaped quote", R"({"api":"A\"","version":1,"method":"m"})"},
      {"not ASCII", "{\"api\":\"\xC3\xA9\",\"version\":1,\"method\":\"m\"}"},
      {"control character",
       "{\"api\":\"A\x01\",\"version\":1,\"method\":\"m\"}"},
      {"repeated api", R"({"api":"A","api":"B","version":1,"method":"m"})"},
      {"repeated version",
       R"({"api":"A","version":1,"version":2,"method":"m"})"},
      {"fraction", R"({"api":"A","version":1.0,"method":"m"})"},
      {"exponent", R"({"api":"A","version":1e0,"method":"m"})"},
      {"negative", R"({"api":"A","version":-1,"method":"m"})"},
      {"leading zero", R"({"api":"A","version":01,"method":"m"})"},
      {"too large for an int",
       R"({"api":"A","version":4294967297,"method":"m"})"},
      {"version string", R"({"api":"A","version":"1","method":"m"})"},
      {"no method", R"({"api":"A","version":1})"},
      {"trailing comma", R"({"api":"A","version":1,"method":"m",})"},
      {"trailing garbage", R"({"api":"A","version":1,"method":"m"} {})"},
      {"NUL behind", "{\"api\":\"A\",\"version\":1,\"method\":\"m\"}\0x"sv},
      {"unclosed", R"({"api":"A","version":1,"method":"m")"},
      {"unclosed string", R"({"api":"A)"},
      {"empty", ""},
  };
  // The large version is 2^32 + 1, which would become 1 if it were cut to 32 bits. Repeated
  // members are left alone so that the JSON reader alone settles which one counts.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodePlainJsonCall(c.body).has_value());
  }
}

}  // namespace
}  // namespace nivo::host
