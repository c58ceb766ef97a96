#ifndef QUAVLEN_INIT_GRID_CALL_H
#define QUAVLEN_INIT_GRID_CALL_H

// The .Call entry of the grid filter of the trend model; see grid_call.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_grid_trend(SEXP y, SEXP model);

}  // extern "C"

#endif  // QUAVLEN_INIT_GRID_CALL_H
