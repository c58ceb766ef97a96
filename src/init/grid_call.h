#ifndef QUAVLEN_INIT_GRID_CALL_H
#define QUAVLEN_INIT_GRID_CALL_H

// The .Call entries of the grid filters (trend and nonlinear models); see grid_call.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_grid_trend(SEXP y, SEXP model);
SEXP quavlen_grid_nonlinear(SEXP y, SEXP model);

}  // extern "C"

#endif  // QUAVLEN_INIT_GRID_CALL_H
