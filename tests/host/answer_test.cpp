#include "answer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "json_codec.h"
#include "nivo/webapi.h"

namespace nivo::host {
namespace {

// The answer encoder must write exactly what the JSON writer writes.
TEST(EncodeAnswer, WritesWhatTheJsonWriterWrites) {
  Json::Value nested(Json::objectValue);
  nested["list"].append(Json::Value());
  nested["list"].append(true);
  nested["list"].append(Json::Value(Json::arrayValue));
  nested["list"].append(Json::Value(Json::objectValue));
  nested["zz"] = "last";
  nested["AA"] = "first";
  nested["a"] = "after A";
  std::string with_nul("a\0b", 3);
  Json::Value const values[] = {
      Json::Value(),
      Json::Value(false),
      Json::Value(0),
      Json::Value(-7),
      Json::Value(INT_MIN),
      Json::Value(Json::Int64{INT64_MIN}),
      Json::Value(Json::UInt64{UINT64_MAX}),
      Json::Value(""),
      Json::Value("plain ascii / slash ~ and DEL \x7f"),
      Json::Value("quote \" backslash \\ \b\f\n\r\t \x01\x1f"),
      Json::Value(with_nul),
      Json::Value("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7 mixed"),
      Json::Value(1.5),
      Json::Value("not UTF-8 \xC3"),
      nested,
      Success(nested).body,
      ModuleError(4601, Json::Value()).body,
      Refusal(413, "request body too large").body,
  };
  for (Json::Value const& value : values) {
    SCOPED_TRACE(WriteJson(value));
    EXPECT_EQ(EncodeAnswer(value), WriteJson(value) + "\n");
  }
  Json::Value key_not_utf8;
  key_not_utf8["\xFF"] = 1;
  EXPECT_EQ(EncodeAnswer(key_not_utf8), WriteJson(key_not_utf8) + "\n");
}

// Data a module wrote as JSON text goes out as it is, in the place the
// encoder gives "data", and reads back as the same values.
TEST(EncodeAnswer, DataGivenAsTextIsSentAsItIs) {
  std::string const text = "{\"items\":[{\"subject\":\"\xC3\xA9t\xC3\xA9\"}]}";
  Json::Value data;
  data["items"][0]["subject"] = "\xC3\xA9t\xC3\xA9";
  EXPECT_EQ(EncodeAnswer(SuccessJson(text)),
            "{\"data\":" + text + ",\"success\":true}\n");
  Result<Json::Value> sent = ParseJsonDocument(EncodeAnswer(SuccessJson(text)));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent.value(), Success(data).body);

  NIVO::APIResponse response;
  response.SetSuccessJson(text);
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_EQ(response.GetData(), data);  // read when asked
  response.SetSuccess(Json::Value(7));  // the last answer counts
  EXPECT_EQ(response.GetDataJson(), "");
  EXPECT_EQ(response.GetData(), Json::Value(7));
  EXPECT_EQ(response.GetAnswerCount(), 2);
}

}  // namespace
}  // namespace nivo::host
