// The thread policy as R sees it: the report of the library's limit and the two bounds that R
// sets (the user's quavlen_threads(n) and a future worker's cores). The policy itself is in
// core/threads.cpp; nothing is derived here.

#include <Rinternals.h>

#include "core/core.h"
#include "init/threads.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

// The names R gives the bounds, in the order of quavlen::ThreadBound.
const char* const bound_names[quavlen::kThreadBounds] = {
    "forked", "serial", "setting", "QUAVLEN_NUM_THREADS", "worker", "SLURM_CPUS_PER_TASK",
    "cgroup", "affinity", "OMP_THREAD_LIMIT", "OpenMP"};

// n as a count: a positive whole number, or 0 for NULL, NA or anything not positive.
int count_of(SEXP n) {
  if (Rf_isNull(n) || Rf_length(n) != 1) return 0;
  const double value = Rf_asReal(n);
  if (ISNAN(value) || value < 1.0) return 0;
  return value >= 2147483647.0 ? 2147483647 : static_cast<int>(value);
}

SEXP previous_count(int previous) { return Rf_ScalarInteger(previous > 0 ? previous : NA_INTEGER); }

}  // namespace

// .Call(C_quavlen_thread_report): list(limit = integer, binding = the name of the bound that
// gives it, bounds = named integer vector, NA where a bound does not apply, malformed = named
// character vector of the settings that were ignored, with their text).
extern "C" SEXP quavlen_thread_report() {
  const quavlen::ThreadReport report = quavlen::thread_report();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* fields[] = {"limit", "binding", "bounds", "malformed"};
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(report.limit));
  SET_VECTOR_ELT(out, 1, Rf_mkString(bound_names[static_cast<int>(report.binding)]));
  SEXP bounds = PROTECT(Rf_allocVector(INTSXP, quavlen::kThreadBounds));
  SEXP bound_labels = PROTECT(Rf_allocVector(STRSXP, quavlen::kThreadBounds));
  for (int b = 0; b < quavlen::kThreadBounds; ++b) {
    INTEGER(bounds)[b] = report.bound[b] > 0 ? report.bound[b] : NA_INTEGER;
    SET_STRING_ELT(bound_labels, b, Rf_mkChar(bound_names[b]));
  }
  Rf_setAttrib(bounds, R_NamesSymbol, bound_labels);
  SET_VECTOR_ELT(out, 2, bounds);
  const int nmalformed = (report.malformed_variable != nullptr) + (report.malformed_slurm != nullptr);
  SEXP malformed = PROTECT(Rf_allocVector(STRSXP, nmalformed));
  SEXP malformed_names = PROTECT(Rf_allocVector(STRSXP, nmalformed));
  int i = 0;
  if (report.malformed_variable != nullptr) {
    SET_STRING_ELT(malformed, i, Rf_mkChar(report.malformed_variable));
    SET_STRING_ELT(malformed_names, i++, Rf_mkChar("QUAVLEN_NUM_THREADS"));
  }
  if (report.malformed_slurm != nullptr) {
    SET_STRING_ELT(malformed, i, Rf_mkChar(report.malformed_slurm));
    SET_STRING_ELT(malformed_names, i++, Rf_mkChar("SLURM_CPUS_PER_TASK"));
  }
  Rf_setAttrib(malformed, R_NamesSymbol, malformed_names);
  SET_VECTOR_ELT(out, 3, malformed);
  UNPROTECT(6);
  return out;
}

// .Call(C_quavlen_set_threads, n): the library's own setting; n a positive count, or NULL/NA to
// remove it. Returns the previous setting, NA for none.
extern "C" SEXP quavlen_set_threads(SEXP n) {
  return previous_count(quavlen::set_thread_setting(count_of(n)));
}

// .Call(C_quavlen_set_worker_cores, n): the cores of this process as a worker of a parallel
// backend (parallelly::availableCores() there); NULL/NA removes the bound. Returns the previous.
extern "C" SEXP quavlen_set_worker_cores(SEXP n) {
  return previous_count(quavlen::set_worker_cores(count_of(n)));
}

// At load: R's parallel package marks the processes it forks (R_isForkedChild, exported by R's
// shared library but not declared in its API headers, hence looked up). A child that loads the
// library after its parent made an OpenMP thread pool (another package's threaded work) has an
// inherited pool whose threads are gone, so it runs every call on one thread.
void quavlen_note_forked_host() {
#ifndef _WIN32
  if (const void* flag = dlsym(RTLD_DEFAULT, "R_isForkedChild")) {
    if (*static_cast<const int*>(flag) != 0) quavlen::mark_inherited_process();
  }
#endif
}
