/*
 * Builds one set from kStopSignals for both calls, so exactly what was blocked gets unblocked, and
 * signals outside the set keep their state.
 */
#include "daemon/core/stop_signals.h"

#include <pthread.h>

namespace jiv::daemon {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace jiv::daemon
