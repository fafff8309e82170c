// The wire format of each kind of target, for a critical and an info
// notification: method, address, headers and body as the services
// document them.
#include "transport/http/channel_builders.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace nivo::notify::http {
namespace {

// Used for both the built and the expected body. A parse error fails the test and prints the text,
// but does not end it, because EXPECT_TRUE carries on.
Json::Value Parse(std::string const& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
      << text;
  return value;
}

// One fixed notification for all tests, in which only the severity varies. Its title holds angle
// brackets, an ampersand and quotes and its message a line feed, so missing JSON, form or markup
// escaping shows up in the bodies.
ChannelMessage Message(Severity severity) {
  ChannelMessage message;
  message.target = "t";
  message.event = "DiskFailed";
  message.severity = severity;
  message.title = "Disk sda <failed> & \"gone\"";
  message.message = "The disk sda failed.\nReplace it.";
  message.fields = {{"disk", "sda"}, {"volume", "vol1"}};
  message.hostname = "nas01";
  message.time = 1767225600;  // 2026-01-01T00:00:00Z
  message.id = "42";
  return message;
}

// Name and target are the same "t" that Message uses. Headers stay empty and can be added
// afterwards, as the webhook test does.
Target Make(std::string kind, std::map<std::string, std::string> settings) {
  Target target;
  target.name = "t";
  target.kind = std::move(kind);
  target.settings = std::move(settings);
  return target;
}

// Returns the first header with exactly this name, upper and lower case included. The marker at
// the end lets a test tell a missing header from one with an empty value.
std::string Header(HttpRequest const& request, std::string const& name) {
  for (auto const& [n, v] : request.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// One row is one request to build and what it must contain. The listed headers are those that must
// be present; others are not looked at.
struct Case {
  char const* name;
  Target target;
  Severity severity;
  char const* url;
  std::vector<std::pair<char const*, char const*>> headers;
  char const* body;  // JSON, or a form for pushover
};

TEST(ChannelBuildersTest, EachKindSendsWhatItsServiceDocuments) {
  // The address ends in a slash and stays as it is for ntfy, because the topic travels in the JSON
  // body and not in the path.
  Target const ntfy = Make("ntfy", {{"url", "https://ntfy.example.net/"},
                                    {"topic", "nas"},
                                    {"token", "tk_secret"}});
  Target const gotify = Make(
      "gotify", {{"url", "https://push.example.net/"}, {"token", "AbC.d"}});
  Target const slack = Make("slack", {{"url", "https://hooks.example.com/x"}});
  Target const discord = Make(
      "discord", {{"url", "https://discord.example.com/api/webhooks/1/a"}});
  Target const teams = Make("teams", {{"url", "https://flow.example.com/w"}});
  // An empty api_url stands for the public Telegram server, as the expected address shows. The
  // chat id is a string in the settings but is expected as the number -1001 in the body.
  Target const telegram =
      Make("telegram",
           {{"api_url", ""}, {"bot_token", "123:ABC"}, {"chat_id", "-1001"}});
  // The counterpart to the numeric chat: "@alerts" is not a number and must stay a string. A
  // server of one's own replaces the public address, again without a doubled slash.
  Target const telegram_channel =
      Make("telegram", {{"api_url", "https://tg.example.net/"},
                        {"bot_token", "9:Z"},
                        {"chat_id", "@alerts"}});
  Target const pushover =
      Make("pushover",
           {{"api_url", ""}, {"user_key", "u123"}, {"app_token", "a456"}});
  char const* const json = "application/json";
  // The Slack rows show two ways of writing one title: the fallback text has &lt;, &gt; and &amp;,
  // while the header block is plain_text and keeps the characters as they are. In the Discord row
  // the empty parse list keeps names in the text from pinging anyone.
  std::vector<Case> const cases = {
      {"ntfy critical",
       ntfy,
       Severity::kCritical,
       "https://ntfy.example.net/",
       {{"Content-Type", json}, {"Authorization", "Bearer tk_secret"}},
       R"({"topic": "nas", "title": "Disk sda <failed> & \"gone\"",
           "message": "The disk sda failed.\nReplace it.", "priority": 5,
           "tags": ["rotating_light", "DiskFailed", "nas01"]})"},
      {"ntfy info",
       ntfy,
       Severity::kInfo,
       "https://ntfy.example.net/",
       {{"Authorization", "Bearer tk_secret"}},
       R"({"topic": "nas", "title": "Disk sda <failed> & \"gone\"",
           "message": "The disk sda failed.\nReplace it.", "priority": 2,
           "tags": ["information_source", "DiskFailed", "nas01"]})"},
      {"gotify critical",
       gotify,
       Severity::kCritical,
       "https://push.example.net/message",
       {{"Content-Type", json}, {"X-Gotify-Key", "AbC.d"}},
       R"({"title": "Disk sda <failed> & \"gone\"",
           "message": "The disk sda failed.\nReplace it.", "priority": 10,
           "extras": {"client::display": {"contentType": "text/plain"}}})"},
      {"gotify info",
       gotify,
       Severity::kInfo,
       "https://push.example.net/message",
       {{"X-Gotify-Key", "AbC.d"}},
       R"({"title": "Disk sda <failed> & \"gone\"",
           "message": "The disk sda failed.\nReplace it.", "priority": 1,
           "extras": {"client::display": {"contentType": "text/plain"}}})"},
      {"slack critical",
       slack,
       Severity::kCritical,
       "https://hooks.example.com/x",
       {{"Content-Type", json}},
       R"({"text": "[CRITICAL] Disk sda &lt;failed&gt; &amp; \"gone\"\nThe disk sda failed.\nReplace it.",
           "blocks": [
             {"type": "header", "text": {"type": "plain_text",
              "text": "[CRITICAL] Disk sda <failed> & \"gone\""}},
             {"type": "section", "text": {"type": "mrkdwn",
              "text": "The disk sda failed.\nReplace it."}},
             {"type": "context", "elements": [{"type": "mrkdwn",
              "text": "DiskFailed on nas01 at 2026-01-01T00:00:00Z"}]}]})"},
      {"discord info",
       discord,
       Severity::kInfo,
       "https://discord.example.com/api/webhooks/1/a",
       {{"Content-Type", json}},
       R"({"content": "[INFO] Disk sda <failed> & \"gone\"",
           "embeds": [{"title": "Disk sda <failed> & \"gone\"",
             "description": "The disk sda failed.\nReplace it.",
             "color": 9807270, "timestamp": "2026-01-01T00:00:00Z",
             "fields": [{"name": "disk", "value": "sda", "inline": true},
                        {"name": "volume", "value": "vol1", "inline": true}],
             "footer": {"text": "DiskFailed on nas01"}}],
           "allowed_mentions": {"parse": []}})"},
      {"telegram critical",
       telegram,
       Severity::kCritical,
       "https://api.telegram.org/bot123:ABC/sendMessage",
       {{"Content-Type", json}},
       R"({"chat_id": -1001, "disable_notification": false,
           "text": "[CRITICAL] Disk sda <failed> & \"gone\"\n\nThe disk sda failed.\nReplace it.\n\nDiskFailed on nas01 at 2026-01-01T00:00:00Z"})"},
      {"telegram info to a channel",
       telegram_channel,
       Severity::kInfo,
       "https://tg.example.net/bot9:Z/sendMessage",
       {},
       R"({"chat_id": "@alerts", "disable_notification": true,
           "text": "[INFO] Disk sda <failed> & \"gone\"\n\nThe disk sda failed.\nReplace it.\n\nDiskFailed on nas01 at 2026-01-01T00:00:00Z"})"},
      {"pushover critical",
       pushover,
       Severity::kCritical,
       "https://api.pushover.net/1/messages.json",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "token=a456&user=u123&title=Disk%20sda%20%3Cfailed%3E%20%26%20%22gone%22"
       "&message=The%20disk%20sda%20failed.%0AReplace%20it.&priority=2"
       "&retry=60&expire=3600&timestamp=1767225600"},
      {"pushover info",
       pushover,
       Severity::kInfo,
       "https://api.pushover.net/1/messages.json",
       {},
       "token=a456&user=u123&title=Disk%20sda%20%3Cfailed%3E%20%26%20%22gone%22"
       "&message=The%20disk%20sda%20failed.%0AReplace%20it.&priority=-1"
       "&timestamp=1767225600"},
  };
  for (Case const& c : cases) {
    std::optional<HttpRequest> request =
        BuildChannelRequest(c.target, Message(c.severity));
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->method, "POST") << c.name;
    EXPECT_EQ(request->url, c.url) << c.name;
    for (auto const& [name, value] : c.headers)
      EXPECT_EQ(Header(*request, name), value) << c.name << ": " << name;
    // The form is compared byte for byte, so the order of its fields and the encoding of a space
    // as %20 rather than + are part of the expectation.
    if (c.target.kind == "pushover") {
      EXPECT_EQ(request->body, c.body) << c.name;
    } else {
      // Parsing both sides makes member order and spacing irrelevant but still compares types, so
      // the chat id -1001 does not equal the string "-1001".
      EXPECT_EQ(Parse(request->body), Parse(c.body))
          << c.name << ": " << request->body;
    }
  }
}

// Covers all five severities, where the table above has only the two ends. Each array follows the
// order of severities, so index i means the same level throughout the test.
TEST(ChannelBuildersTest, PrioritiesFollowTheSeverityForEveryKind) {
  struct Row {
    char const* kind;
    char const* member;
    int priorities[5];  // critical, error, warning, notice, info
  };
  // The scales differ by service: an error is 4 for ntfy but 8 for gotify, and ntfy gives error
  // and warning the same priority.
  Row const rows[] = {
      {"ntfy", "priority", {5, 4, 4, 3, 2}},
      {"gotify", "priority", {10, 8, 5, 3, 1}},
  };
  Severity const severities[] = {Severity::kCritical, Severity::kError,
                                 Severity::kWarning, Severity::kNotice,
                                 Severity::kInfo};
  for (Row const& row : rows) {
    for (int i = 0; i < 5; ++i) {
      // Both kinds get the same settings, so a row needs to name only the kind and the JSON member
      // to read.
      HttpRequest const request = *BuildChannelRequest(
          Make(row.kind, {{"url", "https://x.example/"}, {"topic", "t"}}),
          Message(severities[i]));
      EXPECT_EQ(Parse(request.body)[row.member].asInt(), row.priorities[i])
          << row.kind << " " << SeverityWord(severities[i]);
    }
  }
  // Pushover has warning and notice both at 0, whereas Telegram, which has just a silent flag,
  // draws its line between those two.
  int const pushover[] = {2, 1, 0, 0, -1};
  bool const silent[] = {false, false, false, true, true};
  for (int i = 0; i < 5; ++i) {
    HttpRequest const push =
        BuildPushover(Make("pushover", {}), Message(severities[i]));
    // The ampersands on both sides pin the whole field, so a value that merely begins with the
    // expected digits would not pass.
    EXPECT_NE(push.body.find("&priority=" + std::to_string(pushover[i]) + "&"),
              std::string::npos)
        << push.body;
    // Pushover requires retry and expire for priority 2, the emergency level, so the fields belong
    // to critical alone, which is index 0.
    EXPECT_EQ(push.body.find("retry=") != std::string::npos, i == 0);
    HttpRequest const telegram = BuildTelegram(
        Make("telegram", {{"chat_id", "1"}}), Message(severities[i]));
    EXPECT_EQ(Parse(telegram.body)["disable_notification"].asBool(), silent[i])
        << SeverityWord(severities[i]);
  }
}

// Looks at chosen parts of the card instead of the whole body, which leaves layout details free to
// change. The order of the card's elements is fixed, though: title, message, then facts.
TEST(ChannelBuildersTest, TeamsSendsOneAdaptiveCardAttachment) {
  HttpRequest const request =
      BuildTeams(Make("teams", {{"url", "https://flow.example.com/w"}}),
                 Message(Severity::kCritical));
  Json::Value const body = Parse(request.body);
  EXPECT_EQ(body["type"], "message");
  ASSERT_EQ(body["attachments"].size(), 1u);
  Json::Value const& attachment = body["attachments"][0];
  EXPECT_EQ(attachment["contentType"],
            "application/vnd.microsoft.card.adaptive");
  Json::Value const& card = attachment["content"];
  EXPECT_EQ(card["type"], "AdaptiveCard");
  EXPECT_EQ(card["body"][0]["text"], "[CRITICAL] Disk sda <failed> & \"gone\"");
  EXPECT_EQ(card["body"][0]["color"], "Attention");
  EXPECT_EQ(card["body"][1]["text"], "The disk sda failed.\nReplace it.");
  Json::Value const& facts = card["body"][2]["facts"];
  // The message has two fields of its own, so four general facts come first and the fields begin
  // at index 4. A new general fact would shift these indices.
  ASSERT_EQ(facts.size(), 6u);
  EXPECT_EQ(facts[4]["title"], "disk");
  EXPECT_EQ(facts[4]["value"], "sda");
}

// A webhook is the one kind here whose method, extra headers, secret and body can all be set by
// the user. The first part checks the standard body, the second the signature over a fixed one.
TEST(ChannelBuildersTest, AWebhookSignsTheBodyItSends) {
  Target target = Make("webhook", {{"url", "https://hook.example/in"},
                                   {"method", "PUT"},
                                   {"secret", "key"}});
  // Extra headers are added to the standard ones: Content-Type is still expected below.
  target.headers = {{"X-Team", "storage"}};
  HttpRequest const request = BuildWebhook(target, Message(Severity::kError));
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(Parse(request.body), Parse(R"({"event": "DiskFailed",
    "severity": "error", "title": "Disk sda <failed> & \"gone\"",
    "message": "The disk sda failed.\nReplace it.",
    "fields": {"disk": "sda", "volume": "vol1"}, "hostname": "nas01",
    "time": "2026-01-01T00:00:00Z", "id": "42"})"));
  EXPECT_EQ(Header(request, "X-Team"), "storage");
  EXPECT_EQ(Header(request, "Content-Type"), "application/json");
  // The HMAC of a fixed body, as any other implementation computes it.
  Target fixed = Make("webhook", {{"url", "https://h/"},
                                  {"secret", "key"},
                                  {"body_template", "{\"a\": 1}"}});
  // The template has no placeholders, so the body does not depend on the message and the signature
  // can be written down as a constant. Even one changed space in the body would give another HMAC.
  HttpRequest const signed_fixed =
      BuildWebhook(fixed, Message(Severity::kInfo));
  // The receiver computes the HMAC over the bytes it gets, so the template must be sent exactly as
  // written, including the space after the colon.
  EXPECT_EQ(signed_fixed.body, "{\"a\": 1}");
  EXPECT_EQ(Header(signed_fixed, "X-Nivo-Signature"),
            "sha256="
            "85e7b68cdf027474f0f0b8e2e63c4afb88cacf8a3e503aa13160f290dfc506d4");
  // Without a secret, no signature at all.
  fixed.settings["secret"] = "";
  EXPECT_EQ(
      Header(BuildWebhook(fixed, Message(Severity::kInfo)), "X-Nivo-Signature"),
      "<none>");
}

// The title brings quotes and the message a line feed. Put in raw, either would break the JSON
// string around it and Parse would report an error, so the escaping has to happen as each value is
// inserted.
TEST(ChannelBuildersTest, ATemplateEscapesValuesAsJsonStrings) {
  Target const target =
      Make("webhook",
           {{"url", "https://h/"},
            {"body_template",
             R"({"text": "{{title}}: {{message}}", "disk": "{{fields.disk}}",
                 "at": "{{time}}", "missing": "{{fields.nothing}}"})"}});
  Json::Value const body =
      Parse(BuildWebhook(target, Message(Severity::kInfo)).body);
  EXPECT_EQ(body["text"],
            "Disk sda <failed> & \"gone\": The disk sda failed.\nReplace it.");
  EXPECT_EQ(body["disk"], "sda");
  EXPECT_EQ(body["at"], "2026-01-01T00:00:00Z");
  // A field the message does not have becomes an empty string, and neither the placeholder remains
  // nor the request fails.
  EXPECT_EQ(body["missing"], "");
}

TEST(ChannelBuildersTest, LongTextsAreCutToTheServicesLimits) {
  ChannelMessage message = Message(Severity::kWarning);
  message.title = std::string(300, 'x');
  // Filled with the first byte of a two-byte character; the loop then sets every odd index to the
  // second byte, which gives 2500 characters in 5000 bytes.
  message.message = std::string(5000, '\xc3');  // not valid, but bytes
  for (std::size_t i = 1; i < message.message.size(); i += 2)
    message.message[i] = '\xa9';  // "é" repeated
  Json::Value const discord = Parse(
      BuildDiscord(Make("discord", {{"url", "https://d/"}}), message).body);
  // The title is 300 characters, so it has to be shortened for the 256 allowed here.
  EXPECT_LE(discord["embeds"][0]["title"].asString().size(), 256u);
  std::string const description =
      discord["embeds"][0]["description"].asString();
  EXPECT_LE(description.size(), 4096u);
  // The ellipsis takes three bytes in UTF-8 and counts towards the limit. Of 4096 bytes 4093
  // remain for the text, an odd number, so a cut at exactly that point would split a two-byte
  // character; an even length before the ellipsis shows that the cut moved back to 4092 or less.
  EXPECT_EQ(description.substr(description.size() - 3), "\u2026");
  // Cut between characters, never inside one.
  EXPECT_EQ((description.size() - 3) % 2, 0u);
  Json::Value const slack =
      Parse(BuildSlack(Make("slack", {{"url", "https://s/"}}), message).body);
  // The header block also contains the severity in brackets before the title, so the limit applies
  // to the two together and not to the title alone.
  EXPECT_LE(slack["blocks"][0]["text"]["text"].asString().size(), 150u);
}

}  // namespace
}  // namespace nivo::notify::http
