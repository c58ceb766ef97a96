#ifndef QUAVLEN_INIT_SIGNALS_H
#define QUAVLEN_INIT_SIGNALS_H

// Ctrl-C held off around a message to or from a worker process (init/signals.cpp).

#include <Rinternals.h>

extern "C" SEXP quavlen_hold_sigint(SEXP hold);

#endif  // QUAVLEN_INIT_SIGNALS_H
