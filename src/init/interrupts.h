#ifndef QUAVLEN_INIT_INTERRUPTS_H
#define QUAVLEN_INIT_INTERRUPTS_H

// The .Call entries that let R arm the library's poll hook around one call of a routine; see
// interrupts.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_poll_arm(SEXP progress, SEXP delay);
SEXP quavlen_poll_disarm();
SEXP quavlen_raise_interrupt();
SEXP quavlen_nested_call();

}  // extern "C"

// Whether the progress function of a running call is being evaluated, and the R error that
// refuses a routine called then (it does not return).
bool quavlen_call_running();
[[noreturn]] void quavlen_refuse_nested(const char* routine);

#endif  // QUAVLEN_INIT_INTERRUPTS_H
