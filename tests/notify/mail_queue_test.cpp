// The notification queue on a temporary root: the C entry and its checks,
// the switches, retry and remove, and many processes queueing at once.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "error_codes.h"
#include "nivo/error.h"
#include "nivo/mail.h"
#include "queue/queue_settings.h"
#include "queue/queue_store.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;

// Drives the notification queue on a temporary root through the C entry and the mailqueue calls,
// then reads the outcome back with ListQueue and CountQueue or straight from the SQLite file.
// SetUp writes the settings file first, so a test starts with mail on and welcome mail off; a test
// that needs other switches rewrites the file between two calls. Row states that a delivery would
// leave behind are set by SQL, as nothing is delivered here. The retry delay is tested without the
// fixture, since it is computed from settings and a number alone.
class MailQueueTest : public testing::TempRootTest {
 protected:
  // The base goes first: the settings file is written below the root that it prepares.
  void SetUp() override {
    TempRootTest::SetUp();
    Switches("yes", "no");
  }
  // Writes both keys every time, so a caller has to state the switch it does not care about too.
  void Switches(char const* mail, char const* welcome) {
    WriteAll(HostPath("etc/nivoinfo.conf"),
             std::string("smtp_mail_enabled=\"") + mail +
                 "\"\nsendnewusermail=\"" + welcome + "\"\n");
  }
  // Gives -1 when counting fails, which no expected count equals, so the comparison in the test
  // fails as well. EXPECT is used because an ASSERT can only stand in a function that returns
  // void.
  int64_t Count() {
    auto count = mq::CountQueue();
    EXPECT_TRUE(count.ok()) << count.status().message();
    return count.ok() ? count.value() : -1;
  }
  // Opens a connection of its own, apart from the queue's code. An ASSERT that fails here leaves
  // only this helper, and the test goes on.
  void Sql(std::string const& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HostPath("var/lib/nivo/mailqueue.db").c_str(), &db),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
};

TEST_F(MailQueueTest, CEntryQueuesDurablyAndListsNewestFirst) {
  // The list carries no length; the null pointer ends it.
  char const* to[] = {"ops@example.com", "backup@example.com", nullptr};
  long long first =
      NIVOMailQueueMessage("DiskFailed", "Disk 2 failed", "Replace it.\n", to);
  // A null list, unlike an empty one, means the stored recipients. The row then has
  // stored_recipients set and an empty "to", as checked below.
  long long second =
      NIVOMailQueueMessage("RaidDegraded", "RAID 1 degraded", "", nullptr);
  ASSERT_GT(first, 0);
  ASSERT_EQ(second, first + 1);
  // The database holds mail texts and addresses, so its mode must shut out group and others.
  EXPECT_EQ(ModeOf(HostPath("var/lib/nivo/mailqueue.db")), 0600);

  auto items = mq::ListQueue(10);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items.value().size(), 2u);
  // The list runs from newest to oldest, so index 0 is the second message.
  mq::QueueItem const& newest = items.value()[0];
  mq::QueueItem const& oldest = items.value()[1];
  EXPECT_EQ(newest.id, second);
  EXPECT_TRUE(newest.stored_recipients);
  EXPECT_TRUE(newest.to.empty());
  EXPECT_EQ(oldest.subject, "Disk 2 failed");
  EXPECT_EQ(oldest.to, (std::vector<std::string>{"ops@example.com",
                                                 "backup@example.com"}));
  for (auto const& item : items.value()) {
    EXPECT_EQ(item.status, "queued");
    EXPECT_EQ(item.attempts, 0);
    // A queued row has to carry the time of its next attempt; a row that will not be sent has
    // none, as the test of the switches shows.
    ASSERT_TRUE(item.next_attempt.has_value());
    EXPECT_EQ(item.message_id.front(), '<');
    EXPECT_NE(item.message_id.find('@'), std::string::npos);
  }
  EXPECT_NE(newest.message_id, oldest.message_id);
}

TEST_F(MailQueueTest, BadInputIsRefusedAndNothingIsWritten) {
  struct Case {
    char const* name;
    std::string subject;
    std::string body;
    std::vector<char const*> to;  // empty: stored recipients
    int code;
  };
  // Each case spoils one argument. A line break in a subject or address could start a new header
  // or SMTP command. For UTF-8, \xC3 must be followed by a continuation byte and "(" is none, \xFF
  // occurs nowhere, and \xC0\xAF is a two-byte form of "/", which has to be written in one. Bad
  // content gives kErrValueRefused, a bad event name kErrInvalidArgument.
  std::vector<Case> const cases = {
      {"Event", "a\rb", "", {}, kErrValueRefused},
      {"Event", "a\nBcc: x@evil.example", "", {}, kErrValueRefused},
      {"Event", "", "", {}, kErrValueRefused},
      {"Event", "tab\there", "", {}, kErrValueRefused},
      {"Event", "bad \xC3(", "", {}, kErrValueRefused},
      {"Event", "ok", "bad \xFF body", {}, kErrValueRefused},
      {"Event", "ok", "overlong \xC0\xAF", {}, kErrValueRefused},
      {"Event", "ok", "", {"a@x.example\r\nRCPT TO:<b@y>"}, kErrValueRefused},
      {"Event", "ok", "", {"no-at-sign"}, kErrValueRefused},
      {"Event", "ok", "", {"a b@x.example"}, kErrValueRefused},
      {"", "ok", "", {}, kErrInvalidArgument},
      {"bad name!", "ok", "", {}, kErrInvalidArgument},
  };
  for (Case const& c : cases) {
    // The case is const, so the terminating null goes on a copy. That copy is never empty, which
    // is why the call below looks at c.to to decide whether to pass a null list.
    std::vector<char const*> to = c.to;
    to.push_back(nullptr);
    long long id =
        NIVOMailQueueMessage(c.name, c.subject.c_str(), c.body.c_str(),
                             c.to.empty() ? nullptr : to.data());
    EXPECT_LT(id, 0) << c.subject << " / " << c.body;
    EXPECT_EQ(NLIBCErrGet(), c.code) << c.subject << " / " << c.body;
  }
  // An empty list is no recipient at all, not the stored ones.
  char const* none[] = {nullptr};
  EXPECT_LT(NIVOMailQueueMessage("Event", "ok", "", none), 0);
  EXPECT_LT(NIVOMailQueueMessage(nullptr, "ok", "", nullptr), 0);
  // One count at the end covers every refused call above: a single row left by any of them would
  // show here.
  EXPECT_EQ(Count(), 0);
}

// Calls Enqueue directly, as the C entry has no argument for an original message.
TEST_F(MailQueueTest, AnOriginalIsKeptByteForByteOrRefusedWhole) {
  auto local = [](std::string original) {
    mq::NewNotification n;
    n.name = "sendmail";
    n.subject = "local";
    n.original = std::move(original);
    return n;
  };
  // The length 15 is spelled out because a string built from the bare literal would end at the
  // NUL: 12 bytes up to the blank line, then "a", NUL and "b". The last case has 8 << 20 = 8388608
  // bytes of body after 12 bytes of header, so it is 12 bytes over 8 MiB.
  struct Refused {
    char const* name;
    std::string original;
  } const refused[] = {
      {"blank", " \n\r\n"},
      {"a NUL byte", std::string("Subject: x\n\na\0b", 15)},
      {"over 8 MiB", "Subject: x\n\n" + std::string(8 << 20, 'x')},
  };
  for (auto const& c : refused) {
    auto id = mq::Enqueue(local(c.original));
    EXPECT_FALSE(id.ok()) << c.name;
    if (!id.ok()) {
      EXPECT_EQ(id.status().code(), kErrValueRefused) << c.name;
    }
  }
  EXPECT_EQ(Count(), 0);

  // Any other bytes, not UTF-8 ones only, come back as they went in.
  std::string const original = "Subject: x\r\n\r\nLatin-1 \xe9\xff\r\n";
  auto id = mq::Enqueue(local(original));
  ASSERT_TRUE(id.ok()) << id.status().message();
  // Reads the row with plain SQLite calls, so that the stored bytes are compared and not what the
  // queue's own code makes of them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(HostPath("var/lib/nivo/mailqueue.db").c_str(), &db),
            SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT typeof(original), original FROM"
                               " notifications",
                               -1, &select, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  // The value has to be stored as a blob: SQLite treats text as being in the database's encoding,
  // while these bytes are not valid UTF-8.
  EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(select, 0)),
               "blob");
  // A blob has no terminator, so its length comes from sqlite3_column_bytes. The copy has to be
  // made before the statement is finalized, which releases the column's memory.
  EXPECT_EQ(
      std::string(static_cast<char const*>(sqlite3_column_blob(select, 1)),
                  sqlite3_column_bytes(select, 1)),
      original);
  // Finalize comes before close: sqlite3_close refuses to close a connection that still has an
  // open statement.
  sqlite3_finalize(select);
  sqlite3_close(db);
}

TEST_F(MailQueueTest, SeveralAreQueuedInOneCommitOrNotAtAll) {
  auto copy = [](std::string to) {
    mq::NewNotification n;
    n.name = "sendmail";
    n.subject = "copies";
    n.recipients = std::vector<std::string>{std::move(to)};
    return n;
  };
  // The bad address is in the second copy on purpose of order: if rows were committed one by one,
  // the valid first copy would stay behind and the count below would be 1.
  auto refused = mq::EnqueueAll({copy("a@x.example"), copy("not-an-address")});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), kErrValueRefused);
  EXPECT_EQ(Count(), 0);
  // An empty batch is an error, not a success with no ids.
  EXPECT_FALSE(mq::EnqueueAll({}).ok());

  auto ids = mq::EnqueueAll({copy("a@x.example"), copy("b@x.example")});
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  ASSERT_EQ(ids.value().size(), 2u);
  // The ids follow the order of the copies passed in, so the newest-first list below shows b
  // before a.
  EXPECT_EQ(ids.value()[1], ids.value()[0] + 1);
  auto items = mq::ListQueue(10);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items.value().size(), 2u);
  EXPECT_EQ(items.value()[0].to, std::vector<std::string>{"b@x.example"});
  EXPECT_EQ(items.value()[1].to, std::vector<std::string>{"a@x.example"});
  // Copies of one message: one Message-ID, one turn of the rate limit.
  EXPECT_EQ(items.value()[0].message_id, items.value()[1].message_id);
}

// The two switches work differently. With welcome mail off the message is refused and no row is
// written; with all mail off the row is written but marked as not sent.
TEST_F(MailQueueTest, SwitchesDecideWhatIsQueued) {
  char const* to[] = {"new@example.com", nullptr};
  EXPECT_LT(NIVOMailQueueMessage("NewUserWelcome", "Welcome", "Hi", to), 0);
  EXPECT_EQ(NLIBCErrGet(), kErrWelcomeMailOff);
  EXPECT_EQ(Count(), 0);

  // The same process now gets a different answer, so the switches must not be kept from the
  // earlier call.
  Switches("yes", "yes");
  EXPECT_GT(NIVOMailQueueMessage("NewUserWelcome", "Welcome", "Hi", to), 0);

  Switches("no", "yes");
  long long off = NIVOMailQueueMessage("DiskFailed", "Disk 2", "x", nullptr);
  // Success although mail is off: the caller gets a row id, and the row tells why nothing went
  // out.
  ASSERT_GT(off, 0);
  // A limit of 1 returns the row just added; the welcome mail queued before it is older.
  auto items = mq::ListQueue(1);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items.value()[0].status, "not_sent");
  EXPECT_FALSE(items.value()[0].next_attempt.has_value());
  EXPECT_NE(items.value()[0].last_reply.find("switched off"),
            std::string::npos);
}

TEST_F(MailQueueTest, UnreadableSwitchesNameTheFileWhereItIs) {
  std::string const file = HostPath("etc/nivoinfo.conf");
  ASSERT_EQ(std::remove(file.c_str()), 0);
  // A folder cannot be read as a file by any user, whereas a file without read permission would
  // still open for root.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  mq::NewNotification n;
  n.name = "DiskFailed";
  n.subject = "Disk 2";
  auto id = mq::Enqueue(n);
  ASSERT_FALSE(id.ok());
  // The input is fine here, so the code is the queue's own error and not kErrValueRefused.
  EXPECT_EQ(id.status().code(), kErrQueue);
  EXPECT_EQ(id.status().message(),
            "cannot read the settings file " + file + ": not a regular file");
  rmdir(file.c_str());
  EXPECT_EQ(Count(), 0);
}

TEST_F(MailQueueTest, SendMessageQueuesEveryNameButTheTestMail) {
  // This entry returns 0 for success, not the row id that NIVOMailQueueMessage gives.
  ASSERT_EQ(NIVOMailSendMessage("RaidDegraded", "RAID 1 degraded",
                                "Disk 3 left the array.", nullptr),
            0);
  EXPECT_EQ(NLIBCErrGet(), 0);
  EXPECT_EQ(Count(), 1);
  // A refused notification reads as "not sent", like a failed test mail.
  EXPECT_LT(NIVOMailSendMessage("RaidDegraded", "a\nb", "x", nullptr), 0);
  // The queue entry reports a line break in the subject as kErrValueRefused; through this entry
  // the caller sees the general code instead.
  EXPECT_EQ(NLIBCErrGet(), NIVO_ERR_MAIL_NOT_SENT);
  EXPECT_EQ(Count(), 1);
}

TEST_F(MailQueueTest, RetryAndRemove) {
  long long id = NIVOMailQueueMessage("Event", "s", "b", nullptr);
  ASSERT_GT(id, 0);
  // Puts the only row into the state of a mail that was given up: failed, with no next attempt.
  Sql("UPDATE notifications SET status = 'failed', next_attempt = NULL");
  auto retried = mq::RetryQueued(id);
  ASSERT_TRUE(retried.ok());
  // The value is the number of rows put back into the queue, not an id.
  EXPECT_EQ(retried.value(), 1);
  auto items = mq::ListQueue(1);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items.value()[0].status, "queued");

  Sql("UPDATE notifications SET status = 'sent', next_attempt = NULL");
  // The row exists but was sent, so a retry would deliver it twice; that is an invalid argument.
  // An id without a row is kErrNotFound instead.
  EXPECT_EQ(mq::RetryQueued(id).status().code(), kErrInvalidArgument);
  EXPECT_EQ(mq::RetryQueued(id + 100).status().code(), kErrNotFound);
  // Retrying "all" touches only rows that wait.
  auto all = mq::RetryQueued(std::nullopt);
  ASSERT_TRUE(all.ok());
  // The only row is marked sent, so nothing matches. With no id given that is a success with 0
  // rows, not an error.
  EXPECT_EQ(all.value(), 0);

  EXPECT_TRUE(mq::RemoveQueued(id).ok());
  // Removing is not idempotent: the second call for the same id reports that the row is missing.
  EXPECT_EQ(mq::RemoveQueued(id).code(), kErrNotFound);
  EXPECT_EQ(Count(), 0);
}

TEST_F(MailQueueTest, EightProcessesQueueingAtOnceLoseNothing) {
  constexpr int kProcesses = 8, kEach = 125;
  // Queued before the fork, so the database already exists when the children start. It is also the
  // extra 1 in the count at the end.
  ASSERT_GT(NIVOMailQueueMessage("Event", "create", "", nullptr), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child only counts its failures and reports them through its exit status, because test
      // expectations recorded in a child never reach the parent.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string subject =
            "process " + std::to_string(p) + " item " + std::to_string(i);
        if (NIVOMailQueueMessage("Event", subject.c_str(), "b", nullptr) <= 0)
          ++failures;
      }
      // _exit keeps the child from running on into the rest of the test, and skips the exit
      // handlers and the buffered output it copied from the parent.
      _exit(failures > 0 ? 1 : 0);
    }
    children.push_back(pid);
  }
  // Waiting for each child has to come before the counts below, or rows could still be arriving.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // There are 1001 rows and the limit is 1000, so the oldest one, "create", drops out. What
  // remains are the children's 8 * 125 = 1000 rows, each with its own subject.
  auto items = mq::ListQueue(1000);
  ASSERT_TRUE(items.ok());
  std::set<std::string> subjects, ids;
  for (auto const& item : items.value()) {
    subjects.insert(item.subject);
    ids.insert(item.message_id);
  }
  EXPECT_EQ(Count(), kProcesses * kEach + 1);
  EXPECT_EQ(subjects.size(), 1000u);
  // Message-IDs must differ across processes too, not just within one.
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(RetryDelayTest, DoublesFromTheFirstWaitUpToTheLongest) {
  mq::QueueSettings settings;  // 60 s doubling to 3600 s
  // The wait is 60 * 2^(attempts - 1) up to the longest: attempt 6 gives 60 * 32 = 1920, attempt 7
  // would give 3840 and is cut to 3600. At 500 the power itself would overflow 64 bits, so the cap
  // has to apply before that.
  std::vector<std::pair<int64_t, int64_t>> const cases = {
      {1, 60}, {2, 120}, {3, 240}, {6, 1920}, {7, 3600}, {500, 3600}};
  for (auto [attempts, delay] : cases)
    EXPECT_EQ(mq::RetryDelay(settings, attempts), delay) << attempts;
}

}  // namespace
}  // namespace nivo::syslib
