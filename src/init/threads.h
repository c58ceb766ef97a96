#ifndef QUAVLEN_INIT_THREADS_H
#define QUAVLEN_INIT_THREADS_H

// The thread limit's report and the bounds R sets (init/threads.cpp).

#include <Rinternals.h>

extern "C" {
SEXP quavlen_thread_report();
SEXP quavlen_set_threads(SEXP n);
SEXP quavlen_set_worker_cores(SEXP n);
}

// Called once from R_init_Quavlen: a process forked by R's parallel package runs on one thread.
void quavlen_note_forked_host();

#endif  // QUAVLEN_INIT_THREADS_H
