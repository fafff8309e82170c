// A repair of the queue on a temporary root keeps who queued each
// notification and the batches that users handed in and the worker has not
// routed yet (with the ids they were promised), and in the folder shared
// with the queue's group the fresh database is that group's again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "error_codes.h"
#include "queue/queue_db.h"
#include "queue/queue_repair.h"
#include "queue/queue_store.h"
#include "queue/submissions.h"
#include "queue/submitter.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;

constexpr char kBatch[] =
    "NIVODROP1\nE0:t6:handedb4:bodyT0:a15:ops@example.net";
constexpr gid_t kGroup = 4242;

class QueueRepairRowsTest : public testing::TempRootTest {
 protected:
  std::string DbPath() const { return HostPath("var/lib/nivo/mailqueue.db"); }
  // Repairs the queue as if SQLite had found the file damaged.
  void Repair() {
    mq::FileId seen;
    ASSERT_TRUE(mq::Database::Open(&seen).ok());
    Status const why = NIVO_FAILURE(mq::kErrQueueDamaged, "found damaged");
    ASSERT_TRUE(mq::RepairQueue(seen, why).ok());
  }
  struct Waiting {
    int64_t first_id, uid;
    std::string user, batch;
  };
  std::vector<Waiting> Submissions() {
    std::vector<Waiting> out;
    auto db = mq::Database::Open();
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return out;
    auto select = db.value()->Prepare(
        "SELECT first_id, uid, user, batch FROM submissions ORDER BY id");
    EXPECT_TRUE(select.ok());
    while (select.ok() && select.value().Step()) {
      auto& s = select.value();
      out.push_back({s.Int(0), s.Int(1), s.Text(2), s.Text(3)});
    }
    return out;
  }
};

TEST_F(QueueRepairRowsTest, WhoQueuedAndTheWaitingBatchesAreKept) {
  auto handed = mq::WriteSubmission(kBatch);
  ASSERT_TRUE(handed.ok()) << handed.status().message();
  ASSERT_EQ(handed.value().size(), 1u);
  mq::MarkProcessAsSubmitter();
  auto queued =
      mq::Enqueue({"Test", "by a command", "", std::nullopt, std::nullopt});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  mq::Submitter const me = mq::CallingUser();

  Repair();
  std::vector<Waiting> const waiting = Submissions();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].first_id, handed.value()[0]);
  EXPECT_EQ(waiting[0].uid, me.uid);
  EXPECT_EQ(waiting[0].user, me.name);
  EXPECT_EQ(waiting[0].batch, kBatch);
  auto items = mq::ListQueue(10);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items.value().size(), 1u);
  EXPECT_EQ(items.value()[0].submitted_uid, me.uid);
  EXPECT_EQ(items.value()[0].submitted_by, me.name);
  // The ids already promised are never given again.
  auto next = mq::WriteSubmission(kBatch);
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next.value()[0], std::max(handed.value()[0], queued.value()));
}

TEST_F(QueueRepairRowsTest, TheFreshDatabaseIsTheSharedFoldersGroups) {
  std::string const folder = HostPath("var/lib/nivo");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chown(folder.c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(folder.c_str(), 02770), 0);
  Repair();
  ASSERT_TRUE(mq::Database::Open().ok());
  for (char const* suffix : {"", "-wal", "-shm"}) {
    std::string const file = DbPath() + suffix;
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_gid, kGroup) << file;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
  }
}

}  // namespace
}  // namespace nivo::syslib
