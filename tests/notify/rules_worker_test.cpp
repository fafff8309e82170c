// The delivery worker with items the rules would give, on a temporary root
// and against the tests' real SMTP server (tests/browser/smtp_server.py,
// aiosmtpd): a rule's digest is one mail per rule and destination, quiet
// hours and a mute release their items singly, the end of a mute sends
// what it held now, and a rule's own limit holds only that rule's mails.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "nivo/file.h"
#include "nivo/mail.h"
#include "nivo/notify.h"
#include "queue/held_release.h"
#include "queue/item_enqueue.h"
#include "queue/queue_store.h"
#include "temp_root.h"
#include "worker/queue_worker.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;
using notify::Destination;
using notify::When;

// The test server as a child process: its first line is {"port": N, ...},
// each further one a message it took.
class SmtpServer {
 public:
  // Any failure on the way leaves port_ at 0, which SetUp checks, as a constructor cannot end the
  // test itself.
  SmtpServer() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      // Without this the child would hold the writing end of its own stdin open, and would never
      // see the end of input that is meant to stop it.
      close(in[1]);
      execl("/usr/bin/python3", "python3",
            NIVO_SOURCE_DIR "/tests/browser/smtp_server.py", "--user", "u",
            "--password", "p", static_cast<char*>(nullptr));
      // Reached only when execl fails. The exit closes the pipe, so the parent's wait for the
      // first line ends at once.
      _exit(127);
    }
    // With the parent's copy closed, reading reports the end of the stream once the server is
    // gone.
    close(out[1]);
    close(in[0]);
    from_ = out[0];
    to_ = in[1];
    std::string first = Line(10000);
    std::size_t const at = first.find("\"port\": ");
    // The searched text is 8 characters long, and stoi stops at the first character that is no
    // digit: {"port": 2525, ... gives 2525.
    if (at != std::string::npos) port_ = std::stoi(first.substr(at + 8));
  }
  ~SmtpServer() {
    // Has to come before waitpid, which would otherwise wait for a server that is still waiting
    // for input. The checks cover a constructor that returned early.
    if (to_ >= 0) close(to_);  // end of stdin stops it
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_ >= 0) close(from_);
  }
  int port() const { return port_; }

  // The messages (one JSON line each) that arrive within `ms`.
  std::vector<std::string> Messages(std::size_t count, int ms) {
    // One end time for the whole call, so several messages share `ms` instead of getting that long
    // each.
    auto const end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The list keeps growing over the life of the server, so `count` is a total and not a number
    // of new messages. After two have been taken, Messages(3, 1500) waits for a third, and a size
    // of still 2 proves that none came.
    while (messages_.size() < count) {
      int const left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              end - std::chrono::steady_clock::now())
              .count());
      if (left <= 0) break;
      std::string line = Line(left);
      if (line.empty()) break;
      messages_.push_back(line);
    }
    return messages_;
  }

 private:
  // Gives "" on a timeout or when the stream ends. Bytes of an unfinished line stay in the buffer
  // for the next call, and `ms` limits each wait for data, not the whole line.
  std::string Line(int ms) {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return "";
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t const end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    // One read can bring several lines; what follows the first is kept for later calls.
    buffer_.erase(0, end + 1);
    return line;
  }
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1, port_ = 0;
  std::string buffer_;
  std::vector<std::string> messages_;
};

bool Has(std::string const& text, std::string const& part) {
  return text.find(part) != std::string::npos;
}

class RulesWorkerTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // Stops here when the server did not start, before any mail is queued for it.
    ASSERT_GT(server_.port(), 0);
    WriteAll(HostPath("etc/nivoinfo.conf"),
             "smtp_mail_enabled=\"yes\"\nsendnewusermail=\"no\"\n");
    NIVO_MAIL mail{};
    // The strings are heap copies because NIVOMailFree below releases the structure's members.
    mail.server = strdup("127.0.0.1");
    mail.port = server_.port();
    mail.user = strdup("");
    mail.pass = strdup("");
    mail.mail1 = strdup("stored@example.com");
    mail.mail2 = strdup("");
    mail.subject_prefix = strdup("");
    mail.sender_name = strdup("NAS");
    mail.sender_mail = strdup("nas@example.com");
    ASSERT_EQ(NIVOMailSet(&mail), 0);
    NIVOMailFree(&mail);
    Setting("notify_retry_first", "1");
  }
  void TearDown() override {
    // The worker goes first, so that it is not running while the base class clears the root it
    // works in. This also runs when a test ended early at a failed ASSERT.
    mq::StopDeliveryWorker();
    TempRootTest::TearDown();
  }
  static void Setting(char const* key, char const* value) {
    ASSERT_EQ(NLIBCFileSetKeyValue("/usr/nivo/etc/nivosmtp.conf", key, value,
                                   nullptr),
              0);
  }

  static Destination To(std::string const& rule, std::string const& group,
                        std::string const& subject, When when = When::kNow,
                        int64_t at = 0) {
    Destination d;
    d.rule = rule;
    d.group = group;
    d.addresses = std::vector<std::string>{group + "@example.com"};
    d.when = when;
    // An `at` of 0 stands for now.
    d.at = at == 0 ? time(nullptr) : at;
    d.subject = subject;
    d.body = subject + " in detail";
    return d;
  }

  // Each destination is queued in a call of its own as a separate notification, so any joining of
  // mails seen in a test is the worker's doing.
  static void Queue(std::vector<Destination> destinations) {
    for (Destination const& d : destinations) {
      mq::RoutedNotification n;
      n.mail.name = "Custom";
      n.mail.subject = d.subject;
      n.mail.body = d.body;
      n.event.event = "Custom";
      n.event.title = d.subject;
      n.event.message = d.body;
      n.destinations = std::vector<Destination>{d};
      auto ids = mq::EnqueueRouted({n}, false, time(nullptr), true);
      ASSERT_TRUE(ids.ok()) << ids.status().message();
    }
  }

  std::vector<mq::QueueItem> Items() {
    auto items = mq::ListQueue(100);
    EXPECT_TRUE(items.ok());
    return items.ok() ? items.value() : std::vector<mq::QueueItem>();
  }

  // A fixture object is made for each test, so each has its own server and an empty message list.
  // As a member it is destroyed after TearDown, and so outlives the worker.
  SmtpServer server_;
};

// Three items share rule, group and due time, a fourth differs in its group, and a fifth is due an
// hour later. That makes two mails, one with 3 notifications and one with 1.
TEST_F(RulesWorkerTest, ARulesDigestIsOneMailPerRuleAndDestination) {
  int64_t const now = time(nullptr);
  Queue({To("disks", "ops", "Disk 1 hot", When::kDigest, now),
         To("disks", "ops", "Disk 2 hot", When::kDigest, now),
         To("disks", "ops", "Disk 3 hot", When::kDigest, now),
         To("disks", "backup", "Disk 4 hot", When::kDigest, now),
         To("disks", "ops", "Later", When::kDigest, now + 3600)});
  ASSERT_TRUE(mq::StartDeliveryWorker().ok());
  std::vector<std::string> mails = server_.Messages(2, 15000);
  ASSERT_EQ(mails.size(), 2u);
  for (std::string const& mail : mails) {
    // The two mails may arrive in either order, so each is told apart by its recipient and checked
    // against what that group should get.
    bool const ops = Has(mail, "\"ops@example.com\"");
    SCOPED_TRACE(mail);
    EXPECT_TRUE(Has(mail, ops ? "3 notifications collected by the rule"
                              : "1 notification collected by the rule"));
    EXPECT_EQ(Has(mail, "Disk 1 hot in detail"), ops);
    EXPECT_EQ(Has(mail, "Disk 4 hot in detail"), !ops);
    EXPECT_FALSE(Has(mail, "Later"));
  }
  // No third mail: the one due later waits.
  EXPECT_EQ(server_.Messages(3, 1500).size(), 2u);
  for (auto const& item : Items()) {
    SCOPED_TRACE(item.subject);
    EXPECT_EQ(item.status, item.subject == "Later" ? "held" : "sent");
  }
  // Each of the four has the digest in its history, and the counts list
  // every status word.
  char* counts = NIVONotifyCounts();
  ASSERT_NE(counts, nullptr);
  std::string const text = counts;
  NIVONotifyFree(counts);
  // Counts notifications, not mails: the two digests carried 3 + 1 = 4.
  EXPECT_TRUE(Has(text, "\"sent in digest\":4")) << text;
  for (char const* word : {"\"unmatched\":0", "\"suppressed\":0",
                           "\"dropped\":0", "\"held\":1", "\"sent\":4"})
    EXPECT_TRUE(Has(text, word)) << word << " in " << text;
}

// The two quiet items have the same rule, address and release time, just what a digest would join,
// yet each must arrive under its own subject.
TEST_F(RulesWorkerTest, QuietHoursAndMuteReleaseEachItemOnItsOwn) {
  int64_t const now = time(nullptr);
  Queue({To("night", "ops", "Quiet one", When::kQuiet, now + 2),
         To("night", "ops", "Quiet two", When::kQuiet, now + 2),
         To("any", "ops", "Muted", When::kMuted, now + 3600)});
  ASSERT_TRUE(mq::StartDeliveryWorker().ok());
  EXPECT_TRUE(server_.Messages(1, 1000).empty());
  std::vector<std::string> mails = server_.Messages(2, 10000);
  ASSERT_EQ(mails.size(), 2u);
  // Joined before the search because the order of the two is not fixed.
  EXPECT_TRUE(Has(mails[0] + mails[1], "Subject: Quiet one"));
  EXPECT_TRUE(Has(mails[0] + mails[1], "Subject: Quiet two"));
  // The mute would hold its item an hour; ending it sends it now.
  EXPECT_EQ(server_.Messages(3, 1000).size(), 2u);
  ASSERT_TRUE(mq::ReleaseMuted().ok());
  mails = server_.Messages(3, 5000);
  ASSERT_EQ(mails.size(), 3u);
  // The list still holds the two earlier mails, so the one set free by ReleaseMuted is the third.
  EXPECT_TRUE(Has(mails[2], "Subject: Muted"));
}

TEST_F(RulesWorkerTest, ARulesOwnLimitHoldsOnlyThatRulesMails) {
  // Three mails stay far below 100, so the hold seen here comes from the rule's own limit of one
  // mail in 3600 seconds.
  Setting("notify_limit", "100");
  Destination first = To("chatty", "ops", "Chatty 1");
  first.limit = 1;
  first.limit_window = 3600;
  // The copy takes rule and limit along, so both mails count against the same allowance; the third
  // destination has another rule and no limit set here.
  Destination second = first;
  second.subject = "Chatty 2";
  Queue({first, second, To("quiet", "ops", "Other rule")});
  ASSERT_TRUE(mq::StartDeliveryWorker().ok());
  std::vector<std::string> mails = server_.Messages(2, 10000);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(Has(mails[0] + mails[1], "Subject: Chatty 1"));
  EXPECT_TRUE(Has(mails[0] + mails[1], "Subject: Other rule"));
  EXPECT_EQ(server_.Messages(3, 1500).size(), 2u);
  for (auto const& item : Items()) {
    SCOPED_TRACE(item.subject);
    if (item.subject == "Chatty 2") {
      EXPECT_EQ(item.status, "held");
      EXPECT_EQ(item.hold, "limit");
      // The reply text repeats the rule's own numbers, 1 and 3600, which shows that its limit was
      // the one applied.
      EXPECT_TRUE(Has(item.last_reply, "more than 1 mails in 3600 seconds"));
    } else {
      EXPECT_EQ(item.status, "sent");
    }
  }
}

}  // namespace
}  // namespace nivo::syslib
