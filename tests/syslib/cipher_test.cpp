/*
 * Encrypts and decrypts C strings through NLIBCryptSzEncrypt and NLIBCryptSzDecrypt, and checks
 * the key file both depend on. The key lives at etc/nivo/secret.key under the fixture's root
 * unless NIVO_KEY_FILE names another path. An encryption creates a missing key, a decryption does
 * not, so tests that inspect a generated key encrypt first. The helpers turn a zero return into
 * "<failed>", after which NLIBCErrGet tells the reason.
 */
#include "cipher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

class CipherTest : public testing::TempRootTest {
 protected:
  // The 'X' fill keeps an untouched buffer from passing as an empty result. The returned string
  // ends at the first NUL, as does the input passed by c_str(), so texts with embedded NULs cannot
  // be tested this way.
  static std::string Encrypt(std::string const& plain, int size = 4096) {
    std::vector<char> out(size, 'X');
    if (NLIBCryptSzEncrypt(plain.c_str(), out.data(), size) == 0) {
      return "<failed>";
    }
    return out.data();
  }
  static std::string Decrypt(std::string const& text, int size = 4096) {
    std::vector<char> out(size, 'X');
    if (NLIBCryptSzDecrypt(text.c_str(), out.data(), size) == 0) {
      // Thanks to the 'X' fill this holds only if the failing call itself wrote the terminator.
      EXPECT_EQ(out[0], '\0') << "a failed call leaves the output empty";
      return "<failed>";
    }
    return out.data();
  }
};

TEST_F(CipherTest, RoundTripsTexts) {
  struct Case {
    char const* name;
    std::string plain;
  } const cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"1000 bytes", std::string(1000, 'p')},
      {"non-ASCII", "p\xC3\xA4ss \xE2\x82\xAC\xFF"},
      {"quotes and dollars", "\"$`\\'"},
  };
  for (Case const& c : cases) {
    std::string const text = Encrypt(c.plain);
    ASSERT_EQ(text.rfind("v1:", 0), 0u) << c.name;
    for (char ch : text) {
      // These are the characters of URL-safe base64, plus the colon of the prefix; '=' padding
      // would fail here.
      bool const printable =
          (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
          (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == ':';
      ASSERT_TRUE(printable) << c.name << ": " << text;
    }
    if (c.plain.size() >= 8) {  // short texts can occur in base64 by chance
      EXPECT_EQ(text.find(c.plain), std::string::npos) << c.name;
    }
    EXPECT_EQ(Decrypt(text), c.plain) << c.name;
    EXPECT_NE(Encrypt(c.plain), text) << c.name << ": nonce reused";
  }
}

TEST_F(CipherTest, CreatesOnePrivateKeyFileAndKeepsIt) {
  std::string const text = Encrypt("secret");
  std::string const key_file = HostPath("etc/nivo/secret.key");
  EXPECT_EQ(ModeOf(key_file), 0600);
  std::string const key = ReadAll(key_file);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(Decrypt(text), "secret");
  // Decrypting must leave the key as it was, or texts encrypted earlier would become unreadable.
  EXPECT_EQ(ReadAll(key_file), key);
}

// No key exists when the children start, so they race to create it. They are separate processes,
// which a lock held in memory could not order.
TEST_F(CipherTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kProcesses = 6;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed expectation in it would not reach
    // the parent. _exit skips the cleanup of the test program copied by the fork.
    if (pid == 0) {
      char out[256];
      if (NLIBCryptSzEncrypt("shared", out, sizeof out) == 0) _exit(1);
      std::string const line = std::string(out) + "\n";
      // At most 255 characters and a newline go out in one write, few enough for a pipe to keep
      // the lines of different children from mixing.
      _exit(write(fds[1], line.data(), line.size()) ==
                    static_cast<ssize_t>(line.size())
                ? 0
                : 1);
    }
    children.push_back(pid);
  }
  // While the parent holds this write end, the read loop below would never see the end of the
  // data.
  close(fds[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char chunk[512];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0) all.append(chunk, got);
  close(fds[0]);
  int decrypted = 0;
  for (size_t start = 0, end;
       (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    // A child that encrypted with a key other than the one left on disk is found here.
    EXPECT_EQ(Decrypt(all.substr(start, end - start)), "shared");
    ++decrypted;
  }
  EXPECT_EQ(decrypted, kProcesses);
  std::vector<std::string> names;
  for (auto const& entry :
       std::filesystem::directory_iterator(HostPath("etc/nivo"))) {
    names.push_back(entry.path().filename().string());
  }
  // Children that lost the race must not leave temporary files beside the key.
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(CipherTest, AChangedOrRemovedKeyFileIsNoticed) {
  std::string const key_file = HostPath("etc/nivo/secret.key");
  std::string const text = Encrypt("secret");
  // Old enough to be kept in memory and checked by its stat alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Decrypt(text), "secret");
  // The second call can run on the remembered key, the state that the changes below must
  // invalidate.
  ASSERT_EQ(Decrypt(text), "secret");

  struct Case {
    char const* name;
    void (*change)(std::string const& path);
  } const cases[] = {
      {"replaced by rename",
       [](std::string const& path) {
         WriteAll(path + ".new", std::string(32, 'A'));
         std::filesystem::rename(path + ".new", path);
       }},
      {"rewritten in place, old times put back",
       [](std::string const& path) {
         struct stat st;
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         { std::ofstream(path, std::ios::binary) << std::string(32, 'B'); }
         // The rewrite keeps the inode and the 32-byte size, and these times hide the new
         // modification time. The change time still differs, because utimensat cannot set it.
         struct timespec const times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"removed",
       [](std::string const& path) { std::filesystem::remove(path); }},
  };
  // `text` stays encrypted under the first key, so it must fail in every round, while `before` is
  // the key left by the previous round.
  for (Case const& c : cases) {
    std::string const before = ReadAll(key_file);
    c.change(key_file);
    EXPECT_EQ(Decrypt(text), "<failed>") << c.name;
    // Looked up before the next Encrypt, which would create the removed file again.
    bool const removed = !std::filesystem::exists(key_file);
    EXPECT_EQ(NLIBCErrGet(), removed ? kErrKeyMissing : kErrDecrypt) << c.name;
    std::string const again = Encrypt("again");
    EXPECT_EQ(Decrypt(again), "again") << c.name;
    EXPECT_NE(ReadAll(key_file), before) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Decrypt(again), "again") << c.name;  // the new key, settled
  }
}

TEST_F(CipherTest, AlteredOrForeignTextFails) {
  std::string const text = Encrypt("secret password");
  // Starts at 3 to skip "v1:" and reaches the last character, where a lax base64 decoder could
  // ignore unused bits.
  for (size_t i = 3; i < text.size(); ++i) {
    std::string altered = text;
    // The substitute differs from the original but stays in the alphabet, so a check of the
    // characters alone would not catch it.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    ClearLastError();
    ASSERT_EQ(Decrypt(altered), "<failed>") << "byte " << i;
    EXPECT_EQ(NLIBCErrGet(), kErrDecrypt);
  }
  // Besides texts without a usable payload, the list has a valid payload under another prefix, and
  // a valid text one character too short and one too long.
  for (std::string const& bad :
       {std::string(""), std::string("secret password"), std::string("v1:"),
        std::string("v2:") + text.substr(3), text.substr(0, text.size() - 1),
        text + "A", std::string("v1:!!!!")}) {
    EXPECT_EQ(Decrypt(bad), "<failed>") << bad;
  }
}

TEST_F(CipherTest, AnotherKeyFileFails) {
  std::string const text = Encrypt("secret");
  // A decryption never creates a key file.
  setenv("NIVO_KEY_FILE", HostPath("other.key").c_str(), 1);
  EXPECT_EQ(Decrypt(text), "<failed>");
  EXPECT_EQ(NLIBCErrGet(), kErrKeyMissing);
  // ModeOf gives -1 for the file that does not exist.
  EXPECT_EQ(ModeOf(HostPath("other.key")), -1);
  WriteAll(HostPath("other.key"), std::string(32, 'k'));
  EXPECT_EQ(Decrypt(text), "<failed>");
  EXPECT_EQ(NLIBCErrGet(), kErrDecrypt);
  unsetenv("NIVO_KEY_FILE");
  // The default key must have survived the failures under the other path.
  EXPECT_EQ(Decrypt(text), "secret");
}

TEST_F(CipherTest, AMalformedKeyFileFails) {
  WriteAll(HostPath("etc/nivo/secret.key"), "short");
  ClearLastError();
  EXPECT_EQ(Encrypt("x"), "<failed>");
  EXPECT_EQ(NLIBCErrGet(), kErrKeyFile);
  // A file of the wrong length is refused, not replaced by a new key.
  EXPECT_EQ(ReadAll(HostPath("etc/nivo/secret.key")), "short");
}

TEST_F(CipherTest, OutputThatDoesNotFitFailsCleanly) {
  std::string const text = Encrypt("0123456789");
  // One more than the text for the terminator. The length is reused for a second encryption of the
  // same plaintext, whose text differs but is as long.
  int const exact = static_cast<int>(text.size()) + 1;
  std::vector<char> out(exact, 'X');
  EXPECT_NE(NLIBCryptSzEncrypt("0123456789", out.data(), exact), 0);
  ClearLastError();
  EXPECT_EQ(NLIBCryptSzEncrypt("0123456789", out.data(), exact - 1), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(NLIBCErrGet(), kErrCipherTooLong);
  // Ten characters and the terminator need 11 bytes, so 10 is the first size that fails.
  EXPECT_EQ(Decrypt(text, 11), "0123456789");
  EXPECT_EQ(Decrypt(text, 10), "<failed>");
  EXPECT_EQ(NLIBCErrGet(), kErrCipherTooLong);
  EXPECT_EQ(NLIBCryptSzEncrypt(nullptr, out.data(), exact), 0);
  EXPECT_EQ(NLIBCryptSzEncrypt("x", nullptr, exact), 0);
  EXPECT_EQ(NLIBCryptSzEncrypt("x", out.data(), 0), 0);
}

}  // namespace
}  // namespace nivo::syslib
