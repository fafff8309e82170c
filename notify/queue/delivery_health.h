// The delivery health that Queue/list reports ("delivery": failing_since,
// last_failure) and the page shows as a banner.
//
// It is kept per destination (smtp_destination.h) while that destination
// fails: the row starts with the first server failure of a run and ends
// when a delivery to the destination succeeds (a queued notification, a
// digest or a test mail), or when no notification waits any more after a
// failure (they were sent, removed, given up or switched off). A server
// failure is a connection, TLS, login, sender or data stage that did not
// work, or settings the server refused; a recipient's own refusal (such
// as greylisting with 4xx) is not one: it neither starts nor ends a run.
#ifndef NIVO_NOTIFY_QUEUE_DELIVERY_HEALTH_H_
#define NIVO_NOTIFY_QUEUE_DELIVERY_HEALTH_H_

#include <cstdint>
#include <string>

#include "queue/queue_db.h"
#include "queue/queue_store.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// REQUIRES (these three): inside a transaction of `db`.
// A server failure of `destination` at `now`: starts its run unless one
// runs, and becomes the last failure.
Status NoteServerFailure(Database* db, std::string const& destination,
                         int64_t now, std::string const& text);
// The destination took a mail: its run ends.
Status NoteServerSuccess(Database* db, std::string const& destination);
// Ends every run when no notification waits after a failed attempt.
Status ClearHealthIfNothingWaits(Database* db);

// The latest run of failures, as ReadHealth reads it (health_latest).
inline constexpr char kLatestHealthSql[] =
    "SELECT failing_since, last_failure FROM delivery_health"
    " ORDER BY failed_at DESC, failing_since DESC LIMIT 1";

// The most recent failing destination's run, or none.
Result<DeliveryHealth> ReadHealth(Database* db);

// For a delivery outside the queue (the test mail): ends the run of
// `destination`, when there is a queue at all. The outcome of the mail
// does not depend on it: a failure here is only logged.
void NoteDeliveredOutsideQueue(std::string const& destination);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_DELIVERY_HEALTH_H_
