// Threads the library starts for itself take no signal: signals stay with
// the program's own threads, which block or handle them as the program
// chose.
#ifndef NIVO_SYSLIB_QUIET_THREAD_H_
#define NIVO_SYSLIB_QUIET_THREAD_H_

#include <pthread.h>

namespace nivo::syslib {

// pthread_create(thread, nullptr, run, argument) with every signal blocked
// in the new thread; the caller's mask is unchanged. Returns 0 or the
// error number.
int StartQuietThread(pthread_t* thread, void* (*run)(void*), void* argument);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_QUIET_THREAD_H_
