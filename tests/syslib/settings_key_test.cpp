// A lost or wrong cipher key: nothing stored is overwritten, it is said
// clearly, and a backup of the key brings everything back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cipher.h"
#include "error_codes.h"
#include "kv_file.h"
#include "mail_store.h"
#include "nivosys_host.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

class SettingsKeyTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    MailSettings settings;
    settings.auth_type = 1;
    settings.user = "bob";
    settings.pass = "the password";
    ASSERT_TRUE(StoreMailSettings(settings).ok());
    key_file_ = HostPath("etc/nivo/secret.key");
    key_ = ReadAll(key_file_);
    ASSERT_EQ(key_.size(), 32u);
    crypted_ = StoredPassword();
  }

  static std::string StoredPassword() {
    Result<std::optional<std::string>> value =
        ReadKey("/etc/nivoinfo.conf", "eventpasscrypted");
    return value.ok() && value.value() ? *value.value() : "<none>";
  }

  std::string key_file_;
  std::string key_;
  std::string crypted_;
};

TEST_F(SettingsKeyTest, ALostOrWrongKeyKeepsTheStoredSecretAndSaysSo) {
  struct Case {
    char const* name;
    std::string key_bytes;  // "" removes the key file
  } const cases[] = {
      {"missing", ""},
      {"wrong size", std::string(31, 'x')},
      {"another key", std::string(32, 'x')},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(key_file_);
    if (!c.key_bytes.empty()) WriteAll(key_file_, c.key_bytes);

    Status const check = CheckKey();
    ASSERT_FALSE(check.ok());
    EXPECT_NE(check.message().find(key_file_), std::string::npos)
        << check.message();
    char message[512];
    EXPECT_EQ(NIVOKeyCheck(message, sizeof message), -1);
    EXPECT_EQ(std::string(message), check.message());

    // No new key is made while a secret is stored, nor a bad one used.
    if (c.key_bytes.size() != 32) {
      EXPECT_FALSE(Encrypt("x").ok());
    }
    if (c.key_bytes.empty()) {
      EXPECT_FALSE(std::filesystem::exists(key_file_));
    }

    // A call that rewrites the record without a new password keeps the
    // stored one, as it was.
    Result<MailSettings> read = LoadMailSettings();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().pass, "");
    read.value().server = "smtp.example.org";
    ASSERT_TRUE(StoreMailSettings(read.value()).ok());
    EXPECT_EQ(StoredPassword(), crypted_);

    // The right key back: the password is there again.
    WriteAll(key_file_, key_);
    EXPECT_TRUE(CheckKey().ok());
    read = LoadMailSettings();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().pass, "the password");
  }
}

TEST_F(SettingsKeyTest, ExportAndImportRestoreTheKey) {
  Result<std::string> exported = ExportKey();
  ASSERT_TRUE(exported.ok());
  std::filesystem::remove(key_file_);
  // A key that is not the stored secrets' is refused, and so is garbage.
  EXPECT_EQ(ImportKey(std::string(43, 'A') + "=").code(), kErrDecrypt);
  EXPECT_EQ(ImportKey("not a key").code(), kErrKeyFile);
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  ASSERT_TRUE(ImportKey(exported.value() + "\n").ok());
  EXPECT_EQ(ReadAll(key_file_), key_);
  EXPECT_EQ(ModeOf(key_file_), 0600);
  Result<MailSettings> read = LoadMailSettings();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().pass, "the password");
  // Over a wrong key file too.
  WriteAll(key_file_, std::string(32, 'x'));
  ASSERT_TRUE(ImportKey(exported.value()).ok());
  EXPECT_TRUE(CheckKey().ok());
}

TEST_F(SettingsKeyTest, ANewPasswordIsStoredOnlyWithAUsableKey) {
  WriteAll(key_file_, std::string(32, 'x'));  // another key
  MailSettings settings;
  settings.auth_type = 1;
  settings.user = "bob";
  settings.pass = "new password";
  ASSERT_TRUE(StoreMailSettings(settings).ok());
  EXPECT_NE(StoredPassword(), crypted_);
  std::filesystem::remove(key_file_);
  // Now a secret made with the lost key 'x' is stored: still no new key.
  EXPECT_EQ(StoreMailSettings(settings).code(), kErrKeyMissing);
  EXPECT_FALSE(std::filesystem::exists(key_file_));
}

// A channel's secret in the rules file counts as a stored secret: without
// the key no new one is made over it, and the check says so.
TEST_F(SettingsKeyTest, ASecretInTheRulesFileKeepsTheKeyFromBeingReplaced) {
  MailSettings none;
  ASSERT_TRUE(StoreMailSettings(none).ok());  // no password stored any more
  Result<std::string> secret = Encrypt("a channel token");
  ASSERT_TRUE(secret.ok());
  WriteAll(HostPath("etc/nivo/notify_rules.json"),
           "{\"targets\": [{\"name\": \"phone\", \"settings\": "
           "{\"token\": \"" + secret.value() + "\"}}]}\n");
  std::filesystem::remove(key_file_);
  EXPECT_FALSE(CheckKey().ok());
  EXPECT_FALSE(Encrypt("x").ok());
  EXPECT_FALSE(std::filesystem::exists(key_file_));

  WriteAll(key_file_, key_);
  EXPECT_TRUE(CheckKey().ok());
  Result<std::string> back = Decrypt(secret.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), "a channel token");
}

}  // namespace
}  // namespace nivo::syslib
