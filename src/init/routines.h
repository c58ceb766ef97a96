/*
 * Declares the C-linkage entry points that registration.cpp lists for .Fortran; they return void,
 * so results leave only through the non-const pointers, and a changed parameter list needs the
 * same change in that table's argument count.
 */
#ifndef QUAVLEN_INIT_ROUTINES_H
#define QUAVLEN_INIT_ROUTINES_H

// The four routines registered for .Fortran. Every argument is passed by address; arrays are
// column-major. The argument lists are documented above each definition.

extern "C" {

// A run stopped by the poll hook in run_filter leaves NaN in loglik and the caller's values in
// quant.
void pfiltomp(const double* y, const int* nobs, const int* npart, const int* noisetype,
              const int* lag, const int* inittype, const double* obsvar, const double* sysvar,
              const double* mixprob, const double* mixvar, const double* initvar,
              const double* lower, const double* upper, const int* seed, double* quant,
              double* loglik);

// Five parameters fewer than pfiltomp (noisetype, inittype, mixprob, mixvar, initvar), hence 11
// registered against 16.
void pftnlomp(const double* y, const int* nobs, const int* npart, const int* lag,
              const double* obsvar, const double* sysvar, const double* lower,
              const double* upper, const int* seed, double* quant, double* loglik);

// nh is the one integer result, so its caller must pass integer storage.
void tvvaromp(const double* y, const int* n, const int* m, const double* tau0, const int* igrid,
              const double* dtau, double* varest, double* ystd, double* zlog, int* nh,
              double* bands, double* resid, double* tau2, double* sigma2, double* loglik,
              double* aic);

// The seven int pointers share a type, so swapping two still compiles and passes the count check
// of 16.
void tvaromp(const double* y, const int* n, const int* k, const int* m, const int* nspan,
             const int* igrid, const int* nmark, const int* mark, const double* tau0,
             const double* dtau, double* tau2, double* sigma2, double* loglik, double* aic,
             double* arcoef, double* parcor);

}  // extern "C"

#endif  // QUAVLEN_INIT_ROUTINES_H
