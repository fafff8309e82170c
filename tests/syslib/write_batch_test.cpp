/*
 * Checks write batches: from NIVOWriteBatchBegin to the matching outer NIVOWriteBatchCommit, a
 * thread's settings writes and event records are held back and then stored together. The thread
 * reads its own pending values, while other threads still read the file, which is why the tests
 * start short threads to look or write from outside. At commit the changed keys are merged into
 * the file as it is by then, and event records follow only if the files were stored. The inode of
 * the settings file tells whether it was replaced.
 */
#include "write_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "event_log.h"
#include "kv_file.h"
#include "mail_store.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/log.h"
#include "nivosys_host.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

constexpr char kFile[] = "/etc/nivoinfo.conf";

class WriteBatchTest : public testing::TempRootTest {
 protected:
  // Gives 0 when there is no file. Storing by replacement brings a new inode, so an equal number
  // before and after means the file was left alone.
  ino_t Inode() const {
    struct stat st;
    return lstat(HostPath("etc/nivoinfo.conf").c_str(), &st) == 0 ? st.st_ino
                                                                  : 0;
  }
  // A failed read is recorded as a test failure and then looks like an absent key, so the caller's
  // comparison still runs.
  static std::optional<std::string> Get(char const* key) {
    Result<std::optional<std::string>> value = ReadKey(kFile, key);
    EXPECT_TRUE(value.ok());
    return value.ok() ? value.value() : std::nullopt;
  }
  // What another call (another thread, outside this one's batch) writes.
  static void WriteElsewhere(char const* key, char const* value) {
    // A batch belongs to the thread that began it, so a write from a new thread goes straight to
    // the file. Joining here makes sure it is stored before the caller's next step.
    std::thread([&] {
      ASSERT_TRUE(WriteKeys(kFile, {{key, value}}).ok());
    }).join();
  }
};

TEST_F(WriteBatchTest, ACallSeesItsWritesAndTheFileChangesOnceAtCommit) {
  ASSERT_TRUE(WriteKeys(kFile, {{"keep", "1"}, {"a", "old"}}).ok());
  ino_t const before = Inode();
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("a", "new"), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("b", "x"), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("b", "y"), 0);
  EXPECT_EQ(Get("a"), "new");
  // The second write to "b" replaces the first within the batch, so the check must match "y" and
  // not "x".
  EXPECT_EQ(NLIBCFileCheckKeyValue(kFile, "b", "y", 0), 1);
  // Nothing reached the file, nor another thread's view of it.
  EXPECT_EQ(Inode(), before);
  std::thread([] {
    Result<std::optional<std::string>> a = ReadKey(kFile, "a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.value(), "old");
  }).join();
  ASSERT_EQ(NIVOWriteBatchCommit(), 0);
  EXPECT_NE(Inode(), before);
  // "a" is changed in its place and "b" is appended once with its last value; "keep" is untouched.
  EXPECT_EQ(ReadAll(HostPath("etc/nivoinfo.conf")),
            "keep=\"1\"\na=\"new\"\nb=\"y\"\n");
}

// A handler's conditional store of one file, before its call ends.
TEST_F(WriteBatchTest, ACommitIfUnchangedStoresOnlyWhileTheWatchedKeysHold) {
  // The list ends with a null pointer. "gone" is not in the starting file, to show that a watched
  // key which appears counts as a change too.
  char const* const watched[] = {"rev", "gone", nullptr};
  struct Case {
    char const* name;
    char const* other_key;  // written by another call meanwhile; null: none
    char const* other_value;
    int want;  // NLIBCFileCommitKeysIf's result
    char const* want_a;
  };
  Case const cases[] = {
      {"nobody else wrote", nullptr, nullptr, 0, "mine"},
      {"an unwatched key changed", "other", "2", 0, "mine"},
      {"a watched key changed", "rev", "2", 1, "old"},
      {"a watched absent key appeared", "gone", "x", 1, "old"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteKeys(kFile, {{"a", "old"}, {"rev", "1"}}).ok());
    ASSERT_EQ(NIVOWriteBatchBegin(), 0);
    // Read before the other call writes, so the batch has seen rev as "1" and a later "2" shows up
    // as a change.
    EXPECT_EQ(Get("rev"), "1");  // the call's snapshot
    ASSERT_EQ(NLIBCINFOSetKeyValue("a", "mine"), 0);
    if (c.other_key != nullptr) WriteElsewhere(c.other_key, c.other_value);
    // 0 means stored, 1 refused. With rev changed from "1" to "2" the pending a="mine" is dropped
    // and "a" reads "old" again; with only "other" changed it is stored.
    EXPECT_EQ(NLIBCFileCommitKeysIf(kFile, watched), c.want);
    // Stored before the call ends; refused, the call's write is gone and
    // the call reads the file as it is.
    std::thread([&] { EXPECT_EQ(Get("a"), c.want_a); }).join();
    EXPECT_EQ(Get("a"), c.want_a);
    // Nothing of "a" may be left for the final commit: after a refusal it must not bring "mine"
    // back.
    ASSERT_EQ(NIVOWriteBatchCommit(), 0);
    EXPECT_EQ(Get("a"), c.want_a);
    ASSERT_TRUE(WriteKeys(kFile, {{"other", ""}}).ok());
    // Without the file the next case starts clean; a leftover "gone" or "other" would change what
    // counts as new.
    ASSERT_EQ(NLIBCSysRemove(kFile), 0);
  }
  // Outside a batch every write is stored at once: nothing to do.
  EXPECT_EQ(NLIBCFileCommitKeysIf(kFile, watched), 0);
}

TEST_F(WriteBatchTest, ACallThatChangesNoByteReplacesNothing) {
  ASSERT_TRUE(WriteKeys(kFile, {{"a", "1"}}).ok());
  ino_t const before = Inode();
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  // "a" goes from 1 to 2 and back to 1, so the commit finds the same bytes and must keep the file
  // and its inode.
  ASSERT_EQ(NLIBCINFOSetKeyValue("a", "2"), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("a", "1"), 0);
  ASSERT_EQ(NIVOWriteBatchCommit(), 0);
  EXPECT_EQ(Inode(), before);
  // The same holds outside a batch.
  ASSERT_TRUE(WriteKeys(kFile, {{"a", "1"}}).ok());
  EXPECT_EQ(Inode(), before);
}

TEST_F(WriteBatchTest, OnlyWhatTheCallChangedIsMergedIntoTheFileAsItIsThen) {
  ASSERT_TRUE(WriteKeys(kFile, {{"a", "0"}, {"b", "0"}, {"c", "0"}}).ok());
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  // This read fixes what the batch takes as the old values, so it has to come before the other
  // call's writes.
  EXPECT_EQ(Get("b"), "0");  // the call's snapshot
  WriteElsewhere("b", "theirs");
  WriteElsewhere("c", "theirs");
  ASSERT_EQ(NLIBCINFOSetKeyValue("a", "mine"), 0);
  // Equal to the snapshot's "0", so it is no change of this call and must not undo "theirs" at
  // commit. "c" differs from its snapshot and is written.
  ASSERT_EQ(NLIBCINFOSetKeyValue("b", "0"), 0);  // written back unchanged
  ASSERT_EQ(NLIBCINFOSetKeyValue("c", "mine"), 0);
  // Until the commit the batch goes on reading its own view, though the file already holds
  // "theirs".
  EXPECT_EQ(Get("b"), "0");
  ASSERT_EQ(NIVOWriteBatchCommit(), 0);
  EXPECT_EQ(Get("a"), "mine");
  EXPECT_EQ(Get("b"), "theirs");  // the other call's write survives
  EXPECT_EQ(Get("c"), "mine");    // both changed it: the later commit wins
}

TEST_F(WriteBatchTest, LoginAndPasswordAlwaysComeFromOneCall) {
  ASSERT_TRUE(
      WriteKeys(kFile, {{"eventuser", "u0"}, {"eventpasscrypted", "p0"}}).ok());
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  // By the merge rule for single keys this unchanged login would give way to "u2", leaving it
  // beside the password "p1" of another call. The two keys are therefore merged as a pair: as the
  // password changed, "u0" is written along with it.
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventuser", "u0"), 0);  // unchanged
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventpasscrypted", "p1"), 0);
  WriteElsewhere("eventuser", "u2");
  ASSERT_EQ(NIVOWriteBatchCommit(), 0);
  EXPECT_EQ(Get("eventuser"), "u0");
  EXPECT_EQ(Get("eventpasscrypted"), "p1");
}

TEST_F(WriteBatchTest, ACallThatDoesNotChangeThePasswordKeepsItsCipherText) {
  MailSettings settings;
  settings.auth_type = 1;
  settings.user = "bob";
  settings.pass = "secret";
  ASSERT_TRUE(StoreMailSettings(settings).ok());
  std::optional<std::string> const crypted = Get("eventpasscrypted");
  ASSERT_TRUE(crypted.has_value());
  // Only the server changes, so the stored cipher text must stay byte for byte the same. A
  // different password, further down, must give a different text.
  settings.server = "smtp.example.org";
  ASSERT_TRUE(StoreMailSettings(settings).ok());
  EXPECT_EQ(Get("eventpasscrypted"), crypted);
  settings.pass = "other";
  ASSERT_TRUE(StoreMailSettings(settings).ok());
  EXPECT_NE(Get("eventpasscrypted"), crypted);
}

TEST_F(WriteBatchTest, EventRecordsWaitForTheCommitAndNestedBatchesJoin) {
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  // The second begin joins the open batch, so two commits are needed and only the last one stores
  // anything.
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801006, "", "", "", ""), 0);
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801007, "bob", "", "", ""), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("a", "1"), 0);
  ASSERT_EQ(NIVOWriteBatchCommit(), 0);  // the inner one: nothing yet
  EXPECT_EQ(ReadAll(HostPath("etc/nivoinfo.conf")), "<absent>");
  auto events = ReadRecentEvents(10);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
  ASSERT_EQ(NIVOWriteBatchCommit(), 0);
  EXPECT_EQ(Get("a"), "1");
  events = ReadRecentEvents(10);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  // Records come newest first, so "bob", logged second, is at index 0.
  EXPECT_EQ(events->at(0).text1, "bob");
  EXPECT_EQ(NIVOWriteBatchCommit(), 0);  // without a batch: nothing to do
}

TEST_F(WriteBatchTest, AFileThatCannotBeWrittenFailsTheCommitNotTheOthers) {
  ASSERT_EQ(NIVOWriteBatchBegin(), 0);
  // Writing into the batch succeeds, as the file itself is not replaced until the commit. The
  // error can therefore show up only there.
  ASSERT_EQ(NLIBCFileSetKeyValue("/usr/nivo/etc/nivosmtp.conf", "k", "v",
                                 "%s=\"%s\"\n"),
            0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("a", "1"), 0);
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801006, "", "", "", ""), 0);
  // The file becomes a folder before the commit.
  std::filesystem::create_directories(HostPath("usr/nivo/etc/nivosmtp.conf"));
  // One file fails and the commit reports -1, yet "a" in the other file is stored. The event
  // record is dropped, even though one of the changes did go through.
  EXPECT_EQ(NIVOWriteBatchCommit(), -1);
  EXPECT_NE(NLIBCErrGet(), 0);
  EXPECT_EQ(Get("a"), "1");
  // No record tells of a change that was not stored.
  auto events = ReadRecentEvents(10);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
}

TEST_F(WriteBatchTest, StaleTemporaryFilesAreRemovedAndOnlyThose) {
  // The first two names end in ".tmp-" and twelve characters and lie in two different folders;
  // both must go. ".profile.tmp" has no such ending and must stay, as must the settings file.
  WriteAll(HostPath("etc/.nivoinfo.conf.tmp-0123456789ab"), "half");
  WriteAll(HostPath("run/nivo/.x.conf.tmp-abcdefghijkl"), "half");
  WriteAll(HostPath("etc/.profile.tmp"), "someone else's");
  WriteAll(HostPath("etc/nivoinfo.conf"), "a=\"1\"\n");
  // Returns the number of files removed: 2 now, and 0 on the second run, when none are left.
  EXPECT_EQ(NIVOSettingsRemoveStale(), 2);
  EXPECT_EQ(ReadAll(HostPath("etc/.nivoinfo.conf.tmp-0123456789ab")),
            "<absent>");
  EXPECT_EQ(ReadAll(HostPath("etc/.profile.tmp")), "someone else's");
  EXPECT_EQ(ReadAll(HostPath("etc/nivoinfo.conf")), "a=\"1\"\n");
  EXPECT_EQ(NIVOSettingsRemoveStale(), 0);
}

}  // namespace
}  // namespace nivo::syslib
