#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "init/interrupts.h"
#include "init/routines.h"
#include "init/signals.h"
#include "init/threads.h"

// Argument types are left unchecked (null type lists): R checks only the number of arguments.
static const R_FortranMethodDef fortran_routines[] = {
    {"pfiltomp", reinterpret_cast<DL_FUNC>(&pfiltomp), 16, nullptr},
    {"pftnlomp", reinterpret_cast<DL_FUNC>(&pftnlomp), 11, nullptr},
    {"tvvaromp", reinterpret_cast<DL_FUNC>(&tvvaromp), 16, nullptr},
    {"tvaromp", reinterpret_cast<DL_FUNC>(&tvaromp), 16, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Arming the poll hook around a call, for interrupts and progress (init/interrupts.cpp).
static const R_CallMethodDef call_routines[] = {
    {"quavlen_poll_arm", reinterpret_cast<DL_FUNC>(&quavlen_poll_arm), 2},
    {"quavlen_poll_disarm", reinterpret_cast<DL_FUNC>(&quavlen_poll_disarm), 0},
    {"quavlen_raise_interrupt", reinterpret_cast<DL_FUNC>(&quavlen_raise_interrupt), 0},
    // The thread limit and the bounds R sets (init/threads.cpp).
    {"quavlen_thread_report", reinterpret_cast<DL_FUNC>(&quavlen_thread_report), 0},
    {"quavlen_set_threads", reinterpret_cast<DL_FUNC>(&quavlen_set_threads), 1},
    {"quavlen_set_worker_cores", reinterpret_cast<DL_FUNC>(&quavlen_set_worker_cores), 1},
    // Ctrl-C held off around a message to a worker (init/signals.cpp).
    {"quavlen_hold_sigint", reinterpret_cast<DL_FUNC>(&quavlen_hold_sigint), 1},
    {nullptr, nullptr, 0}};

extern "C" attribute_visible void R_init_Quavlen(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, fortran_routines, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  quavlen_note_forked_host();
}
