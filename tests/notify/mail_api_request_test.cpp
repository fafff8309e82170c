// The requests the mail APIs get: Gmail's base64url text at every length
// remainder, and Graph's JSON with and without a reply address.
#include <json/reader.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "transport/gmail/gmail_request.h"
#include "transport/graph/graph_request.h"

namespace nivo::syslib::mailqueue {
namespace {

// Three bytes become four characters, so one byte left over gives two characters and two give
// three, with no "=" after them. For "f" (0x66) the first six bits are 25, "Z", and the other two,
// filled up with zeros, are 32, "g".
TEST(Base64UrlTest, EncodesEveryRemainderWithoutPadding) {
  struct Case {
    char const* name;
    // A std::string, because the last case holds a NUL and needs its length of 3 given; a plain
    // char pointer would end at the zero byte.
    std::string bytes;
    char const* encoded;
  } const cases[] = {
      {"empty", "", ""},
      {"one byte left", "f", "Zg"},
      {"two bytes left", "fo", "Zm8"},
      {"whole groups", "foobar", "Zm9vYmFy"},
      // The two characters where base64url differs from base64 ("+/").
      {"url-safe alphabet", "\xfb\xff\xbf", "-_-_"},
      {"NUL and high bytes", std::string("\0\x80\xff", 3), "AID_"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Base64Url(c.bytes), c.encoded) << c.name;
}

// A parse failure is recorded but does not stop the test, as ASSERT_TRUE cannot be used in a
// function that returns a value.
Json::Value Parsed(std::string const& body) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  EXPECT_TRUE(
      reader->parse(body.data(), body.data() + body.size(), &value, nullptr));
  return value;
}

TEST(GraphRequestTest, NamesEveryRecipientAndTheReplyAddressWhenThereIsOne) {
  ApiMail mail;
  mail.subject = "[nas] Überlauf";
  mail.body = "line 1\r\nline 2";
  mail.to = {"a@example.com", "b@example.com"};
  // This base URL ends in a slash and the later one does not; the URL check below wants exactly
  // one slash before "v1.0".
  notify::http::HttpRequest request =
      GraphSendMail("https://graph.example.com/", "tok", mail);
  EXPECT_EQ(request.url, "https://graph.example.com/v1.0/me/sendMail");
  ASSERT_FALSE(request.headers.empty());
  EXPECT_EQ(request.headers[0].second, "Bearer tok");
  Json::Value body = Parsed(request.body);
  EXPECT_EQ(body["message"]["subject"].asString(), "[nas] Überlauf");
  EXPECT_EQ(body["message"]["body"]["content"].asString(), mail.body);
  ASSERT_EQ(body["message"]["toRecipients"].size(), 2u);
  EXPECT_EQ(
      body["message"]["toRecipients"][1]["emailAddress"]["address"].asString(),
      "b@example.com");
  // isMember looks without changing the value, whereas operator[] on a non-const Json::Value would
  // add a null "replyTo".
  EXPECT_FALSE(body["message"].isMember("replyTo"));
  EXPECT_FALSE(body["saveToSentItems"].asBool());

  mail.reply_to = "cron@nas.local";
  body = Parsed(GraphSendMail("https://graph.example.com", "tok", mail).body);
  ASSERT_EQ(body["message"]["replyTo"].size(), 1u);
  EXPECT_EQ(body["message"]["replyTo"][0]["emailAddress"]["address"].asString(),
            "cron@nas.local");
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
