#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "init/interrupts.h"
#include "init/library_state.h"
#include "init/models.h"
#include "init/routines.h"

// Argument types are left unchecked (null type lists): R checks only the number of arguments.
static const R_FortranMethodDef fortran_routines[] = {
    {"pfiltomp", reinterpret_cast<DL_FUNC>(&pfiltomp), 16, nullptr},
    {"pftnlomp", reinterpret_cast<DL_FUNC>(&pftnlomp), 11, nullptr},
    {"tvvaromp", reinterpret_cast<DL_FUNC>(&tvvaromp), 16, nullptr},
    {"tvaromp", reinterpret_cast<DL_FUNC>(&tvaromp), 16, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Arming the poll hook around a call, for interrupts and progress (init/interrupts.cpp); the
// library's waiting normal variate and the storage of a particle call (init/library_state.cpp);
// the particle models given as named lists (init/models.cpp).
static const R_CallMethodDef call_routines[] = {
    {"quavlen_poll_arm", reinterpret_cast<DL_FUNC>(&quavlen_poll_arm), 2},
    {"quavlen_poll_disarm", reinterpret_cast<DL_FUNC>(&quavlen_poll_disarm), 0},
    {"quavlen_raise_interrupt", reinterpret_cast<DL_FUNC>(&quavlen_raise_interrupt), 0},
    {"quavlen_take_waiting_normal", reinterpret_cast<DL_FUNC>(&quavlen_take_waiting_normal), 0},
    {"quavlen_particle_storage", reinterpret_cast<DL_FUNC>(&quavlen_particle_storage), 6},
    {"quavlen_pf_trend", reinterpret_cast<DL_FUNC>(&quavlen_pf_trend), 1},
    {"quavlen_tvar_storage", reinterpret_cast<DL_FUNC>(&quavlen_tvar_storage), 6},
    {"quavlen_tvvar_storage", reinterpret_cast<DL_FUNC>(&quavlen_tvvar_storage), 3},
    {nullptr, nullptr, 0}};

extern "C" attribute_visible void R_init_Quavlen(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, fortran_routines, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
