// What the end of a mute does to the queue.
#ifndef NIVO_NOTIFY_QUEUE_HELD_RELEASE_H_
#define NIVO_NOTIFY_QUEUE_HELD_RELEASE_H_

#include "result.h"

namespace nivo::syslib::mailqueue {

// Makes every item that the mute holds due now (the administrator ended
// the mute early) and wakes the worker.
Status ReleaseMuted();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_HELD_RELEASE_H_
