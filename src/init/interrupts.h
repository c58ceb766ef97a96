#ifndef QUAVLEN_INIT_INTERRUPTS_H
#define QUAVLEN_INIT_INTERRUPTS_H

// The .Call entries that let R arm the library's poll hook around one call of a routine; see
// interrupts.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_poll_arm(SEXP progress, SEXP delay);
SEXP quavlen_poll_disarm();
SEXP quavlen_raise_interrupt();

}  // extern "C"

#endif  // QUAVLEN_INIT_INTERRUPTS_H
