// The key=value files through the C functions the module calls, on real
// files under a temporary root.
#include "kv_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

constexpr char kFile[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr char kHostFile[] = "usr/nivo/etc/nivosmtp.conf";

class KvFileTest : public testing::TempRootTest {
 protected:
  // The last error outlives a single call, so it is cleared here; otherwise a test expecting 0
  // could see an error left by an earlier test in the same process.
  void SetUp() override {
    TempRootTest::SetUp();
    ClearLastError();
  }

  // What `sh -c '. FILE; printf %s "$KEY"'` prints.
  static std::string SourceWithShell(std::string const& file,
                                     std::string const& key) {
    // The file path is passed as $0 and sourced from there, while the key is pasted into the
    // script, so it must be a plain variable name. printf %s adds no newline and leaves
    // backslashes alone, which keeps the output comparable byte for byte.
    std::string const command =
        "/bin/sh -c '. \"$0\"; printf %s \"$" + key + "\"' '" + file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char chunk[256];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
      out.append(chunk, got);
    pclose(pipe);
    return out;
  }

  // The buffer is filled with X so that an empty result proves the function wrote a terminating
  // NUL itself. Returning c_str() cuts the copy at that NUL; `result`, if given, receives the raw
  // return code.
  static std::string Get(char const* key, int size = 1024,
                         int* result = nullptr) {
    std::string buffer(size, 'X');
    int const r = NLIBCFileGetKeyValue(kFile, key, buffer.data(), size, 0);
    if (result != nullptr) *result = r;
    return buffer.c_str();
  }
};

TEST_F(KvFileTest, ValuesReadBackIdenticallyHereAndInAShell) {
  // Two of the values below contain a command that would create this file. It must still be absent
  // after the shell has sourced them.
  std::string const marker = HostPath("ran");
  std::string every_byte;  // every byte a value may hold
  for (int c = 0x20; c <= 0xFF; ++c) {
    // 0x20 to 0xFF without 0x7F makes 223 bytes, among them the quote, backslash, dollar and
    // backquote that need escaping.
    if (c != 0x7F) every_byte += static_cast<char>(c);
  }
  struct Case {
    char const* name;
    std::string value;
  } const cases[] = {
      {"double quote", "say \"hi\""},
      {"backslashes", "a\\b\\\\c\\"},
      {"dollar", "$HOME ${PATH} $(touch " + marker + ")"},
      {"backquote", "`touch " + marker + "`"},
      {"single quote", "it's 'quoted'"},
      {"equals and hash", "a=b # not a comment"},
      {"spaces", "  leading and trailing  "},
      {"non-ASCII", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xFF\xFE"},
      {"empty", ""},
      {"everything", "\"\\$`'=# \xC3\xA9"},
      {"every storable byte", every_byte},
  };
  int index = 0;
  for (Case const& c : cases) {
    std::string const key = "key" + std::to_string(index++);
    ASSERT_EQ(NLIBCFileSetKeyValue(kFile, key.c_str(), c.value.c_str(),
                                   "%s=\"%s\"\n"),
              0)
        << c.name;
    int result = 0;
    EXPECT_EQ(Get(key.c_str(), 1024, &result), c.value) << c.name;
    // The result is positive even for the empty value. An absent key gives 0, so the return code,
    // not the buffer, tells the two apart.
    EXPECT_GT(result, 0) << c.name;
    EXPECT_EQ(SourceWithShell(HostPath(kHostFile), key), c.value) << c.name;
    EXPECT_NE(NLIBCFileCheckKeyValue(kFile, key.c_str(), c.value.c_str(), 0), 0)
        << c.name;
  }
  EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the shell ran something";
  EXPECT_EQ(ModeOf(HostPath(kHostFile)), 0600);
}

TEST_F(KvFileTest, ControlCharactersAreRefusedAndTheFileIsUntouched) {
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "keep", "old", nullptr), 0);
  std::string const before = ReadAll(HostPath(kHostFile));
  for (char const* bad : {"a\nb", "a\rb", "tab\there", "bell\a", "del\x7F"}) {
    // Cleared in each pass, so that the code, file and line checked below come from this call and
    // not from the previous refusal.
    ClearLastError();
    EXPECT_LT(NLIBCFileSetKeyValue(kFile, "keep", bad, nullptr), 0) << bad;
    EXPECT_EQ(NLIBCErrGet(), kErrValueRefused) << bad;
    EXPECT_STRNE(NLIBCErrorGetFile(), "");
    EXPECT_GT(NLIBCErrorGetLine(), 0);
    // The call that writes the info file applies the same rule to values.
    EXPECT_LT(NLIBCINFOSetKeyValue("keep", bad), 0) << bad;
  }
  // NUL cannot pass through a C string; the C++ interface refuses it too,
  // and a refused batch writes none of its keys.
  Status const status =
      WriteKeys(kFile, {{"other", "fine"}, {"keep", std::string("a\0b", 3)}});
  EXPECT_EQ(status.code(), kErrValueRefused);
  EXPECT_EQ(ReadAll(HostPath(kHostFile)), before);
}

TEST_F(KvFileTest, AbsentFileAndKeyReadAsNoValue) {
  EXPECT_EQ(Get("smtp_refresh_token"), "");
  // A value the call would not return by itself, so the 0 expected below must have come from the
  // call.
  int result = -5;
  Get("smtp_refresh_token", 16, &result);
  EXPECT_EQ(result, 0);
  // A missing file or key is an ordinary answer and sets no error.
  EXPECT_EQ(NLIBCErrGet(), 0);
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 0);
  Get("b", 16, &result);
  EXPECT_EQ(result, 0);
  // An absent key does not match the empty string, and the next check shows that a trailing blank
  // makes a difference: the comparison is exact.
  EXPECT_EQ(NLIBCFileCheckKeyValue(kFile, "b", "", 0), 0);
  EXPECT_EQ(NLIBCFileCheckKeyValue(kFile, "a", "1 ", 0), 0);
  EXPECT_EQ(NLIBCFileCheckKeyValue(kFile, "a", "1", 0), 1);
}

TEST_F(KvFileTest, ValueTooLongForTheBufferFailsWithAnEmptyBuffer) {
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "v", "0123456789abcdef", nullptr), 0);
  int result = 0;
  // The value is not shortened to fit. The caller gets an empty string, a negative result and an
  // error code, so a cut-off value cannot pass for the stored one.
  EXPECT_EQ(Get("v", 16, &result), "");  // 16 bytes need 17 with the NUL
  EXPECT_LT(result, 0);
  EXPECT_EQ(NLIBCErrGet(), kErrValueTooLong);
  // The smallest buffer that works: 16 characters and the NUL.
  EXPECT_EQ(Get("v", 17, &result), "0123456789abcdef");
  EXPECT_GT(result, 0);
}

TEST_F(KvFileTest, AFileThatCannotBeReadIsAFailureAndIsNotReplaced) {
  // A folder in the file's place makes reading fail for every user. Taking away permissions would
  // not do so when the tests run as root.
  std::filesystem::create_directories(HostPath(kHostFile));  // a folder
  int result = 0;
  Get("a", 16, &result);
  EXPECT_LT(result, 0);
  EXPECT_EQ(NLIBCErrGet(), kErrNotRegular);
  // The check has no separate failure result: an unreadable file gives 0, like a mismatch. It is
  // not treated as a file with empty values either, although the value compared here is empty.
  EXPECT_EQ(NLIBCFileCheckKeyValue(kFile, "a", "", 0), 0);
  EXPECT_LT(NLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 0);
  // A write starts from the current contents. If a failed read counted as an empty file, the write
  // would replace what is there and lose it.
  EXPECT_TRUE(std::filesystem::is_directory(HostPath(kHostFile)));
}

TEST_F(KvFileTest, SymbolicLinksAreNotFollowed) {
  std::string const target = HostPath("target.conf");
  WriteAll(target, "a=\"secret\"\n");
  std::filesystem::create_directories(HostPath("usr/nivo/etc"));
  // The link points at a well-formed file, so it is the link itself that the calls below turn
  // down, not the contents.
  std::filesystem::create_symlink(target, HostPath(kHostFile));
  int result = 0;
  EXPECT_EQ(Get("a", 64, &result), "");
  EXPECT_LT(result, 0);
  EXPECT_LT(NLIBCFileSetKeyValue(kFile, "a", "changed", nullptr), 0);
  EXPECT_LT(NLIBCFileTouch(kFile), 0);
  // The link counts as absent although its target exists, which agrees with the refusal to read or
  // write through it.
  EXPECT_EQ(NLIBCFileExist(kFile), 0);
  EXPECT_EQ(ReadAll(target), "a=\"secret\"\n");
}

TEST_F(KvFileTest, WritesKeepOtherKeysAndForeignLines) {
  // A comment, a bare value and a line that is no key line at all stand around the key to be
  // changed. They must come back byte for byte.
  WriteAll(HostPath(kHostFile),
           "# written by hand\nsmtp_timeout=30\nodd line\nx=\"1\"\n");
  // An existing key keeps its place in the file, while the new key y goes to the end.
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "x", "2", nullptr), 0);
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "y", "3", nullptr), 0);
  EXPECT_EQ(ReadAll(HostPath(kHostFile)),
            "# written by hand\nsmtp_timeout=30\nodd line\nx=\"2\"\ny=\"3\"\n");
  EXPECT_EQ(Get("smtp_timeout"), "30");
}

TEST_F(KvFileTest, RefusesBadArguments) {
  char buffer[16];
  // The calls run while this array is being initialised, in the order listed. The loop below
  // merely looks at their results, and the checks after it see the combined effect of all of them.
  struct Case {
    char const* name;
    int result;
  } const cases[] = {
      {"null path", NLIBCFileGetKeyValue(nullptr, "a", buffer, 16, 0)},
      {"zero size", NLIBCFileGetKeyValue(kFile, "a", buffer, 0, 0)},
      {"flags", NLIBCFileGetKeyValue(kFile, "a", buffer, 16, 1)},
      {"relative path", NLIBCFileGetKeyValue("etc/x", "a", buffer, 16, 0)},
      {"dot dot", NLIBCFileSetKeyValue("/etc/../../x", "a", "1", nullptr)},
      {"other format", NLIBCFileSetKeyValue(kFile, "a", "1", "%s=%s\n")},
      {"printf format", NLIBCFileSetKeyValue(kFile, "a", "1", "%n%s%s")},
      {"bad key", NLIBCFileSetKeyValue(kFile, "a b", "1", nullptr)},
      {"key with equals", NLIBCFileSetKeyValue(kFile, "a=b", "1", nullptr)},
      {"null value", NLIBCFileSetKeyValue(kFile, "a", nullptr, nullptr)},
      {"info null key", NLIBCINFOSetKeyValue(nullptr, "x")},
      {"touch folder path", NLIBCFileTouch("/tmp/")},
      {"touch runtime folder", NLIBCFileTouch("/tmp")},
      {"set dot", NLIBCFileSetKeyValue("/etc/.", "a", "1", nullptr)},
  };
  for (Case const& c : cases) EXPECT_LT(c.result, 0) << c.name;
  EXPECT_FALSE(std::filesystem::exists(HostPath(kHostFile)));
  // Paths below /tmp are kept in run/nivo under the root, so the refused touch of /tmp itself must
  // not have created that folder.
  EXPECT_FALSE(std::filesystem::exists(HostPath("run")));
  // The path begins with the same four characters as /tmp but is not inside it. A plain prefix
  // comparison would send it to the wrong place.
  ASSERT_EQ(NLIBCFileTouch("/tmpfile"), 0);  // not the runtime folder
  EXPECT_EQ(NLIBCFileExist("/tmpfile"), 1);
}

TEST_F(KvFileTest, InfoFileTouchExistAndRemove) {
  ASSERT_EQ(NLIBCINFOSetKeyValue("sendnewusermail", "yes"), 0);
  // NLIBCINFOSetKeyValue takes no path; reading /etc/nivoinfo.conf directly shows where it stores
  // the key.
  EXPECT_NE(
      NLIBCFileCheckKeyValue("/etc/nivoinfo.conf", "sendnewusermail", "yes", 0),
      0);
  EXPECT_EQ(ModeOf(HostPath("etc/nivoinfo.conf")), 0600);

  // The caller names a path in /tmp, but the file is created in run/nivo under the root, in a
  // folder with mode 0700. The checks on HostPath below follow that mapping.
  char const* const errfile = "/tmp/nivosmtp_errmsg.123";
  EXPECT_EQ(NLIBCFileExist(errfile), 0);
  ASSERT_EQ(NLIBCFileTouch(errfile), 0);
  EXPECT_EQ(NLIBCFileExist(errfile), 1);
  EXPECT_EQ(ModeOf(HostPath("run/nivo")), 0700);
  EXPECT_EQ(ModeOf(HostPath("run/nivo/nivosmtp_errmsg.123")), 0600);
  ASSERT_EQ(NLIBCFileSetKeyValue(errfile, "smtp_err_msg", "550 no", nullptr),
            0);
  // Unlike the usual touch command, this one empties a file that already has contents.
  ASSERT_EQ(NLIBCFileTouch(errfile), 0);  // truncates
  EXPECT_EQ(ReadAll(HostPath("run/nivo/nivosmtp_errmsg.123")), "");
  ASSERT_EQ(NLIBCSysRemove(errfile), 0);
  EXPECT_EQ(NLIBCFileExist(errfile), 0);
  // Removing a file a second time is reported as an error, so a caller that does not mind has to
  // look for kErrNotFound.
  EXPECT_LT(NLIBCSysRemove(errfile), 0);
  EXPECT_EQ(NLIBCErrGet(), kErrNotFound);
  // Only the files themselves are left: no temporary file stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(HostPath("run/nivo")));

  // A runtime file is emptied in place, its mode made 0600; one with a
  // second name is replaced instead, and the other name keeps its bytes.
  std::string const host = HostPath("run/nivo/nivosmtp_errmsg.123");
  WriteAll(host, "smtp_err_msg=\"old\"\n");
  // A wider mode is set on purpose: emptying the file has to narrow it again as well.
  std::filesystem::permissions(host, std::filesystem::perms(0644));
  ASSERT_EQ(NLIBCFileTouch(errfile), 0);
  EXPECT_EQ(ReadAll(host), "");
  EXPECT_EQ(ModeOf(host), 0600);
  WriteAll(host, "smtp_err_msg=\"old\"\n");
  // Both names share one set of bytes, so emptying the file in place would empty the other name
  // too. The touch has to put a new file under the first name instead.
  std::filesystem::create_hard_link(host, HostPath("elsewhere"));
  ASSERT_EQ(NLIBCFileTouch(errfile), 0);
  EXPECT_EQ(ReadAll(host), "");
  EXPECT_EQ(ReadAll(HostPath("elsewhere")), "smtp_err_msg=\"old\"\n");
}

TEST_F(KvFileTest, ReadsSeeChangesMadeBehindTheCache) {
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 0);
  EXPECT_EQ(Get("a"), "1");
  // Same size, same folder: another program rewrites the file in place.
  WriteAll(HostPath(kHostFile), "a=\"2\"\n");
  EXPECT_EQ(Get("a"), "2");
  // A removed file must read as having no value, even though its last contents were read a moment
  // ago.
  std::filesystem::remove(HostPath(kHostFile));
  EXPECT_EQ(Get("a"), "");
}

// Each replaced file is held across its rename and let go on another
// thread: none is kept, so the blocks of old versions are freed and the
// process's descriptors do not run out.
TEST_F(KvFileTest, ReplacedVersionsAreLetGo) {
  // Counts the entries of /proc/self/fd. The descriptor that the iterator itself opens is included
  // in each count, so it cancels out when two counts are compared.
  auto open_fds = [] {
    int count = 0;
    for (auto const& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  // What the library opens once (its change watch) is open from here on.
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "start", nullptr), 0);
  EXPECT_EQ(Get("a"), "start");
  // A second write replaces an existing file, which the first did not, so anything this path opens
  // once is also part of the starting count.
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "next", nullptr), 0);
  EXPECT_EQ(Get("a"), "next");
  int const before = open_fds();
  // One descriptor kept per replacement would add about 300 to the count, far more than any noise.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", std::to_string(i).c_str(),
                                   nullptr),
              0);
  }
  EXPECT_EQ(Get("a"), "299");
  int after = open_fds();
  // The release happens on another thread, so the count may lag behind the last write. The wait
  // ends as soon as the count is back down, and after 200 steps of 10 ms, about two seconds, at
  // the latest.
  for (int wait = 0; wait < 200 && after > before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = open_fds();
  }
  // Not an exact match, because the starting count may itself include a replaced file that had not
  // been let go yet.
  EXPECT_LE(after, before);
  struct stat st;
  ASSERT_EQ(stat(HostPath(kHostFile).c_str(), &st), 0);
  // Holding the old version across the rename must not leave the current file with a second name.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(KvFileTest, ASettledFileIsStillSeenToChange) {
  // A file unchanged for a while is checked by its stat alone; a same-size
  // rewrite in place that even puts the old modification time back is still
  // seen, because its change time moved.
  WriteAll(HostPath(kHostFile), "a=\"3\"\n");
  struct timespec const old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, HostPath(kHostFile).c_str(), old_times, 0), 0);
  // The wait has to follow utimensat, because that call moves the change time to now even as it
  // sets an old modification time. The file is unchanged only from that point on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // Read twice, so that the second read finds a file already known and unchanged.
  EXPECT_EQ(Get("a"), "3");
  EXPECT_EQ(Get("a"), "3");
  {
    // Opening with in and out together does not truncate, so the file keeps its identity and size.
    // Position 3 is the digit in a="3", after the a, the equals sign and the quote.
    std::fstream in_place(HostPath(kHostFile),
                          std::ios::in | std::ios::out | std::ios::binary);
    in_place.seekp(3);
    in_place.put('4');
  }
  // Restoring the modification time leaves size, file and modification time all as they were. The
  // change time cannot be set by a program, which makes it the one sign left.
  ASSERT_EQ(utimensat(AT_FDCWD, HostPath(kHostFile).c_str(), old_times, 0), 0);
  EXPECT_EQ(Get("a"), "4");
  // A write through the library must also be seen at once, after the change made behind its back.
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "5", nullptr), 0);
  EXPECT_EQ(Get("a"), "5");
}

// Works like errno: a successful call does not reset the error, so the return value decides
// whether a call failed and the last error only says why.
TEST_F(KvFileTest, SuccessLeavesTheLastErrorAsItWas) {
  EXPECT_LT(NLIBCFileSetKeyValue(kFile, "a", "x\n", nullptr), 0);
  int const line = NLIBCErrorGetLine();
  ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 0);
  EXPECT_EQ(NLIBCErrGet(), kErrValueRefused);
  EXPECT_EQ(NLIBCErrorGetLine(), line);
}

}  // namespace
}  // namespace nivo::syslib
