#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "init/grid_call.h"
#include "init/interrupts.h"
#include "init/library_state.h"
#include "init/models.h"
#include "init/routines.h"
#include "init/signals.h"
#include "init/threads.h"
#include "init/tvvar_call.h"

namespace {

// The registered entries: each refuses a call made from R code that runs during another call
// (init/interrupts.cpp), and otherwise is the routine itself.
void pfiltomp_entry(const double* y, const int* nobs, const int* npart, const int* noisetype,
                    const int* lag, const int* inittype, const double* obsvar,
                    const double* sysvar, const double* mixprob, const double* mixvar,
                    const double* initvar, const double* lower, const double* upper,
                    const int* seed, double* quant, double* loglik) {
  if (quavlen_call_running()) quavlen_refuse_nested("pfiltomp");
  pfiltomp(y, nobs, npart, noisetype, lag, inittype, obsvar, sysvar, mixprob, mixvar, initvar,
           lower, upper, seed, quant, loglik);
}

void pftnlomp_entry(const double* y, const int* nobs, const int* npart, const int* lag,
                    const double* obsvar, const double* sysvar, const double* lower,
                    const double* upper, const int* seed, double* quant, double* loglik) {
  if (quavlen_call_running()) quavlen_refuse_nested("pftnlomp");
  pftnlomp(y, nobs, npart, lag, obsvar, sysvar, lower, upper, seed, quant, loglik);
}

void tvvaromp_entry(const double* y, const int* n, const int* m, const double* tau0,
                    const int* igrid, const double* dtau, double* varest, double* ystd,
                    double* zlog, int* nh, double* bands, double* resid, double* tau2,
                    double* sigma2, double* loglik, double* aic) {
  if (quavlen_call_running()) quavlen_refuse_nested("tvvaromp");
  tvvaromp(y, n, m, tau0, igrid, dtau, varest, ystd, zlog, nh, bands, resid, tau2, sigma2,
           loglik, aic);
}

void tvaromp_entry(const double* y, const int* n, const int* k, const int* m, const int* nspan,
                   const int* igrid, const int* nmark, const int* mark, const double* tau0,
                   const double* dtau, double* tau2, double* sigma2, double* loglik,
                   double* aic, double* arcoef, double* parcor) {
  if (quavlen_call_running()) quavlen_refuse_nested("tvaromp");
  tvaromp(y, n, k, m, nspan, igrid, nmark, mark, tau0, dtau, tau2, sigma2, loglik, aic, arcoef,
          parcor);
}

// The argument types of each routine, in the order of its argument table (the comment above
// its definition): R refuses a call whose vectors have other storage modes before the routine
// is entered. Lengths cannot be checked through .Fortran; the R functions size every array.
constexpr R_NativePrimitiveArgType I = INTSXP, D = REALSXP;
R_NativePrimitiveArgType pfiltomp_types[] = {D, I, I, I, I, I, D, D, D, D, D, D, D, I, D, D};
R_NativePrimitiveArgType pftnlomp_types[] = {D, I, I, I, D, D, D, D, I, D, D};
R_NativePrimitiveArgType tvvaromp_types[] = {D, I, I, D, I, D, D, D, D, I, D, D, D, D, D, D};
R_NativePrimitiveArgType tvaromp_types[] = {D, I, I, I, I, I, I, I, D, D, D, D, D, D, D, D};

const R_FortranMethodDef fortran_routines[] = {
    {"pfiltomp", reinterpret_cast<DL_FUNC>(&pfiltomp_entry), 16, pfiltomp_types},
    {"pftnlomp", reinterpret_cast<DL_FUNC>(&pftnlomp_entry), 11, pftnlomp_types},
    {"tvvaromp", reinterpret_cast<DL_FUNC>(&tvvaromp_entry), 16, tvvaromp_types},
    {"tvaromp", reinterpret_cast<DL_FUNC>(&tvaromp_entry), 16, tvaromp_types},
    {nullptr, nullptr, 0, nullptr}};

// Arming the poll hook around a call, for interrupts and progress, and the nested-call guard
// (init/interrupts.cpp); the library's waiting normal variate and the storage of a call
// (init/library_state.cpp); the particle models given as named lists (init/models.cpp).
const R_CallMethodDef call_routines[] = {
    {"quavlen_poll_arm", reinterpret_cast<DL_FUNC>(&quavlen_poll_arm), 2},
    {"quavlen_poll_disarm", reinterpret_cast<DL_FUNC>(&quavlen_poll_disarm), 0},
    {"quavlen_raise_interrupt", reinterpret_cast<DL_FUNC>(&quavlen_raise_interrupt), 0},
    {"quavlen_take_waiting_normal", reinterpret_cast<DL_FUNC>(&quavlen_take_waiting_normal), 0},
    {"quavlen_particle_storage", reinterpret_cast<DL_FUNC>(&quavlen_particle_storage), 6},
    {"quavlen_pf_trend", reinterpret_cast<DL_FUNC>(&quavlen_pf_trend), 1},
    {"quavlen_tvar_storage", reinterpret_cast<DL_FUNC>(&quavlen_tvar_storage), 6},
    {"quavlen_tvvar_storage", reinterpret_cast<DL_FUNC>(&quavlen_tvvar_storage), 3},
    {"quavlen_nested_call", reinterpret_cast<DL_FUNC>(&quavlen_nested_call), 0},
    // The grid filter and smoother of the trend model (init/grid_call.cpp).
    {"quavlen_grid_trend", reinterpret_cast<DL_FUNC>(&quavlen_grid_trend), 2},
    // The thread limit and the bounds R sets (init/threads.cpp).
    {"quavlen_thread_report", reinterpret_cast<DL_FUNC>(&quavlen_thread_report), 0},
    {"quavlen_set_threads", reinterpret_cast<DL_FUNC>(&quavlen_set_threads), 1},
    {"quavlen_set_worker_cores", reinterpret_cast<DL_FUNC>(&quavlen_set_worker_cores), 1},
    // Ctrl-C held off around a message to a worker (init/signals.cpp).
    {"quavlen_hold_sigint", reinterpret_cast<DL_FUNC>(&quavlen_hold_sigint), 1},
    {"quavlen_pf_components", reinterpret_cast<DL_FUNC>(&quavlen_pf_components), 1},
    {"quavlen_grid_nonlinear", reinterpret_cast<DL_FUNC>(&quavlen_grid_nonlinear), 2},
    // The time-varying variance model's fits at given variances (init/tvvar_call.cpp).
    {"quavlen_tvvar_fits", reinterpret_cast<DL_FUNC>(&quavlen_tvvar_fits), 3},
    {"quavlen_tvvar_mixture", reinterpret_cast<DL_FUNC>(&quavlen_tvvar_mixture), 5},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_Quavlen(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, fortran_routines, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  quavlen_note_forked_host();
}
