// Targets/list, set and remove on a temporary root: secrets stored only
// encrypted and never answered, "" keeping a stored secret, the checks of
// every setting, a webhook's credential headers kept as secrets, the
// revision, the CA copy, and rules that name targets.
#include "rules/targets/targets_calls.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

#include "cipher.h"
#include "rules/rule_book.h"
#include "rules/rules_calls.h"
#include "temp_root.h"
#include "transport/http/target_send.h"

namespace nivo::notify {
namespace {

constexpr char kFile[] = "etc/nivo/notify_rules.json";

Json::Value Parse(std::string const& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
      << text;
  return value;
}

class TargetsCallsTest : public syslib::testing::TempRootTest {
 protected:
  static CallAnswer Set(std::string const& target) {
    Json::Value params(Json::objectValue);
    params["target"] = Parse(target);
    return SetTarget(params);
  }
  static Json::Value Listed(std::string const& name) {
    CallAnswer const list = ListTargets();
    for (Json::Value const& t : list.data["targets"]) {
      if (t["name"] == name) return t;
    }
    return Json::Value();
  }
  static Target StoredTarget(std::string const& name) {
    std::shared_ptr<RuleBook const> book = LoadRuleBook().value();
    for (Target const& t : book->targets) {
      if (t.name == name) return t;
    }
    return Target{};
  }
  static std::string StoredHeader(std::string const& name,
                                  std::string const& header) {
    for (auto const& [n, v] : StoredTarget(name).headers) {
      if (n == header) return v;
    }
    return "<none>";
  }
  static std::string StoredSetting(std::string const& name,
                                   std::string const& setting) {
    std::shared_ptr<RuleBook const> book = LoadRuleBook().value();
    for (Target const& t : book->targets) {
      if (t.name == name) return t.settings.at(setting);
    }
    return "<none>";
  }
};

TEST_F(TargetsCallsTest, SecretsAreStoredEncryptedAndNeverAnswered) {
  CallAnswer const stored = Set(R"({"name": "chat", "kind": "slack",
      "settings": {"url": "https://hooks.example.com/services/T0/B0/SeCrEt"}})");
  ASSERT_EQ(stored.code, 0) << stored.data.toStyledString();
  std::string const file = ReadAll(HostPath(kFile));
  EXPECT_EQ(file.find("SeCrEt"), std::string::npos) << file;
  EXPECT_EQ(file.find("hooks.example.com"), std::string::npos);
  std::string const sealed = StoredSetting("chat", "url");
  EXPECT_EQ(syslib::Decrypt(sealed).value(),
            "https://hooks.example.com/services/T0/B0/SeCrEt");

  Json::Value const listed = Listed("chat");
  EXPECT_EQ(listed["settings"]["url"], "");
  EXPECT_EQ(listed["secrets_set"], Parse(R"(["url"])"));
  EXPECT_EQ(listed["health"], Parse(R"({"last_success": null,
      "failing_since": null, "last_reply": null})"));
  EXPECT_EQ(stored.data.toStyledString().find("SeCrEt"), std::string::npos);

  // Sent back as listed, the secret stays as it was, byte for byte.
  Json::Value again(Json::objectValue);
  again["target"] = listed;
  again["target"].removeMember("secrets_set");
  again["target"].removeMember("health");
  ASSERT_EQ(SetTarget(again).code, 0);
  EXPECT_EQ(StoredSetting("chat", "url"), sealed);

  // A new value replaces it; a change of kind does not carry it over.
  ASSERT_EQ(Set(R"({"name": "chat", "kind": "slack",
      "settings": {"url": "https://hooks.example.com/services/NEW"}})")
                .code,
            0);
  EXPECT_EQ(syslib::Decrypt(StoredSetting("chat", "url")).value(),
            "https://hooks.example.com/services/NEW");
  CallAnswer const other_kind =
      Set(R"({"name": "chat", "kind": "discord", "settings": {"url": ""}})");
  EXPECT_EQ(other_kind.code, kCallRefused);
  EXPECT_EQ(other_kind.data["param"], "target.settings.url");
  EXPECT_EQ(other_kind.data["reason"], "is required");
}

TEST_F(TargetsCallsTest, CredentialHeadersAreSecretsOthersStayClear) {
  struct Case {
    char const* header;
    bool secret;
  };
  Case const cases[] = {
      {"Authorization", true},
      {"proxy-authorization", true},
      {"COOKIE", true},
      {"X-Api-Key", true},
      {"X-Access-Token", true},
      {"X-Client-Secret", true},
      {"X-Auth-User", true},
      {"X-Password", true},
      {"X-Hub-Signature-256", true},
      {"X-Team", false},
      {"Accept", false},
      {"X-Request-Id", false},
      {"Cookie-Policy", false},
  };
  Json::Value params(Json::objectValue);
  params["target"] = Parse(R"({"name": "hook", "kind": "webhook",
      "settings": {"url": "https://hook.example/in"}})");
  for (Case const& c : cases)
    params["target"]["settings"]["headers"][c.header] =
        std::string("Value") + c.header + "Zq";
  ASSERT_EQ(SetTarget(params).code, 0);

  std::string const file = ReadAll(HostPath(kFile));
  Json::Value const listed = Listed("hook");
  Json::Value const& secrets_set = listed["secrets_set"];
  syslib::Result<Target> const clear = http::ClearTarget(StoredTarget("hook"));
  ASSERT_TRUE(clear.ok()) << clear.status().message();
  for (Case const& c : cases) {
    std::string const value = std::string("Value") + c.header + "Zq";
    EXPECT_EQ(file.find(value) == std::string::npos, c.secret) << c.header;
    EXPECT_EQ(listed["settings"]["headers"][c.header].asString(),
              c.secret ? "" : value)
        << c.header;
    bool named = false;
    for (Json::Value const& member : secrets_set)
      named = named || member == std::string("headers.") + c.header;
    EXPECT_EQ(named, c.secret) << c.header;
    bool sent = false;
    for (auto const& [name, text] : clear.value().headers)
      sent = sent || (name == c.header && text == value);
    EXPECT_TRUE(sent) << c.header << " is not sent as given";
  }
  EXPECT_EQ(secrets_set.size(), 9u) << secrets_set.toStyledString();
}

TEST_F(TargetsCallsTest, ASecretHeaderGivenEmptyKeepsTheStoredValue) {
  ASSERT_EQ(Set(R"({"name": "hook", "kind": "webhook",
      "settings": {"url": "https://hook.example/in",
                   "headers": {"Authorization": "Bearer Tok1", "X-A": "a"}}})")
                .code,
            0);
  std::string const sealed = StoredHeader("hook", "Authorization");
  EXPECT_EQ(syslib::Decrypt(sealed).value(), "Bearer Tok1");

  // Sent back as listed, byte for byte; also under another case.
  Json::Value again(Json::objectValue);
  again["target"] = Listed("hook");
  again["target"].removeMember("secrets_set");
  again["target"].removeMember("health");
  ASSERT_EQ(SetTarget(again).code, 0);
  EXPECT_EQ(StoredHeader("hook", "Authorization"), sealed);
  ASSERT_EQ(Set(R"({"name": "hook", "kind": "webhook",
      "settings": {"url": "https://hook.example/in",
                   "headers": {"authorization": ""}}})")
                .code,
            0);
  EXPECT_EQ(StoredHeader("hook", "authorization"), sealed);

  // "" under another header's name, or for another kind's target of that
  // name, keeps nothing.
  ASSERT_EQ(Set(R"({"name": "hook", "kind": "webhook",
      "settings": {"url": "https://hook.example/in",
                   "headers": {"X-Api-Key": ""}}})")
                .code,
            0);
  EXPECT_EQ(StoredHeader("hook", "X-Api-Key"), "");
  EXPECT_EQ(Listed("hook")["secrets_set"], Json::Value(Json::arrayValue));
  ASSERT_EQ(Set(R"({"name": "other", "kind": "slack",
      "settings": {"url": "https://hooks.example.com/services/A"}})")
                .code,
            0);
  ASSERT_EQ(Set(R"({"name": "other", "kind": "webhook",
      "settings": {"url": "https://hook.example/in",
                   "headers": {"Authorization": ""}}})")
                .code,
            0);
  EXPECT_EQ(StoredHeader("other", "Authorization"), "");
}

TEST_F(TargetsCallsTest, AClearSecretHeaderOfAnOlderFileIsReadThenSealed) {
  ASSERT_EQ(Set(R"({"name": "hook", "kind": "webhook",
      "settings": {"url": "https://hook.example/in"}})")
                .code,
            0);
  Json::Value file = Parse(ReadAll(HostPath(kFile)));
  Json::Value& headers = file["targets"][0]["settings"]["headers"];
  headers["Authorization"] = "Bearer OldClearTok";
  WriteAll(HostPath(kFile), file.toStyledString());

  EXPECT_EQ(http::ClearTarget(StoredTarget("hook")).value().headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Authorization", "Bearer OldClearTok"}}));
  Json::Value const listed = Listed("hook");
  EXPECT_EQ(listed["settings"]["headers"]["Authorization"], "");
  EXPECT_EQ(listed["secrets_set"], Parse(R"(["headers.Authorization"])"));

  Json::Value again(Json::objectValue);
  again["target"] = listed;
  again["target"].removeMember("secrets_set");
  again["target"].removeMember("health");
  ASSERT_EQ(SetTarget(again).code, 0);
  EXPECT_EQ(ReadAll(HostPath(kFile)).find("OldClearTok"), std::string::npos);
  EXPECT_EQ(syslib::Decrypt(StoredHeader("hook", "Authorization")).value(),
            "Bearer OldClearTok");

  // A sealed value this device cannot open is refused by name, not shown.
  std::string const foreign = "v1:" + std::string(80, 'A');
  headers["Authorization"] = foreign;
  WriteAll(HostPath(kFile), file.toStyledString());
  syslib::Result<Target> const refused =
      http::ClearTarget(StoredTarget("hook"));
  ASSERT_FALSE(refused.ok());
  std::string const text = refused.status().message();
  EXPECT_NE(text.find("header Authorization cannot be decrypted"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(foreign), std::string::npos) << text;
}

TEST_F(TargetsCallsTest, EverySettingIsCheckedBeforeAnythingIsStored) {
  struct Case {
    char const* name;
    char const* target;
    char const* param;
    char const* reason;
  };
  Case const cases[] = {
      {"unknown kind", R"({"name": "t", "kind": "fax"})", "target.kind",
       "webhook, ntfy"},
      {"bad name", R"({"name": "a b", "kind": "slack"})", "target.name",
       "letters"},
      {"plain http elsewhere",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "http://hook.example/"}})",
       "target.settings.url", "https"},
      {"a password in the address",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://u:p@hook.example/"}})",
       "target.settings.url", "user or password"},
      {"not an address",
       R"({"name": "t", "kind": "ntfy", "settings": {"url": "ftp://x/", "topic": "a"}})",
       "target.settings.url", "https"},
      {"method GET",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "method": "GET"}})",
       "target.settings.method", "POST"},
      {"Host header",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "headers": {"host": "x"}}})",
       "target.settings.headers.host", "cannot be set"},
      {"Content-Type header",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "headers": {"Content-Type": "x"}}})",
       "target.settings.headers.Content-Type", "cannot be set"},
      {"a line break in a header",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "headers": {"X-A": "a\r\nHost: evil"}}})",
       "target.settings.headers.X-A", "line break"},
      {"a header name with a colon",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "headers": {"X:A": "a"}}})",
       "target.settings.headers.X:A", "not a header name"},
      {"a template that does not parse",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "body_template": "{\"a\": \"{{title\"}"}})",
       "target.settings.body_template", "unclosed"},
      {"a template that is not JSON",
       R"({"name": "t", "kind": "webhook", "settings": {"url": "https://h/", "body_template": "{\"a\": {{title}}}"}})",
       "target.settings.body_template", "JSON"},
      {"a setting of another kind",
       R"({"name": "t", "kind": "slack", "settings": {"url": "https://h/", "topic": "x"}})",
       "target.settings.topic", "not a setting of a slack target"},
      {"headers on a chat kind",
       R"({"name": "t", "kind": "slack", "settings": {"url": "https://h/", "headers": {}}})",
       "target.settings.headers", "not a setting"},
      {"a topic with a slash",
       R"({"name": "t", "kind": "ntfy", "settings": {"url": "https://h/", "topic": "a/b"}})",
       "target.settings.topic", "letters"},
      {"a missing topic",
       R"({"name": "t", "kind": "ntfy", "settings": {"url": "https://h/"}})",
       "target.settings.topic", "required"},
      {"a bot token that leaves the path",
       R"({"name": "t", "kind": "telegram", "settings": {"bot_token": "1:a/../x", "chat_id": "1"}})",
       "target.settings.bot_token", "letters"},
      {"a chat id that is a word",
       R"({"name": "t", "kind": "telegram", "settings": {"bot_token": "1:a", "chat_id": "ops"}})",
       "target.settings.chat_id", "number"},
      {"a token with a line break",
       R"({"name": "t", "kind": "gotify", "settings": {"url": "https://h/", "token": "a\nb"}})",
       "target.settings.token", "control"},
      {"a missing user key",
       R"({"name": "t", "kind": "pushover", "settings": {"app_token": "a"}})",
       "target.settings.user_key", "required"},
      {"a private key as CA",
       R"({"name": "t", "kind": "slack", "settings": {"url": "https://h/", "ca_cert": "-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----"}})",
       "target.settings.ca_cert", "private key"},
      {"a CA file that is not there",
       R"({"name": "t", "kind": "slack", "settings": {"url": "https://h/", "ca_file": "/nonexistent/ca.pem"}})",
       "target.settings.ca_file", "not a file"},
      {"enabled as a word",
       R"({"name": "t", "kind": "slack", "enabled": "yes", "settings": {"url": "https://h/"}})",
       "target.enabled", "true or false"},
  };
  for (Case const& c : cases) {
    CallAnswer const answer = Set(c.target);
    EXPECT_EQ(answer.code, kCallRefused) << c.name;
    EXPECT_EQ(answer.data["param"].asString(), c.param) << c.name;
    EXPECT_NE(answer.data["reason"].asString().find(c.reason),
              std::string::npos)
        << c.name << ": " << answer.data["reason"].asString();
  }
  EXPECT_EQ(ReadAll(HostPath(kFile)), "<absent>");
  // Plain http is fine to the device itself (a local relay).
  EXPECT_EQ(Set(R"({"name": "t", "kind": "webhook",
      "settings": {"url": "http://127.0.0.1:8080/in"}})")
                .code,
            0);
}

TEST_F(TargetsCallsTest, AStaleRevisionIsRefusedAndASecretChangesIt) {
  ASSERT_EQ(Set(R"({"name": "g", "kind": "gotify",
      "settings": {"url": "https://push.example/", "token": "one"}})")
                .code,
            0);
  std::string const first = ListTargets().data["revision"].asString();
  ASSERT_EQ(Set(R"({"name": "g", "kind": "gotify",
      "settings": {"url": "https://push.example/", "token": "two"}})")
                .code,
            0);
  std::string const second = ListTargets().data["revision"].asString();
  EXPECT_NE(first, second);

  Json::Value params(Json::objectValue);
  params["target"] = Parse(R"({"name": "g", "kind": "gotify",
      "settings": {"url": "https://other.example/", "token": ""}})");
  params["revision"] = first;
  CallAnswer const stale = SetTarget(params);
  EXPECT_EQ(stale.code, kCallStale);
  EXPECT_EQ(stale.data["revision"], second);
  EXPECT_EQ(Listed("g")["settings"]["url"], "https://push.example/");
  params["revision"] = second;
  EXPECT_EQ(SetTarget(params).code, 0);
  EXPECT_EQ(syslib::Decrypt(StoredSetting("g", "token")).value(), "two");
}

TEST_F(TargetsCallsTest, RulesNameTargetsThatExistAndKeepThemFromRemoval) {
  Json::Value rule(Json::objectValue);
  rule["rule"] = Parse(R"({"name": "pager", "targets": ["chat"],
                           "fallback": "phone", "fallback_after": 120})");
  CallAnswer const unknown = SetRule(rule);
  EXPECT_EQ(unknown.code, kCallRefused);
  EXPECT_EQ(unknown.data["param"], "rule.targets[0]");

  ASSERT_EQ(Set(R"({"name": "chat", "kind": "discord",
      "settings": {"url": "https://discord.example/api/webhooks/1/x"}})")
                .code,
            0);
  CallAnswer const no_fallback = SetRule(rule);
  EXPECT_EQ(no_fallback.code, kCallRefused);
  EXPECT_EQ(no_fallback.data["param"], "rule.fallback");
  ASSERT_EQ(Set(R"({"name": "phone", "kind": "pushover",
      "settings": {"user_key": "u1", "app_token": "a1"}})")
                .code,
            0);
  CallAnswer const stored = SetRule(rule);
  ASSERT_EQ(stored.code, 0) << stored.data.toStyledString();
  Json::Value const& listed = stored.data["rules"][1];
  EXPECT_EQ(listed["targets"], Parse(R"(["chat"])"));
  EXPECT_EQ(listed["fallback"], "phone");
  EXPECT_EQ(listed["fallback_after"], 120);

  for (char const* name : {"chat", "phone"}) {
    Json::Value remove(Json::objectValue);
    remove["name"] = name;
    CallAnswer const refused = RemoveTarget(remove);
    EXPECT_EQ(refused.code, kCallRefused) << name;
    EXPECT_EQ(refused.data["reason"],
              "the target is used by the rule \"pager\"")
        << name;
  }
  Json::Value remove_rule(Json::objectValue);
  remove_rule["name"] = "pager";
  ASSERT_EQ(RemoveRule(remove_rule).code, 0);
  Json::Value remove(Json::objectValue);
  remove["name"] = "chat";
  CallAnswer const removed = RemoveTarget(remove);
  ASSERT_EQ(removed.code, 0);
  EXPECT_EQ(removed.data["targets"].size(), 1u);
  EXPECT_EQ(RemoveTarget(remove).code, kCallRefused);  // gone already
  // A rule without a fallback lists it as null, and the default wait.
  EXPECT_EQ(ListRules().data["rules"][0]["fallback"], Json::Value());
  EXPECT_EQ(ListRules().data["rules"][0]["fallback_after"], 600);
}

TEST_F(TargetsCallsTest, ACaCertificateIsKeptAsAFileOfItsOwn) {
  std::string const pem =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  Json::Value params(Json::objectValue);
  params["target"] = Parse(R"({"name": "n", "kind": "ntfy",
      "settings": {"url": "https://ntfy.example/", "topic": "nas"}})");
  params["target"]["settings"]["ca_cert"] = pem;
  ASSERT_EQ(SetTarget(params).code, 0);
  std::string const path = HostPath("etc/nivo/targets/n.ca.pem");
  EXPECT_EQ(ReadAll(path), pem);
  EXPECT_EQ(Listed("n")["settings"]["ca_file"], path);

  // Given again as listed, the copy stays; "" with no file stops using it.
  params["target"]["settings"].removeMember("ca_cert");
  params["target"]["settings"]["ca_file"] = path;
  ASSERT_EQ(SetTarget(params).code, 0);
  EXPECT_EQ(ReadAll(path), pem);
  params["target"]["settings"]["ca_file"] = "";
  params["target"]["settings"]["ca_cert"] = "";
  ASSERT_EQ(SetTarget(params).code, 0);
  EXPECT_EQ(ReadAll(path), "<absent>");
  EXPECT_EQ(Listed("n")["settings"]["ca_file"], "");
}

TEST_F(TargetsCallsTest, ATestOfATargetThatIsNotThereIsRefused) {
  Json::Value params(Json::objectValue);
  params["name"] = "nobody";
  CallAnswer const answer = TestTarget(params);
  EXPECT_EQ(answer.code, kCallRefused);
  EXPECT_EQ(answer.data["param"], "name");
  params["severity"] = "loud";
  EXPECT_EQ(TestTarget(params).data["param"], "severity");
}

}  // namespace
}  // namespace nivo::notify
