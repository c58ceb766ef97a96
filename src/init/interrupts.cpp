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
// for `delay` seconds, then at most every 0.1 s. It is evaluated in R's context, so that the
// calling handlers of the session see what it signals, with interrupts suspended (an interrupt
// meanwhile stays pending and stops the call). A jump out of it (an error in a handler, a
// restart) is caught by R_UnwindProtect before it reaches the routine's frames: the call stops,
// and the jump goes on from quavlen_poll_disarm, once the routine has returned.
//
// Nested calls: the progress function is the only R code that runs during a call (and whatever
// it runs: condition handlers, finalisers of a garbage collection). A routine called from there
// would share the running call's generator and normal cache, reuse its hook, and open its
// regions from inside the running call's region, whose barriers its own would join; so the
// registered entries refuse to run then, with an R error (quavlen_refuse_nested).

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>  // R_interrupts_pending, R_interrupts_suspended
#include <R_ext/Utils.h>

#include <chrono>
#include <csetjmp>

#include "core/poll.h"
#include "init/interrupts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ArmedCall {
  bool armed = false;
  bool stopped = false;
  bool jumped = false;          // a jump out of the progress function waits in `continuation`
  SEXP progress = R_NilValue;   // preserved while armed
  SEXP continuation = R_NilValue;  // preserved while armed
  Clock::time_point started, reported;
  std::chrono::duration<double> delay{1.0};
  bool reporting = false;
  bool in_progress = false;     // the progress function is being evaluated
};

ArmedCall armed_call;

SEXP evaluate_progress(void* call) { return Rf_eval(static_cast<SEXP>(call), R_GlobalEnv); }

// Called by R_UnwindProtect as the jump passes: back to report_progress.
void end_progress_jump(void* jump_buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

// The jump comes back into this frame past R's own frames only; no object here has a destructor.
void report_progress(double done, double total) {
  const Rboolean suspended = R_interrupts_suspended;
  R_interrupts_suspended = TRUE;
  SEXP call = PROTECT(Rf_lang3(armed_call.progress, Rf_ScalarReal(done), Rf_ScalarReal(total)));
  std::jmp_buf jump_buffer;
  armed_call.in_progress = true;
  if (setjmp(jump_buffer) != 0) {
    armed_call.jumped = true;
    armed_call.stopped = true;
    armed_call.reporting = false;
  } else {
    R_UnwindProtect(evaluate_progress, call, end_progress_jump, &jump_buffer,
                    armed_call.continuation);
  }
  armed_call.in_progress = false;
  UNPROTECT(1);
  R_interrupts_suspended = suspended;
  if (R_interrupts_pending) armed_call.stopped = true;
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
  if (armed_call.continuation != R_NilValue) R_ReleaseObject(armed_call.continuation);
  armed_call.continuation = R_NilValue;
}

}  // namespace

// .Call(C_quavlen_poll_arm, progress, delay): arms the hook for the next call of a routine.
// progress: NULL or a function(done, total); delay: seconds before its first call.
extern "C" SEXP quavlen_poll_arm(SEXP progress, SEXP delay) {
  if (armed_call.in_progress) quavlen_refuse_nested("quavlen_poll_arm");
  release_progress();
  armed_call.stopped = false;
  armed_call.jumped = false;
  armed_call.reporting = Rf_isFunction(progress);
  if (armed_call.reporting) {
    R_PreserveObject(progress);
    armed_call.progress = progress;
    armed_call.continuation = R_MakeUnwindCont();
    R_PreserveObject(armed_call.continuation);
  }
  const double seconds = Rf_asReal(delay);
  armed_call.delay = std::chrono::duration<double>(seconds >= 0.0 ? seconds : 0.0);
  armed_call.started = Clock::now();
  armed_call.reported = armed_call.started - std::chrono::hours(1);
  armed_call.armed = true;
  quavlen::set_poll_hook(&poll);
  return R_NilValue;
}

// .Call(C_quavlen_poll_disarm): removes the hook; TRUE when it stopped the call. A jump out of
// the progress function goes on from here.
extern "C" SEXP quavlen_poll_disarm() {
  quavlen::set_poll_hook(nullptr);
  armed_call.armed = false;
  const bool stopped = armed_call.stopped, jumped = armed_call.jumped;
  armed_call.stopped = false;
  armed_call.jumped = false;
  SEXP continuation = PROTECT(armed_call.continuation);
  release_progress();
  if (jumped) R_ContinueUnwind(continuation);
  UNPROTECT(1);
  return Rf_ScalarLogical(stopped ? TRUE : FALSE);
}

// .Call(C_quavlen_raise_interrupt): raises R's interrupt condition for a call the hook stopped,
// as R does on Ctrl-C (setting the flag again should anything have cleared it). Not to be called
// with interrupts suspended.
extern "C" SEXP quavlen_raise_interrupt() {
  R_interrupts_pending = 1;
  R_CheckUserInterrupt();
  return R_NilValue;
}

// .Call(C_quavlen_nested_call): TRUE while the progress function of a running call is being
// evaluated, when no routine may be called.
extern "C" SEXP quavlen_nested_call() {
  return Rf_ScalarLogical(armed_call.in_progress ? TRUE : FALSE);
}

bool quavlen_call_running() { return armed_call.in_progress; }

// Jumps out through the registered entry only, which holds no object with a destructor.
void quavlen_refuse_nested(const char* routine) {
  Rf_error("the routine %s cannot run while another call of Quavlen is running: it was called "
           "from a progress handler (or a finaliser) during that call; run it after that call "
           "has returned",
           routine);
}
