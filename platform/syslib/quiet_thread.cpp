/*
 * Blocks every signal around pthread_create, since a new thread inherits its creator's mask, then
 * restores the caller's own mask.
 */
#include "quiet_thread.h"

#include <signal.h>

namespace nivo::syslib {

int StartQuietThread(pthread_t* thread, void* (*run)(void*), void* argument) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  int const error = pthread_create(thread, nullptr, run, argument);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return error;
}

}  // namespace nivo::syslib
