#ifndef QUAVLEN_INIT_MODELS_H
#define QUAVLEN_INIT_MODELS_H

// The .Call entries that take a particle model as a named list; see models.cpp.

#include <Rinternals.h>

extern "C" {

SEXP quavlen_pf_trend(SEXP model);
SEXP quavlen_pf_components(SEXP model);

}  // extern "C"

#endif  // QUAVLEN_INIT_MODELS_H
