// .Call(C_quavlen_tvvar_fits, y, m, tau2): the fits of the time-varying variance model at each
// of the given system noise variances (tvvar::tvvfits), each the fit tvvaromp returns for the
// linear grid (tau2[c], 0), in one call, the fits shared among the threads.
//
//   y     double vector of n >= 2 values (missing values as tvvaromp takes them)
//   m     trend order, an int from 1 to 3
//   tau2  double vector of the count variances
// Returns list(loglik, sigma2, aic) (count values each, as tvvaromp returns them) and
// trend, upper (nh x count matrices, nh = n %/% 2: the middle and upper columns of tvvaromp's
// bands), or NULL when the call could not get its work memory or the poll hook asked for a
// stop (which the R layer tells apart through the hook). A malformed argument is an R error;
// the R layer checks values before it calls.

#include "init/tvvar_call.h"

#include <Rinternals.h>

#include "init/interrupts.h"
#include "tvvar/tvvar.h"

extern "C" SEXP quavlen_tvvar_fits(SEXP y, SEXP m, SEXP tau2) {
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_tvvar_fits");
  if (!Rf_isReal(y) || XLENGTH(y) < 2 || XLENGTH(y) > 2147483647)
    Rf_error("y must be a double vector of 2 to 2^31 - 1 values");
  if (!Rf_isInteger(m) || XLENGTH(m) != 1 || INTEGER(m)[0] < 1 || INTEGER(m)[0] > 3)
    Rf_error("m must be one int from 1 to 3");
  if (!Rf_isReal(tau2) || XLENGTH(tau2) < 1 || XLENGTH(tau2) > 1000000)
    Rf_error("tau2 must be a double vector of 1 to 1e6 values");
  const int n = static_cast<int>(XLENGTH(y)), order = INTEGER(m)[0];
  const int count = static_cast<int>(XLENGTH(tau2));
  const int nh = n / 2;
  const char* names[] = {"loglik", "sigma2", "aic", "trend", "upper", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP loglik = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, count));
  SEXP sigma2 = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, count));
  SEXP aic = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, count));
  SEXP trend = SET_VECTOR_ELT(out, 3, Rf_allocMatrix(REALSXP, nh, count));
  SEXP upper = SET_VECTOR_ELT(out, 4, Rf_allocMatrix(REALSXP, nh, count));
  bool stopped = false;
  const bool done = quavlen::tvvar::tvvfits(REAL(y), n, order, count, REAL(tau2), REAL(loglik),
                                            REAL(sigma2), REAL(aic), REAL(trend), REAL(upper),
                                            &stopped);
  UNPROTECT(1);
  return done ? out : R_NilValue;
}

// .Call(C_quavlen_tvvar_mixture, trend, upper, columns, centre, weight): the sums
// (se^2 + (trend - centre)^2) %*% weight over the given columns of the fits' bands, with
// se = upper - trend, as R's matrix product forms them (tvvar::mixture_sums).
//
//   trend, upper  double matrices of nh rows and the same columns (quavlen_tvvar_fits' trend and
//                 upper)
//   columns       int vector of the k columns used (1-based, each within the matrices)
//   centre        double vector of nh values
//   weight        double vector of k values
// Returns a double vector of nh values. A malformed argument is an R error.
extern "C" SEXP quavlen_tvvar_mixture(SEXP trend, SEXP upper, SEXP columns, SEXP centre,
                                      SEXP weight) {
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_tvvar_mixture");
  if (!Rf_isReal(trend) || !Rf_isMatrix(trend) || !Rf_isReal(upper) || !Rf_isMatrix(upper))
    Rf_error("trend and upper must be double matrices");
  const int nh = Rf_nrows(trend), width = Rf_ncols(trend);
  if (Rf_nrows(upper) != nh || Rf_ncols(upper) != width)
    Rf_error("trend and upper must have the same dimensions");
  if (!Rf_isReal(centre) || XLENGTH(centre) != nh)
    Rf_error("centre must be a double vector of one value per row");
  if (!Rf_isInteger(columns) || !Rf_isReal(weight) || XLENGTH(weight) != XLENGTH(columns))
    Rf_error("columns must be an int vector and weight a double vector of the same length");
  const int k = static_cast<int>(XLENGTH(columns));
  SEXP zero_based = PROTECT(Rf_allocVector(INTSXP, k));
  for (int j = 0; j < k; ++j) {
    const int c = INTEGER(columns)[j];
    if (c == NA_INTEGER || c < 1 || c > width) Rf_error("columns must lie within the matrices");
    INTEGER(zero_based)[j] = c - 1;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nh));
  quavlen::tvvar::mixture_sums(REAL(trend), REAL(upper), REAL(centre), nh,
                               INTEGER(zero_based), k, REAL(weight), REAL(out));
  UNPROTECT(2);
  return out;
}
