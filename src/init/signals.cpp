// Holding Ctrl-C off while R talks to a worker process. Suspending interrupts at the R level is
// not enough for a socket message: R's wait for the rest of a message (R_SelectEx, inside every
// blocking read or write on a connection) enables interrupts for its select() and swaps in its
// own SIGINT handler, so an interrupt already pending when the wait starts, or a SIGINT arriving
// during it, jumps out of the read with the message half taken; the messages on that connection
// are out of step from then on (the next read returns the answer to an earlier request).
//
// While held, SIGINT is blocked on the calling thread, so the kernel keeps it pending and no
// handler of R's runs in the middle of a message; an interrupt R had already recorded and not yet
// taken is moved aside as well, so that no wait sees it. The library's own threads block SIGINT
// (core/threads.cpp), so that the signal is not delivered to one of them meanwhile; for a signal
// that another thread of the process takes, a handler that only records it stands in for R's.
// The release unblocks the signal (a SIGINT kept pending reaches the recording handler at that
// point), gives R its handler back and marks the interrupt pending for R, which takes it at its
// next check, once the message is complete.

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending

#include "init/signals.h"

#ifndef _WIN32
#include <pthread.h>

#include <csignal>

namespace {

struct sigaction r_handler;
sigset_t mask_before;
bool holding = false;
volatile sig_atomic_t caught = 0;

void record(int) { caught = 1; }

}  // namespace
#endif

// .Call(C_quavlen_hold_sigint, hold): TRUE holds SIGINT as above, FALSE gives R its handler
// back and passes on a SIGINT that came meanwhile. Returns whether it was held before.
extern "C" SEXP quavlen_hold_sigint(SEXP hold) {
  const bool was = [] {
#ifndef _WIN32
    return holding;
#else
    return false;
#endif
  }();
#ifndef _WIN32
  const bool want = Rf_asLogical(hold) == TRUE;
  if (want && !holding) {
    struct sigaction held;
    held.sa_handler = &record;
    sigemptyset(&held.sa_mask);
    held.sa_flags = SA_RESTART;
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    if (sigaction(SIGINT, &held, &r_handler) == 0) {
      if (pthread_sigmask(SIG_BLOCK, &sigint, &mask_before) != 0) {
        sigaction(SIGINT, &r_handler, nullptr);
      } else {
        holding = true;
        if (R_interrupts_pending) {
          caught = 1;
          R_interrupts_pending = 0;
        }
      }
    }
  } else if (!want && holding) {
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGINT, &r_handler, nullptr);
    holding = false;
    if (caught) R_interrupts_pending = 1;
    caught = 0;
  }
#else
  (void)hold;
#endif
  return Rf_ScalarLogical(was ? TRUE : FALSE);
}
