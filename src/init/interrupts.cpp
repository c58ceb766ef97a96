// Ctrl-C and progress during a call of a routine. R arms the library's poll hook just before a
// call and disarms it just after (a caller of .Fortran that does not arm it sees calls that run to
// their end). The hook runs on the calling thread, between units of the routine's work, at most
// every 20 ms.
//
// An interrupt is recognised by reading R's pending-interrupt flag, which R's SIGINT handler sets
// whether or not interrupts are suspended: no R code runs and nothing can jump through the
// routine's C++ frames, and the R layer may keep the call and its bookkeeping in one step with
// interrupts suspended. The flag is left set, so R raises its own interrupt condition once the
// bookkeeping is complete (quavlen_raise_interrupt makes sure of it at that point).
//
// Progress: when R hands over a function(done, total), the hook calls it once the call has run
// for `delay` seconds, then at most every 0.1 s. It is evaluated in R's context (so that the
// calling handlers of the session see what it signals) under a catch of errors and interrupts:
// an error turns the reports off, an interrupt stops the call.

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending
#include <R_ext/Utils.h>

#include <chrono>

#include "core/poll.h"
#include "init/interrupts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ArmedCall {
  bool armed = false;
  bool stopped = false;
  SEXP progress = R_NilValue;  // preserved while armed
  Clock::time_point started, reported;
  std::chrono::duration<double> delay{1.0};
  bool reporting = false;
};

ArmedCall armed_call;

struct ProgressCall {
  SEXP call;
  bool failed = false, interrupted = false;
};

SEXP evaluate_progress(void* data) {
  return Rf_eval(static_cast<ProgressCall*>(data)->call, R_GlobalEnv);
}

SEXP progress_failed(SEXP condition, void* data) {
  ProgressCall* p = static_cast<ProgressCall*>(data);
  if (Rf_inherits(condition, "interrupt"))
    p->interrupted = true;
  else
    p->failed = true;
  return R_NilValue;
}

void report_progress(double done, double total) {
  SEXP call = PROTECT(Rf_lang3(armed_call.progress, Rf_ScalarReal(done), Rf_ScalarReal(total)));
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
  ProgressCall p{call};
  R_tryCatch(evaluate_progress, &p, classes, progress_failed, &p, nullptr, nullptr);
  UNPROTECT(2);
  if (p.failed) armed_call.reporting = false;
  if (p.interrupted) armed_call.stopped = true;
}

bool poll(double done, double total) {
  if (!armed_call.armed) return false;
  if (R_interrupts_pending) armed_call.stopped = true;
  if (!armed_call.stopped && armed_call.reporting) {
    const Clock::time_point now = Clock::now();
    if (now - armed_call.started >= armed_call.delay &&
        now - armed_call.reported >= std::chrono::milliseconds(100)) {
      armed_call.reported = now;
      report_progress(done < total ? done : total, total);
    }
  }
  return armed_call.stopped;
}

void release_progress() {
  if (armed_call.progress != R_NilValue) R_ReleaseObject(armed_call.progress);
  armed_call.progress = R_NilValue;
}

}  // namespace

// .Call(C_quavlen_poll_arm, progress, delay): arms the hook for the next call of a routine.
// progress: NULL or a function(done, total); delay: seconds before its first call.
extern "C" SEXP quavlen_poll_arm(SEXP progress, SEXP delay) {
  release_progress();
  armed_call.stopped = false;
  armed_call.reporting = Rf_isFunction(progress);
  if (armed_call.reporting) {
    R_PreserveObject(progress);
    armed_call.progress = progress;
  }
  const double seconds = Rf_asReal(delay);
  armed_call.delay = std::chrono::duration<double>(seconds >= 0.0 ? seconds : 0.0);
  armed_call.started = Clock::now();
  armed_call.reported = armed_call.started - std::chrono::hours(1);
  armed_call.armed = true;
  quavlen::set_poll_hook(&poll);
  return R_NilValue;
}

// .Call(C_quavlen_poll_disarm): removes the hook; TRUE when it stopped the call.
extern "C" SEXP quavlen_poll_disarm() {
  quavlen::set_poll_hook(nullptr);
  armed_call.armed = false;
  release_progress();
  const bool stopped = armed_call.stopped;
  armed_call.stopped = false;
  return Rf_ScalarLogical(stopped ? TRUE : FALSE);
}

// .Call(C_quavlen_raise_interrupt): raises R's interrupt condition for a call the hook stopped,
// as R does on Ctrl-C (the flag is set again if the progress function's interrupt cleared it).
// Not to be called with interrupts suspended.
extern "C" SEXP quavlen_raise_interrupt() {
  R_interrupts_pending = 1;
  R_CheckUserInterrupt();
  return R_NilValue;
}
