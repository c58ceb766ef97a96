#ifndef QUAVLEN_INIT_TVVAR_CALL_H
#define QUAVLEN_INIT_TVVAR_CALL_H

// The .Call entries of the time-varying variance model's fits at given variances and of the
// mixture of their bands; see tvvar_call.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_tvvar_fits(SEXP y, SEXP m, SEXP tau2);
SEXP quavlen_tvvar_mixture(SEXP trend, SEXP upper, SEXP columns, SEXP centre, SEXP weight);

}  // extern "C"

#endif  // QUAVLEN_INIT_TVVAR_CALL_H
