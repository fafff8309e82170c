/*
 * Feeds short texts to KvDocument and compares what Get returns and what Serialize writes back,
 * without touching a file. Parsing keeps every line, including those it cannot read as a key line,
 * so that a change to one key leaves the rest of the text alone. Set and SetAll edit that text and
 * must keep lookups in step with it, which the tests check by reading other keys after an edit and
 * by parsing the output again. FormatLine and IsStorableValue cover the way in: a value that
 * passes the second must survive the first and a new parse byte for byte.
 */
#include "kv_format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nivo::syslib {
namespace {

TEST(KvFormatTest, ParsesKeyLines) {
  // The rows follow what a shell would make of the line. An unescaped dollar or backquote would be
  // expanded there, and a blank around the key would make it a command, so such lines give no
  // value instead of a different one.
  struct Case {
    char const* name;
    char const* line;
    char const* key;
    std::optional<std::string> value;  // nullopt: not a key line
  } const cases[] = {
      {"quoted", "a=\"x y\"", "a", "x y"},
      {"empty", "a=\"\"", "a", ""},
      {"escapes", R"(a="\"\\\$\`")", "a", R"("\$`)"},
      {"other backslash kept", R"(a="\n\x")", "a", R"(\n\x)"},
      {"trailing blanks", "a=\"v\"  \t", "a", "v"},
      {"bare word", "smtp_port=587", "smtp_port", "587"},
      {"bare empty", "a=", "a", ""},
      {"bare with equals", "a=b=c", "a", "b=c"},
      {"bare with space", "a=b c", "a", std::nullopt},
      {"unescaped dollar", "a=\"$HOME\"", "a", std::nullopt},
      {"unescaped backquote", "a=\"`id`\"", "a", std::nullopt},
      {"no closing quote", "a=\"abc", "a", std::nullopt},
      {"text after quote", "a=\"b\"c", "a", std::nullopt},
      {"carriage return", "a=\"b\"\r", "a", std::nullopt},
      {"bad key", "1a=\"b\"", "1a", std::nullopt},
      {"spaced key", "a =\"b\"", "a", std::nullopt},
      {"export", "export a=\"b\"", "a", std::nullopt},
  };
  for (Case const& c : cases) {
    KvDocument const document = KvDocument::Parse(c.line);
    EXPECT_EQ(document.Get(c.key), c.value) << c.name;
    // Holds for the rejected lines too: they are written back as they came. The inputs have no
    // final newline, and Serialize adds it.
    EXPECT_EQ(document.Serialize(), std::string(c.line) + "\n") << c.name;
  }
}

TEST(KvFormatTest, SetKeepsOtherLinesAndTheLastDuplicateCounts) {
  std::string const text =
      "# settings\n"
      "\n"
      "a=\"1\"\n"
      "weird line $(x)\n"
      "b=\"2\"\n"
      "a=\"3\"\n";
  KvDocument document = KvDocument::Parse(text);
  EXPECT_EQ(document.Get("a"), "3");  // as a shell sees it
  // With a key on two lines, Set writes the new value at the first one and drops the later one.
  // Had the later line stayed, a="3" would still win for every reader.
  document.Set("a", "new");
  document.Set("c", "added");
  EXPECT_EQ(document.Serialize(),
            "# settings\n"
            "\n"
            "a=\"new\"\n"
            "weird line $(x)\n"
            "b=\"2\"\n"
            "c=\"added\"\n");
  // A last line without a newline gets one even if nothing is set, so a line added later cannot
  // run into it.
  EXPECT_EQ(KvDocument::Parse("a=\"1\"").Serialize(), "a=\"1\"\n");
}

TEST(KvFormatTest, ASetThatGrowsOrShrinksALineKeepsTheLinesAfterIt) {
  KvDocument document = KvDocument::Parse("a=\"1\"\nb=2\n# note\nc=\"3\"\n");
  // The line b=2 takes 4 bytes and its replacement 36, so the line of c moves by 32 bytes. Reading
  // c straight away shows whether its recorded position moved with it.
  document.Set("b", "a much longer value than before");
  EXPECT_EQ(document.Get("c"), "3");
  // The opposite case: the first line shrinks, and everything behind it moves back.
  document.Set("a", "");
  document.Set("c", "x");
  EXPECT_EQ(document.Get("b"), "a much longer value than before");
  EXPECT_EQ(document.Serialize(),
            "a=\"\"\nb=\"a much longer value than before\"\n# note\nc=\"x\"\n");
}

TEST(KvFormatTest, SetAllIsSetOfEachInTurn) {
  using Updates = std::vector<std::pair<std::string, std::string>>;
  std::string const text =
      "# settings\n"
      "a=\"1\"\n"
      "odd $(line)\n"
      "b=2\n"
      "a=\"3\"\n"
      "c=\"4\"";  // no final newline
  // The fourth row sets "new" twice with "other" in between. The key keeps the place of its first
  // appearance and takes the last value, so the text ends with new="3" and then other="2".
  Updates const cases[] = {
      {},
      {{"a", "x"}},
      {{"a", "x"}, {"b", "y"}},
      {{"new", "1"}, {"a", "x"}, {"other", "2"}, {"new", "3"}},
      {{"c", "\"$`\\"}, {"a", ""}, {"c", "last"}, {"b", "2"}},
  };
  for (Updates const& updates : cases) {
    // Plain Set calls in order give the expected result, so SetAll is measured against them and
    // not against texts written out by hand.
    KvDocument one_by_one = KvDocument::Parse(text);
    for (auto const& [key, value] : updates) one_by_one.Set(key, value);
    KvDocument at_once = KvDocument::Parse(text);
    at_once.SetAll(updates);
    EXPECT_EQ(at_once.Serialize(), one_by_one.Serialize());
    for (char const* key : {"a", "b", "c", "new", "other"}) {
      EXPECT_EQ(at_once.Get(key), one_by_one.Get(key)) << key;
    }
    at_once.Set("b", "after");  // the index still matches the text
    // Parsing the output again checks the text itself. Asking at_once could give the right answer
    // from its index while the text was damaged.
    EXPECT_EQ(KvDocument::Parse(at_once.Serialize()).Get("b"), "after");
  }
}

TEST(KvFormatTest, EscapedValuesParseBackByteForByte) {
  std::string all_printable;
  for (int c = 0x20; c < 0x7F; ++c) all_printable += static_cast<char>(c);
  for (std::string const& value :
       {std::string(""), std::string("\\"), std::string("\\\""),
        std::string("a\\"), std::string("\xC3\xA9\xFF\x80"), all_printable}) {
    ASSERT_TRUE(IsStorableValue(value));
    std::string const line = FormatLine("k", value);
    EXPECT_EQ(KvDocument::Parse(line).Get("k"), value) << line;
  }
}

TEST(KvFormatTest, ControlCharactersAreNotStorable) {
  // The length given with the NUL case keeps the string from ending at that byte.
  for (std::string const& value :
       {std::string("a\nb"), std::string("\r"), std::string("a\0b", 3),
        std::string("\t"), std::string("\x1F"), std::string("\x7F")}) {
    EXPECT_FALSE(IsStorableValue(value));
  }
  // Checks both edges of the range: 0x20 and 0x7E pass, while 0x1F and 0x7F above do not. Bytes
  // from 0x80 up are negative where char is signed, so a plain comparison with 0x20 would wrongly
  // refuse them.
  EXPECT_TRUE(IsStorableValue("\x80\xFF ~"));
}

}  // namespace
}  // namespace nivo::syslib
