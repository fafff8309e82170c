// Storing a notification as its items, one per destination that the rules
// gave it (rules/route.h), in one commit.
//
// An item's status follows its destination: "queued" (due now), "held"
// with `hold` "quiet", "mute" or "digest" (due at the destination's
// time), "dropped" (a mute that drops), "suppressed" (a repeat: the item
// it repeats counts it in `repeats`, in the same commit). A notification
// without any destination is one item "unmatched". A notification outside
// the rules (explicit recipients, the welcome mail, the test mail) is one
// item without rule or group. While mail notifications are off, what would
// be sent is "not_sent".
#ifndef NIVO_NOTIFY_QUEUE_ITEM_ENQUEUE_H_
#define NIVO_NOTIFY_QUEUE_ITEM_ENQUEUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue_db.h"
#include "queue/queue_store.h"
#include "queue/submitter.h"
#include "result.h"
#include "rules/route.h"

namespace nivo::syslib::mailqueue {

struct RoutedNotification {
  // The message name, reply-to and explicit recipients; its subject and
  // body are the mail of an item outside the rules.
  NewNotification mail;
  notify::Event event;
  // nullopt: outside the rules, one item to mail.recipients (nullopt
  // there: the stored recipients).
  std::optional<std::vector<notify::Destination>> destinations;
  // Who queued it (nullopt: the service); EnqueueChecked takes the
  // process's submitter when there is none.
  std::optional<Submitter> submitter;
  // The id taken for it beforehand (a batch handed in through
  // nivo-enqueue): its first item's id.
  std::optional<int64_t> first_id;
};

// Writes the items of `notifications`, each with the notification's id
// (its first item's id), which are returned in order. `copies`: they are
// copies of one message (each with recipients of its own), whose items
// all share one Message-ID; otherwise each notification's items of one
// rule share one. The items of a local mail with a Message-ID of its own
// all take that one (LocalMessageId), so the rows of two such mails with
// the same Message-ID are one message to the worker. REQUIRES: every
// notification passed the queue's checks; inside no transaction.
Result<std::vector<int64_t>> EnqueueRouted(
    std::vector<RoutedNotification> const& notifications, bool copies,
    int64_t now, bool mail_enabled);

// Checks `notifications` as Enqueue does (queue_store.h: the same
// failures), routes each and writes their items (EnqueueRouted); wakes
// the worker.
Result<std::vector<int64_t>> EnqueueChecked(
    std::vector<RoutedNotification> notifications, bool copies);

// Routes `n` (its destinations from notify::Route at `now`) unless it has
// explicit recipients or is a welcome mail: those bypass the rules. When
// the rules cannot be read it goes to the default rule's group, now.
Status RouteUnlessAddressed(RoutedNotification* n, int64_t now);

// RecentRepeat (repeats.h) on an open connection.
Result<std::optional<int64_t>> RecentRepeatIn(Database& db,
                                              std::string const& repeat_key,
                                              int64_t since);

// The fields as stored: a JSON object of text.
std::string FieldsJson(
    std::vector<std::pair<std::string, std::string>> const& fields);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_ITEM_ENQUEUE_H_
