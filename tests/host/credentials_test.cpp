/*
 * Checks how the host keeps its admin token, read-only token and password, in memory and in the
 * saved file. Tokens are handed out in clear once, by the call that makes them; the file keeps
 * only hashes, and Load gives back an object that can check but not reveal them.
 * EnsureAdminCredential builds on this for the first start, writing the clear token to a separate
 * file. Each test works in its own temporary folder.
 */
#include "credentials.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "admin_token.h"
#include "secure_file.h"

namespace nivo::host {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nivo-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static std::string Read(std::string const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t Mode(std::string const& path) {
    // Zeroed first, so a failed stat reads as mode 0 and not as leftover memory.
    struct stat info {};
    stat(path.c_str(), &info);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return info.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(CredentialsTest, TokenChecksOnlyTheExactToken) {
  Credentials credentials;
  // With no token set, the empty text must not count as a match.
  EXPECT_FALSE(credentials.CheckToken(""));
  std::string token = credentials.NewToken();
  // 43 characters of 6 bits each are what 32 bytes need without padding: 256 / 6, rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_TRUE(credentials.CheckToken(token));
  // Near misses of the real token. The changed one swaps its first character for A, or for B if it
  // is already A, so it differs whatever token was drawn.
  struct {
    char const* name;
    std::string text;
  } const wrong[] = {
      {"empty", ""},
      {"prefix", token.substr(0, 42)},
      {"longer", token + "x"},
      {"one changed",
       std::string(1, token[0] == 'A' ? 'B' : 'A') + token.substr(1)},
      {"with newline", token + "\n"},
  };
  for (auto const& w : wrong) {
    SCOPED_TRACE(w.name);
    EXPECT_FALSE(credentials.CheckToken(w.text));
  }
  EXPECT_NE(Credentials().NewToken(), token);
}

TEST_F(CredentialsTest, SavedFileHoldsHashesOnlyAndReadsBack) {
  // The folders etc/nivo do not exist yet, so Save has to create them.
  std::string path = dir_ + "/etc/nivo/webapi-auth.json";
  Credentials credentials;
  std::string token = credentials.NewToken();
  ASSERT_TRUE(credentials.SetPassword("s3cret pass").ok());
  ASSERT_TRUE(credentials.Save(path).ok());
  EXPECT_EQ(Mode(path), 0600u);
  std::string text = Read(path);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);

  Result<Credentials> loaded = Credentials::Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_TRUE(loaded.value().CheckToken(token));
  EXPECT_TRUE(loaded.value().CheckPassword("s3cret pass"));
  EXPECT_FALSE(loaded.value().CheckPassword("s3cret pas"));
  EXPECT_FALSE(loaded.value().CheckPassword(""));
}

TEST_F(CredentialsTest, MissingFileIsEmptyAndMalformedOnesFail) {
  // A missing file is a valid start with no credentials, but a file that exists and cannot be
  // understood is an error and must not pass for an empty one.
  Result<Credentials> missing = Credentials::Load(dir_ + "/none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());
  char const* const kMalformed[] = {
      "not json",
      "[]",
      "{\"token_blake2b\": 5}",
      "{\"token_blake2b\": \"abcd\"}",
      "{\"password_argon2id\": false}",
  };
  for (char const* text : kMalformed) {
    SCOPED_TRACE(text);
    // The temporary stream truncates the file left by the previous case and closes at the end of
    // the statement, so Load sees the whole text.
    std::ofstream(dir_ + "/bad.json") << text;
    EXPECT_FALSE(Credentials::Load(dir_ + "/bad.json").ok());
  }
  // A folder where the file should be: unreadable even for root.
  ASSERT_TRUE(MakeDirs(dir_ + "/folder.json", 0700).ok());
  EXPECT_FALSE(Credentials::Load(dir_ + "/folder.json").ok());
}

TEST_F(CredentialsTest, ReadOnlyTokenIsNoAdminTokenAndSurvivesTheFirstStart) {
  std::string auth = CredentialsPath(dir_);
  Credentials credentials;
  std::string read_only = credentials.NewReadOnlyToken();
  // empty() leaves the read-only token out of account. That is why EnsureAdminCredential below
  // still makes an admin token, although the file already exists.
  EXPECT_TRUE(credentials.empty());  // no way in for the administrator
  EXPECT_FALSE(credentials.CheckToken(read_only));
  ASSERT_TRUE(credentials.Save(auth).ok());
  EXPECT_EQ(Read(auth).find(read_only), std::string::npos);

  // The host's first start makes the admin token beside it.
  bool created = false;
  Result<Credentials> started =
      EnsureAdminCredential(auth, dir_ + "/webapi-admin.token", &created);
  ASSERT_TRUE(started.ok()) << started.status().message();
  EXPECT_TRUE(created);
  std::string admin = Read(dir_ + "/webapi-admin.token");
  // The token file ends with a newline, which is not part of the token.
  admin.pop_back();
  Result<Credentials> loaded = Credentials::Load(auth);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_TRUE(loaded.value().CheckToken(admin));
  EXPECT_TRUE(loaded.value().CheckReadOnlyToken(read_only));
  EXPECT_FALSE(loaded.value().CheckReadOnlyToken(admin));
  EXPECT_FALSE(loaded.value().CheckToken(read_only));
  EXPECT_FALSE(loaded.value().CheckReadOnlyToken(""));

  // A new one replaces it.
  std::string second = loaded.value().NewReadOnlyToken();
  EXPECT_FALSE(loaded.value().CheckReadOnlyToken(read_only));
  EXPECT_TRUE(loaded.value().CheckReadOnlyToken(second));
  // Replacing the read-only token leaves the admin token valid.
  EXPECT_TRUE(loaded.value().CheckToken(admin));

  std::ofstream(dir_ + "/bad.json") << "{\"readonly_token_blake2b\": \"ab\"}";
  EXPECT_FALSE(Credentials::Load(dir_ + "/bad.json").ok());
}

TEST_F(CredentialsTest, PasswordRules) {
  Credentials credentials;
  EXPECT_FALSE(credentials.SetPassword("").ok());
  EXPECT_FALSE(credentials.SetPassword(std::string(5000, 'p')).ok());
  // A refused password leaves none set, and without one every check fails.
  EXPECT_FALSE(credentials.has_password());
  EXPECT_FALSE(credentials.CheckPassword("anything"));
}

TEST_F(CredentialsTest, AdminTokenIsMadeOnceOnly) {
  std::string auth = CredentialsPath(dir_);
  std::string token_file = dir_ + "/webapi-admin.token";
  bool created = false;
  Result<Credentials> first = EnsureAdminCredential(auth, token_file, &created);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(created);
  EXPECT_EQ(Mode(token_file), 0600u);
  std::string token = Read(token_file);
  ASSERT_EQ(token.back(), '\n');
  token.pop_back();
  EXPECT_TRUE(first.value().CheckToken(token));

  // With the clear token gone, the stored hash alone must stop a second token from being made. The
  // administrator may therefore delete the file, and the old token goes on working.
  unlink(token_file.c_str());
  Result<Credentials> second =
      EnsureAdminCredential(auth, token_file, &created);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(created);
  EXPECT_TRUE(second.value().CheckToken(token));
  EXPECT_NE(access(token_file.c_str(), F_OK), 0);
}

TEST_F(CredentialsTest, NoHashIsStoredWhenTheTokenCannotBeWritten) {
  std::string auth = CredentialsPath(dir_);
  std::string token_file = dir_ + "/token-as-folder";
  // A folder in the place of the token file makes the write fail even for root, whom permissions
  // would not stop.
  ASSERT_TRUE(MakeDirs(token_file, 0700).ok());
  // Starts as true, so the check below proves that the failing call sets it to false.
  bool created = true;
  EXPECT_FALSE(EnsureAdminCredential(auth, token_file, &created).ok());
  EXPECT_FALSE(created);
  // A hash stored without its readable token would lock the administrator out, since the next
  // start would find a credential and make no new one.
  EXPECT_NE(access(auth.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace nivo::host
