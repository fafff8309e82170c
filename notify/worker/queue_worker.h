// The delivery worker: one thread that delivers the queue of the current
// state root, started and stopped by the process that hosts it (the web-API
// host, through the delivery module's lifecycle).
//
// Only one worker per state root delivers at a time (an exclusive lock on
// "<root>/var/lib/nivo/mailqueue.lock"); another waits for the lock. At
// start, rows left "sending" by a killed process are queued again: they
// are delivered again with the same Message-ID (at least once).
//
// Each round it
// - notices a change a caller made to the mail settings or the
//   authentication (caller_settings.h; never its own renewal of an OAuth
//   token) and makes every row that waits for one due now;
// - marks due rows "not_sent" while mail notifications are switched off;
// - makes the rows held by quiet hours or a mute whose time has come wait
//   as "queued";
// - starts a due critical message first, in the critical lane of its
//   destination (delivery_lanes.h), whatever else waits;
// - sends a rule's digests that are due, one mail per rule and
//   destination;
// - sends the rows the rate limit held, one digest per recipient list, in
//   one turn once their rule's limit allows a mail (a rule's own, else the
//   global one, counted per rule), and holds due rows while it does not;
// - takes the messages with due rows in queue order, one turn of the limit
//   each for all its due copies (they share its Message-ID), claims their
//   rows ("sending") and delivers them in the lane of their destination
//   (delivery_lanes.h: one message at a time per destination, a few
//   destinations at once), recording the attempt, the outcome and the
//   delivery health (delivery_health.h) of each row in one commit.
// It looks for new rows at least every 250 ms, and at once after an
// Enqueue in the same process.
#ifndef NIVO_SYSLIB_QUEUE_WORKER_H_
#define NIVO_SYSLIB_QUEUE_WORKER_H_

#include "result.h"

namespace nivo::syslib::mailqueue {

// Starts the worker thread unless it runs. The state root is read now.
Status StartDeliveryWorker();
// Stops it: a delivery under way finishes first, claimed rows not yet
// tried go back to "queued". No-op when it does not run.
void StopDeliveryWorker();
// Wakes the worker of this process, if any, to look for due rows now.
void WakeDeliveryWorker();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_WORKER_H_
