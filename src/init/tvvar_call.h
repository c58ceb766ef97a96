#ifndef QUAVLEN_INIT_TVVAR_CALL_H
#define QUAVLEN_INIT_TVVAR_CALL_H

// The .Call entry of the time-varying variance model's fits at given variances; see
// tvvar_call.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_tvvar_fits(SEXP y, SEXP m, SEXP tau2);

}  // extern "C"

#endif  // QUAVLEN_INIT_TVVAR_CALL_H
