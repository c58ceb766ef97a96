// What R asks of the library about its own state and needs, so that the R layer re-derives none
// of it: the normal variate waiting in the generator's cache, and the storage a call of a
// routine would ask of the heap.

#include "init/library_state.h"

#include <Rinternals.h>

#include <cmath>
#include <cstring>

#include "init/interrupts.h"
#include "particle/storage.h"
#include "random/random.h"
#include "tvar/tvar.h"
#include "tvvar/tvvar.h"

namespace {

// A size argument: a finite whole number within int64 (the routines' own domains are checked by
// the storage functions).
bool whole_number(SEXP x, double* value) {
  if (!Rf_isReal(x) && !Rf_isInteger(x)) return false;
  if (Rf_length(x) != 1) return false;
  const double v = Rf_asReal(x);
  if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9.2e18) return false;
  *value = v;
  return true;
}

// An int argument of a routine: a whole number within int's range, or an R error naming it.
int int_argument(SEXP x, const char* name) {
  double v = 0;
  if (!whole_number(x, &v) || std::fabs(v) > 2147483647.0)
    Rf_error("`%s` must be one whole number within the range of an int", name);
  return static_cast<int>(v);
}

// A named double vector of the groups.
SEXP named_bytes(const char** names, const double* bytes, int count) {
  SEXP out = PROTECT(Rf_mkNamed(REALSXP, names));
  for (int i = 0; i < count; ++i) REAL(out)[i] = bytes[i];
  UNPROTECT(1);
  return out;
}

}  // namespace

// .Call(C_quavlen_tvar_storage, n, k, m, nspan, igrid, threads)
// The bytes a tvaromp call with these arguments asks of the heap on `threads` threads, by group
// (tvar::tvaromp_storage): c(blocks =, passes =, gains =), Inf for a request that overflows. An
// argument that is no int, threads < 1, or arguments tvaromp rejects are an R error naming them.
extern "C" SEXP quavlen_tvar_storage(SEXP n, SEXP k, SEXP m, SEXP nspan, SEXP igrid, SEXP threads) {
  const int nv = int_argument(n, "n"), kv = int_argument(k, "k"), mv = int_argument(m, "m"),
            span = int_argument(nspan, "nspan"), grid = int_argument(igrid, "igrid"),
            nt = int_argument(threads, "threads");
  if (nt < 1) Rf_error("`threads` must be at least 1");
  quavlen::tvar::TvarStorage s{};
  if (!quavlen::tvar::tvaromp_storage(nv, kv, mv, span, grid, nt, &s))
    Rf_error("n %d, k %d, m %d, nspan %d are outside the domain of tvaromp", nv, kv, mv, span);
  const char* names[] = {"blocks", "passes", "gains", ""};
  const double bytes[] = {s.blocks, s.passes, s.gains};
  return named_bytes(names, bytes, 3);
}

// .Call(C_quavlen_tvvar_storage, n, m, threads)
// The bytes a tvvaromp call over n values with trend order m asks of the heap on `threads`
// threads, by group (tvvar::tvvaromp_storage): c(series =, work =), Inf for a request that
// overflows. Errors as quavlen_tvar_storage.
extern "C" SEXP quavlen_tvvar_storage(SEXP n, SEXP m, SEXP threads) {
  const int nv = int_argument(n, "n"), mv = int_argument(m, "m"),
            nt = int_argument(threads, "threads");
  if (nt < 1) Rf_error("`threads` must be at least 1");
  quavlen::tvvar::TvvarStorage s{};
  if (!quavlen::tvvar::tvvaromp_storage(nv, mv, nt, &s))
    Rf_error("n %d, m %d are outside the domain of tvvaromp", nv, mv);
  const char* names[] = {"series", "work", ""};
  const double bytes[] = {s.series, s.work};
  return named_bytes(names, bytes, 2);
}

// .Call(C_quavlen_take_waiting_normal)
// Empties the normal variate's cache and returns the standard normal that was waiting there, NA
// when none was (random::take_waiting_normal).
extern "C" SEXP quavlen_take_waiting_normal() {
  // Emptying the cache during a call would change the running call's stream.
  if (quavlen_call_running()) quavlen_refuse_nested("quavlen_take_waiting_normal");
  const double waiting = quavlen::random::take_waiting_normal();
  return Rf_ScalarReal(std::isnan(waiting) ? NA_REAL : waiting);
}

// .Call(C_quavlen_particle_storage, routine, nobs, npart, lag, noisetype, threads)
//   routine    character(1)  "pfiltomp" or "pftnlomp"
//   nobs, npart, lag, noisetype, threads   numeric(1) each, whole numbers; noisetype is read for
//              pfiltomp only; threads >= 1
// Returns the bytes a call with these arguments asks of the heap on `threads` threads, by group:
// a named double vector (particles, chunks, histograms, words, history, kept_quantiles); a group
// whose request overflows 64 bits is Inf. Sizes or flags outside the routine's domain, or a
// malformed argument, are an R error that names the argument.
extern "C" SEXP quavlen_particle_storage(SEXP routine, SEXP nobs, SEXP npart, SEXP lag,
                                         SEXP noisetype, SEXP threads) {
  if (!Rf_isString(routine) || Rf_length(routine) != 1)
    Rf_error("`routine` must be \"pfiltomp\" or \"pftnlomp\"");
  const char* name = CHAR(STRING_ELT(routine, 0));
  const bool trend = std::strcmp(name, "pfiltomp") == 0;
  if (!trend && std::strcmp(name, "pftnlomp") != 0)
    Rf_error("`routine` must be \"pfiltomp\" or \"pftnlomp\", not \"%s\"", name);
  double n = 0, np = 0, lg = 0, flag = 0, nt = 0;
  if (!whole_number(nobs, &n)) Rf_error("`nobs` must be one whole number");
  if (!whole_number(npart, &np)) Rf_error("`npart` must be one whole number");
  if (!whole_number(lag, &lg)) Rf_error("`lag` must be one whole number");
  if (!whole_number(noisetype, &flag) || std::fabs(flag) > 2147483647.0)
    Rf_error("`noisetype` must be one whole number");
  if (!whole_number(threads, &nt) || nt < 1 || nt > 1e6)
    Rf_error("`threads` must be one whole number from 1 to 1e6");
  quavlen::particle::FilterStorage s{};
  const bool known =
      trend ? quavlen::particle::pfiltomp_storage(
                  static_cast<std::int64_t>(n), static_cast<std::int64_t>(np),
                  static_cast<std::int64_t>(lg), static_cast<int>(flag), static_cast<int>(nt), &s)
            : quavlen::particle::pftnlomp_storage(
                  static_cast<std::int64_t>(n), static_cast<std::int64_t>(np),
                  static_cast<std::int64_t>(lg), static_cast<int>(nt), &s);
  if (!known)
    Rf_error(
        "the sizes (nobs %.0f, npart %.0f, lag %.0f) or the noisetype %.0f are outside the "
        "domain of %s",
        n, np, lg, flag, name);
  const char* names[] = {"particles",      "chunks", "histograms", "words", "history",
                         "kept_quantiles", ""};
  const std::uint64_t bytes[] = {s.particles, s.chunks,  s.histograms,
                                 s.words,     s.history, s.kept_quantiles};
  SEXP out = PROTECT(Rf_mkNamed(REALSXP, names));
  for (int i = 0; i < 6; ++i)
    REAL(out)[i] = bytes[i] == 0 ? R_PosInf : static_cast<double>(bytes[i]);
  UNPROTECT(1);
  return out;
}
