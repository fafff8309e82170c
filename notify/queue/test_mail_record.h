// The test mails of the mail settings, recorded in the queue.
//
// A test mail is sent at once by its caller (NIVOMailSendMessage with
// "TestMail"), never queued behind notifications; afterwards it becomes one
// item of kind "test" with its outcome: "sent" with the server's acceptance,
// or "failed" with the failure, and one attempt. The worker never takes such
// an item (its status is final), it is not retried (RetryQueued), it is
// pruned as any final item after "notify_keep", and it counts toward no
// rate limit (only the worker's mails do).
#ifndef NIVO_NOTIFY_QUEUE_TEST_MAIL_RECORD_H_
#define NIVO_NOTIFY_QUEUE_TEST_MAIL_RECORD_H_

#include <string>
#include <vector>

#include "result.h"

namespace nivo::syslib::mailqueue {

// The item kinds of the queue (notifications.kind).
inline constexpr char kNotificationKind[] = "notification";
inline constexpr char kTestKind[] = "test";
// The message and event name of a test mail's item.
inline constexpr char kTestMailName[] = "TestMail";

struct TestMailOutcome {
  std::string subject;  // without the stored prefix, as notifications keep it
  std::vector<std::string> to;
  std::string message_id;  // with its angle brackets; may be empty
  bool sent = false;
  std::string stage;  // of a failure: "connect", "login", ...; "" when sent
  std::string reply;  // the acceptance, or "<stage> failed: ..."
  // The destination (smtp_destination.h) the mail went to: when sent, its
  // run of failures ends (delivery_health.h) in the same commit; "" for
  // none.
  std::string destination;
};

// Writes the outcome as a test item (creating the queue when there is
// none), in one commit that does not wait for the disk: the record only
// shows what the test did and need not outlive a power loss. It is written
// on the calling thread's kept connection (kept_queue.h), so that a test
// mail costs no open of the queue; the sender hands it to the recorder's
// thread (test_mail_recorder.h), which shows no list. Returns the item's
// id.
Result<int64_t> RecordTestMail(TestMailOutcome const& outcome);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_TEST_MAIL_RECORD_H_
