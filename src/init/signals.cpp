// Holding Ctrl-C off while R talks to a worker process. R's handler for SIGINT is installed
// without SA_RESTART, so the signal also cuts short the system call it lands in: a read or a
// write on a worker's socket then fails or stops part-way, and the messages on that connection
// are out of step from then on. While held, SIGINT goes to a handler that does what R's does
// (it marks the interrupt pending) but with SA_RESTART, so the read or write goes on; R takes
// the interrupt at its next check once the message is complete. (R's own wait in select()
// installs its handler for the duration of the wait, where an interrupt cuts no message.)

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending

#include "init/signals.h"

#ifndef _WIN32
#include <csignal>

namespace {

struct sigaction r_handler;
bool holding = false;

void mark_pending(int) { R_interrupts_pending = 1; }

}  // namespace
#endif

// .Call(C_quavlen_hold_sigint, hold): TRUE holds SIGINT as above, FALSE gives R its handler
// back. Returns whether it was held before.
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
    held.sa_handler = &mark_pending;
    sigemptyset(&held.sa_mask);
    held.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &held, &r_handler) == 0) holding = true;
  } else if (!want && holding) {
    sigaction(SIGINT, &r_handler, nullptr);
    holding = false;
  }
#else
  (void)hold;
#endif
  return Rf_ScalarLogical(was ? TRUE : FALSE);
}
