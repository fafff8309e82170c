/*
 * Runs whole request bodies through DecodeFormCall and DecodeJsonCall and checks what is refused
 * and what an accepted call holds. Two tables drive most of it: a form row gives the parameters it
 * expects, or nullptr for a refusal, while a JSON row says just whether decoding succeeds. Another
 * test sends one call in both encodings and requires equal parameters, which ties the typing rules
 * of the two decoders together. The sorting of content types into JSON, form or other is checked
 * separately.
 */
#include "entry_call.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

namespace nivo::host {
namespace {

// Reads the expected parameters with JsonCpp's own reader, so the expectation does not depend on
// the decoder being tested. The parse result is dropped, so the text passed in must be valid JSON.
Json::Value J(std::string const& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

struct FormCase {
  char const* name;
  char const* body;
  char const* params;  // JSON, or nullptr when the body must be refused
};

// A value that parses as JSON keeps its JSON type and other text becomes a string: i=25 gives the
// number 25, %22x%22 the string x, and hello+there the string "hello there" once + is read as a
// space. Depth is the exception: the long run of brackets in the last row is refused, not kept as
// a string.
FormCase const kFormCases[] = {
    {"no parameters", "api=A.B&version=1&method=get", "{}"},
    {"JSON scalars keep their type",
     "api=A&version=1&method=m&i=25&b=true&n=null&s=%22x%22",
     R"({"i":25,"b":true,"n":null,"s":"x"})"},
    {"not JSON is a string", "api=A&version=1&method=m&s=hello+there&t=%7Bx",
     R"({"s":"hello there","t":"{x"})"},
    {"empty value is an empty string",
     "api=A&version=1&method=m&s=", R"({"s":""})"},
    {"objects and arrays", "api=A&version=1&method=m&o=%7B%22a%22%3A%5B1%5D%7D",
     R"({"o":{"a":[1]}})"},
    {"percent-encoded names", "api=A&version=1&method=m&sm%74p=1",
     R"({"smtp":1})"},
    {"empty pairs are skipped", "&api=A&&version=1&method=m&", "{}"},
    {"missing version", "api=A&method=m", nullptr},
    {"version with sign", "api=A&version=%2B1&method=m", nullptr},
    {"version not a number", "api=A&version=1x&method=m", nullptr},
    {"version too long", "api=A&version=1234567890&method=m", nullptr},
    {"repeated api", "api=A&api=B&version=1&method=m", nullptr},
    {"repeated parameter", "api=A&version=1&method=m&s=1&s=2", nullptr},
    {"truncated escape", "api=A&version=1&method=m&s=%4", nullptr},
    {"bad escape", "api=A&version=1&method=m&s=%g1", nullptr},
    {"field without name", "api=A&version=1&method=m&=5", nullptr},
    {"UTF-8 text", "api=A&version=1&method=m&s=%C3%A9%E2%82%AC%F0%9F%93%A7",
     R"({"s":"\u00e9\u20ac\ud83d\udce7"})"},
    {"value not UTF-8", "api=A&version=1&method=m&s=%E9t%E9", nullptr},
    {"name not UTF-8", "api=A&version=1&method=m&s%FF=1", nullptr},
    {"overlong form", "api=A&version=1&method=m&s=%C0%AF", nullptr},
    {"surrogate", "api=A&version=1&method=m&s=%ED%A0%80", nullptr},
    {"truncated sequence", "api=A&version=1&method=m&s=%E2%82", nullptr},
    {"parameter nested too deeply",
     "api=A&version=1&method=m&a=[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[["
     "[[[[[[[[[[[[[[[[[[[[",
     nullptr},
};

TEST(DecodeFormCall, Cases) {
  for (FormCase const& c : kFormCases) {
    SCOPED_TRACE(c.name);
    Result<EntryCall> call = DecodeFormCall(c.body);
    // A refused row has no value to look at, so the loop moves on before value() is called.
    if (c.params == nullptr) {
      EXPECT_FALSE(call.ok());
      continue;
    }
    ASSERT_TRUE(call.ok()) << call.status().message();
    EXPECT_EQ(call.value().version, 1);
    // Json::Value compares the type as well as the content, so the string "25" would not pass for
    // the number 25.
    EXPECT_EQ(call.value().params, J(c.params));
  }
}

TEST(DecodeFormCall, KeepsApiAndMethodAsText) {
  // The api and method fields skip the JSON step that parameters go through: %22get%22 is
  // percent-decoded but keeps its quotes.
  Result<EntryCall> call = DecodeFormCall(
      "api=NIVO.Core.Notification.Mail.Conf&version=12&method=%22get%22");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call.value().api, "NIVO.Core.Notification.Mail.Conf");
  EXPECT_EQ(call.value().version, 12);
  EXPECT_EQ(call.value().method, "\"get\"");
}

struct JsonCase {
  char const* name;
  char const* body;
  bool ok;
};

// The root must be an object with api, version and method of the right types; params may be absent
// or null, but not an array. Comments, trailing text and repeated keys are refused too, although
// JsonCpp lets them pass by default.
JsonCase const kJsonCases[] = {
    {"full", R"({"api":"A","version":1,"method":"m","params":{"x":1}})", true},
    {"no params", R"({"api":"A","version":1,"method":"m"})", true},
    {"null params", R"({"api":"A","version":1,"method":"m","params":null})",
     true},
    {"params array", R"({"api":"A","version":1,"method":"m","params":[]})",
     false},
    {"version string", R"({"api":"A","version":"1","method":"m"})", false},
    {"version boolean", R"({"api":"A","version":true,"method":"m"})", false},
    {"version fraction", R"({"api":"A","version":1.5,"method":"m"})", false},
    {"api number", R"({"api":1,"version":1,"method":"m"})", false},
    {"no method", R"({"api":"A","version":1})", false},
    {"root array", R"([{"api":"A","version":1,"method":"m"}])", false},
    {"trailing garbage", R"({"api":"A","version":1,"method":"m"} {})", false},
    {"comment", R"({"api":"A","version":1,"method":"m"} // c)", false},
    {"duplicate key", R"({"api":"A","api":"B","version":1,"method":"m"})",
     false},
    {"single quotes", R"({'api':'A','version':1,'method':'m'})", false},
    {"empty", "", false},
    {"UTF-8 text",
     "{\"api\":\"A\",\"version\":1,\"method\":\"m\","
     "\"params\":{\"s\":\"\xC3\xA9\"}}",
     true},
    {"text not UTF-8",
     "{\"api\":\"A\",\"version\":1,\"method\":\"m\","
     "\"params\":{\"s\":\"\xE9t\xE9\"}}",
     false},
};

TEST(DecodeJsonCall, Cases) {
  for (JsonCase const& c : kJsonCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeJsonCall(c.body).ok(), c.ok);
  }
}

TEST(DecodeJsonCall, BothFormsGiveTheSameCall) {
  // The parameter s is the text "true", so the form below has to send it with quotes (%22true%22);
  // without them it would become a boolean, as b does.
  Result<EntryCall> json = DecodeJsonCall(
      R"({"api":"A","version":1,"method":"m","params":{"s":"true","b":true,"o":{"k":[1,"2"]}}})");
  Result<EntryCall> form = DecodeFormCall(
      "api=A&version=1&method=m&s=%22true%22&b=true&o=%7B%22k%22%3A%5B1%2C%222%"
      "22%5D%7D");
  ASSERT_TRUE(json.ok());
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(json.value().params, form.value().params);
  // The equality above would also hold if both decoders had turned s into a boolean.
  EXPECT_TRUE(json.value().params["s"].isString());
}

TEST(BodyTypeOf, IgnoresParametersAndCase) {
  EXPECT_EQ(BodyTypeOf("application/json"), BodyType::kJson);
  EXPECT_EQ(BodyTypeOf("Application/JSON; charset=utf-8"), BodyType::kJson);
  EXPECT_EQ(BodyTypeOf("application/x-www-form-urlencoded;charset=UTF-8"),
            BodyType::kForm);
  EXPECT_EQ(BodyTypeOf("multipart/form-data; boundary=x"), BodyType::kOther);
  EXPECT_EQ(BodyTypeOf(""), BodyType::kOther);
  // The whole type has to match, not just its beginning.
  EXPECT_EQ(BodyTypeOf("application/jsonx"), BodyType::kOther);
}

}  // namespace
}  // namespace nivo::host
