// The notification service: queueing notifications, the queue as the
// administrator sees it, and the delivery worker.
//
// C interface: no exception crosses it. Every function that fails sets the
// last error (nivo/error.h: the code, NIVO_ERR_* below, and where it was
// detected) and a reason for people that NIVONotifyLastReason() reads.
//
// Ownership: the caller owns everything it passes and keeps it valid for the
// call only. Text the service returns is malloc'ed and released with
// NIVONotifyFree.
#ifndef NIVO_NOTIFY_H_
#define NIVO_NOTIFY_H_

#include <stddef.h>

#include "nivo/error.h"
#include "nivo/export.h"

// The most recipients one notification may have.
#define NIVO_NOTIFY_MAX_RECIPIENTS 100

extern "C" {

// One notification to queue.
struct _tag_NIVO_NOTIFICATION_ {
  char const* name;     // 1 to 64 letters, digits, '.', '_' or '-'
  char const* subject;  // one line of UTF-8 text, at most 900 bytes
  char const* body;     // UTF-8 text, any line ends, at most 4 MiB
  // Null-terminated list of bare addresses (outside the rules); null: by
  // the rules, as a "Custom" event of severity "notice" (with the default
  // rule alone: the stored recipients at the time of sending).
  char const* const* recipients;
  // The original sender, for replies (a message handed to nivo-sendmail);
  // null when there is none.
  char const* reply_to;
};
typedef struct _tag_NIVO_NOTIFICATION_ NIVO_NOTIFICATION;

// Queues the `count` notifications (1 or more) in one commit, or none of
// them, and writes their queue ids to `ids` (room for `count`). The
// notifications of one call are copies of one message: they share one
// digest entry and one turn of the rate limit. 0 once they are stored
// durably; negative with the last error set when nothing was queued:
// NIVO_ERR_INVALID_ARGUMENT or NIVO_ERR_VALUE_REFUSED for bad input (the
// reason names the field), NIVO_ERR_WELCOME_MAIL_OFF for a welcome mail while
// welcome mails are off, NIVO_ERR_NO_SPACE when the disk is full,
// NIVO_ERR_QUEUE when the queue cannot be written. While
// "smtp_mail_enabled" is not "yes" they are stored as not sent.
NIVO_EXPORT int NIVONotifyEnqueue(NIVO_NOTIFICATION const* notifications,
                                  int count, long long* ids);

// One notification described as an event (see NIVOMailQueueEvent in
// nivo/mail.h for the members' meaning).
struct _tag_NIVO_EVENT_ {
  char const* event;     // null: "Custom"
  char const* severity;  // null: the event's own
  char const* title;     // the subject
  char const* body;
  char const* const* fields;  // "KEY=VALUE", null-terminated; null: none
  char const* const* to;      // explicit recipients; null: by the rules
  char const* reply_to;       // the original sender, or null
  // The message name; null: the event's name when it is a valid name and
  // was given, else "Notification".
  char const* name;
  // The whole message as a local program handed it over (nivo-sendmail):
  // RFC 5322 header and body, LF or CRLF line ends, at most 8 MiB, no NUL.
  // It is then sent as it came, but for what the device rewrites (README:
  // "What nivo-sendmail keeps and rewrites"); `title` and `body` are what
  // the queue shows of it, what a rule's templates and a digest see. Null:
  // the mail is built from `title` and `body`.
  char const* original;
};
typedef struct _tag_NIVO_EVENT_ NIVO_EVENT;

// Queues the `count` events (1 or more) in one commit, or none of them,
// routing each by the rules (unless it has `to`), and writes each one's
// notification id to `ids`. `copies` nonzero: they are copies of one
// message, as NIVONotifyEnqueue's are; zero: distinct notifications. The
// result and errors as NIVONotifyEnqueue's; NIVO_ERR_INVALID_ARGUMENT for
// an unknown severity word.
NIVO_EXPORT int NIVONotifyEnqueueEvents(NIVO_EVENT const* events, int count,
                                        int copies, long long* ids);

// From now on the notifications this process queues are recorded as
// submitted by its real user (getuid: uid and name), as Queue/list's
// submitted_by and the delivery log's user= show. The commands call it;
// the service's own notifications have no submitter.
NIVO_EXPORT void NIVONotifyMarkSubmitter(void);

// Hands in a batch of notifications (the bytes a command gives
// nivo-enqueue: notify/queue/drop_batch.h) as submitted by the calling
// user, for a caller that cannot open the queue itself: checked as
// NIVONotifyEnqueueEvents checks (the same errors for bad input), stored
// at once, routed by the delivery worker. Writes the ids the
// notifications will have to `ids` (`room` at least
// NIVO_NOTIFY_MAX_RECIPIENTS, the most a batch holds) and returns how many,
// or negative with the last error set (NIVO_ERR_QUEUE also when the queue
// was not made at install). Never reads the settings or a secret.
NIVO_EXPORT int NIVONotifySubmitBatch(char const* bytes, size_t size,
                                      long long* ids, int room);

// Opens the queue of the current state root as the service does (made when
// missing, brought to this version, repaired when damaged) and leaves its
// files in place with the modes nivo-enqueue needs; run by the commands
// that write the queue's file themselves (restore). 0, or negative with
// the last error set.
NIVO_EXPORT int NIVONotifyPrepareQueue(void);

// 1 when mail notifications are switched on ("smtp_mail_enabled" is "yes"),
// 0 when off, negative when the settings cannot be read.
NIVO_EXPORT int NIVONotifyMailEnabled(void);

// 0 when `address` is a usable bare mail address, else negative with the
// reason (NIVONotifyLastReason) and NIVO_ERR_VALUE_REFUSED.
NIVO_EXPORT int NIVONotifyCheckAddress(char const* address);

// The queue, newest first, at most `limit` (1 to 1000) rows, as JSON text:
// {"items": [...], "delivery": {...}} with the members that the Queue API
// answers (README: "Queue API"). Null on failure.
NIVO_EXPORT char* NIVONotifyList(int limit);

// NIVONotifyList of the items that pass the filters, each null for none:
// `status` a status word, `severity` a severity word (that one and the
// more severe), `event` an event name. An unknown status or severity word
// fails with NIVO_ERR_INVALID_ARGUMENT.
NIVO_EXPORT char* NIVONotifyListFiltered(int limit, char const* status,
                                         char const* severity,
                                         char const* event);

// The same rows as lines for a terminal, as `nivo-webapi queue` and mailq
// print them: "<id>  <status>  <attempts>  <queued at>  <next attempt or
// ->  <event>/<severity>  <to or (stored recipients)>  <subject>" (UTC
// times), then indented lines for the last reply, the rule, group, hold
// and repeats (where there are any), each refused address and, where it says
// more than the To, the addresses still owed. Text from the queue is made safe
// for a terminal. "" when there is no notification. Null on failure.
NIVO_EXPORT char* NIVONotifyListText(int limit);

// The queue's figures for monitoring, as JSON text:
// {"items": {<status word>: count} with every status word, 0 included,
//  "attempts": {<outcome>: count} of the attempts recorded, by the outcome
//  they record ("sent", "sent in digest", "retrying", "failed", "queued"),
//  "last_success": unix seconds of the last attempt the server took,
//  "failing_since": as NIVONotifyList's delivery.failing_since,
//  "oauth_expires_at": when the stored OAuth access token expires,
//  "targets": {<name>: {"failing": bool, "last_success", "failing_since"}}
//  for every stored channel target (unix seconds or null)}
// (each of the last three null when there is none). Attempts leave the
// counts when their notification is pruned. Each figure is one grouped
// query: the cost does not grow with the rows' spread. Null on failure.
NIVO_EXPORT char* NIVONotifyCounts(void);

// Makes the row `id` due now: one that waits ("queued", "retrying") or has
// "failed"; with `id` 0, every row that waits. Returns how many rows changed,
// or negative: NIVO_ERR_NOT_FOUND for an id not in the queue,
// NIVO_ERR_INVALID_ARGUMENT for a row in another state.
NIVO_EXPORT long long NIVONotifyRetry(long long id);

// Removes the row `id` and its attempts. 0, or negative: NIVO_ERR_NOT_FOUND
// when there is none, NIVO_ERR_INVALID_ARGUMENT for a row being sent.
NIVO_EXPORT int NIVONotifyRemove(long long id);

// Starts the delivery worker of this process for the current state root
// (no-op when it runs): 0, or negative when it cannot start. Stop lets a
// delivery under way finish; rows claimed but not tried go back to waiting.
NIVO_EXPORT int NIVONotifyStart(void);
NIVO_EXPORT void NIVONotifyStop(void);

// The reason for the last failure of a function of this header on the
// calling thread: one line, no secrets; "" after a success. Valid until the
// thread's next call of this header.
NIVO_EXPORT char const* NIVONotifyLastReason(void);

// Releases text returned by this header (null is fine).
NIVO_EXPORT void NIVONotifyFree(char* text);

}  // extern "C"

#endif  // NIVO_NOTIFY_H_
