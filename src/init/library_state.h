#ifndef QUAVLEN_INIT_LIBRARY_STATE_H
#define QUAVLEN_INIT_LIBRARY_STATE_H

// The .Call entries through which R asks the library about its state and its needs; see
// library_state.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_take_waiting_normal();
SEXP quavlen_particle_storage(SEXP routine, SEXP nobs, SEXP npart, SEXP lag, SEXP noisetype,
                              SEXP threads);
SEXP quavlen_tvar_storage(SEXP n, SEXP k, SEXP m, SEXP nspan, SEXP igrid, SEXP threads);
SEXP quavlen_tvvar_storage(SEXP n, SEXP m, SEXP threads);

}  // extern "C"

#endif  // QUAVLEN_INIT_LIBRARY_STATE_H
