// Holding Ctrl-C off while R talks to a worker process. R's handler for SIGINT only sets a
// flag, but the signal also cuts short the system call it lands in: a read or a write on a
// worker's socket then fails or stops part-way, and the messages on that connection are out of
// step from then on. With SIGINT blocked the kernel keeps it pending and delivers it when the
// block ends, so R still sees the interrupt, just after the message.

#include <Rinternals.h>

#include "init/signals.h"

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

// .Call(C_quavlen_hold_sigint, hold): TRUE blocks SIGINT on the calling thread, FALSE unblocks
// it (a signal that came meanwhile is delivered then). Returns whether it was blocked before.
extern "C" SEXP quavlen_hold_sigint(SEXP hold) {
#ifndef _WIN32
  sigset_t set, previous;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  const int how = Rf_asLogical(hold) == TRUE ? SIG_BLOCK : SIG_UNBLOCK;
  if (pthread_sigmask(how, &set, &previous) != 0) return Rf_ScalarLogical(NA_LOGICAL);
  return Rf_ScalarLogical(sigismember(&previous, SIGINT) == 1 ? TRUE : FALSE);
#else
  (void)hold;
  return Rf_ScalarLogical(FALSE);
#endif
}
