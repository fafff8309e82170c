/*
 * Pins down which texts the JSON reader accepts and the exact text the writer produces. Nesting is
 * limited to kMaxJsonDepth, counted outside strings only, and a raw zero byte makes a document
 * malformed. ParseJsonValue also reports through a flag whether depth was the reason for a
 * refusal, so a caller can tell that from plain bad syntax.
 */
#include "json_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace nivo::host {
namespace {

// Nested(3) gives [[[]]], which is valid JSON, so a refusal can only come from the depth limit.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonDocument, NestingUpToTheCapIsParsed) {
  EXPECT_TRUE(ParseJsonDocument(Nested(kMaxJsonDepth)).ok());
  EXPECT_FALSE(ParseJsonDocument(Nested(kMaxJsonDepth + 1)).ok());
}

TEST(ParseJsonDocument, DeepInputIsRefusedWithoutRecursion) {
  // Deep enough to overflow the stack of a reader without a limit.
  EXPECT_FALSE(ParseJsonDocument(Nested(1000000)).ok());
  EXPECT_FALSE(ParseJsonDocument(std::string(1000000, '{')).ok());
  EXPECT_FALSE(ParseJsonDocument("{\"a\":" + std::string(100000, '[')).ok());
}

TEST(ParseJsonDocument, BracketsInStringsDoNotCount) {
  // The escaped quote in the middle must not end the string, or the 1000 braces after it would
  // count as nesting. It decodes to one character, hence 1000 + 1 + 1000 = 2001.
  std::string text = "{\"a\":\"" + std::string(1000, '[') + "\\\"" +
                     std::string(1000, '{') + "\"}";
  Result<Json::Value> value = ParseJsonDocument(text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value()["a"].asString().size(), 2001u);
}

TEST(ParseJsonDocument, ANulByteIsMalformedWhereverItIs) {
  using namespace std::string_literals;
  for (std::string const& text : {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s,
                                  "{\"a\":\"x\0y\"}"s, "\0{\"a\":1}"s}) {
    EXPECT_FALSE(ParseJsonDocument(text).ok()) << text.size();
    // Starts as true, so the check below proves that the parser clears it.
    bool too_deep = true;
    EXPECT_FALSE(ParseJsonValue(text, &too_deep).ok());
    EXPECT_FALSE(too_deep);
  }
  // Written as an escape, the zero is ordinary text in the document and is allowed.
  EXPECT_TRUE(ParseJsonDocument("{\"a\":\"x\\u0000y\"}").ok());
}

TEST(ParseJsonValue, ScalarsAreValuesAndDepthIsReported) {
  bool too_deep = true;
  Result<Json::Value> number = ParseJsonValue("587", &too_deep);
  ASSERT_TRUE(number.ok());
  EXPECT_TRUE(number.value().isInt());
  EXPECT_FALSE(too_deep);
  EXPECT_TRUE(ParseJsonValue("\"x\"", &too_deep).value().isString());
  EXPECT_FALSE(ParseJsonValue("hello", &too_deep).ok());
  EXPECT_FALSE(too_deep);
  EXPECT_FALSE(ParseJsonValue(Nested(kMaxJsonDepth + 1), &too_deep).ok());
  EXPECT_TRUE(too_deep);
}

TEST(WriteJson, IsCompactAndEscapesControlCharacters) {
  Json::Value value;
  value["s"] = "a\"b\n\x01";
  EXPECT_EQ(WriteJson(value), "{\"s\":\"a\\\"b\\n\\u0001\"}");
}

}  // namespace
}  // namespace nivo::host
