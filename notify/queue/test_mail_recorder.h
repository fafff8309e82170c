// The test mails' records, written behind the answer.
//
// A test mail is answered as soon as its server has replied; its record
// (test_mail_record.h) is handed to the recorder, one thread of the process
// that writes the records in the order they came, on a kept connection of its
// own (kept_queue.h), so that the answer does not wait for the queue's
// commit. Whatever in this process shows test items (the Queue API's list,
// the text list, the counts of /metrics) first waits for the records handed
// over before it (WaitForTestMailRecords): a list asked for after an answer
// shows its mail. Another process may see a record a moment after the
// answer.
//
// The thread starts with a record and ends after a while without one; the
// records still waiting when the library is unloaded (the process ends
// normally) are written first. A record that cannot be written is logged
// (LOG_WARNING) and given up on; so is one handed over while
// kMaxWaitingTestRecords wait. A forked child has no recorder thread and none
// of the parent's records.
#ifndef NIVO_NOTIFY_QUEUE_TEST_MAIL_RECORDER_H_
#define NIVO_NOTIFY_QUEUE_TEST_MAIL_RECORDER_H_

#include <chrono>
#include <cstddef>

#include "queue/test_mail_record.h"

namespace nivo::syslib::mailqueue {

inline constexpr std::size_t kMaxWaitingTestRecords = 1000;

// Hands `outcome` to the recorder and returns at once; when its thread
// cannot be started, writes the record itself before it returns.
void RecordTestMailLater(TestMailOutcome outcome);

// Returns when every record handed over before this call is written or
// given up on, or when `limit` has passed (a queue locked by another
// process holds the recorder up to its busy timeout).
void WaitForTestMailRecords(
    std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_TEST_MAIL_RECORDER_H_
