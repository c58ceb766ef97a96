// Holding Ctrl-C off while R talks to a worker process. R's handler for SIGINT is installed
// without SA_RESTART, so the signal cuts short the system call it lands in, and R's wait for the
// rest of a message (R_SelectEx, inside a socket read) takes a pending interrupt even with
// interrupts suspended: either way a read or a write on a worker's socket stops part-way, and
// the messages on that connection are out of step from then on. While held, SIGINT goes to a
// handler that only records it, with SA_RESTART, so the read or write goes on; the release marks
// the interrupt pending for R, which takes it at its next check, once the message is complete.

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending

#include "init/signals.h"

#ifndef _WIN32
#include <csignal>

namespace {

struct sigaction r_handler;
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
    if (sigaction(SIGINT, &held, &r_handler) == 0) holding = true;
  } else if (!want && holding) {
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
