# The storage estimates that the argument checks use (R/memory.R) against the memory one call of
# each routine adds to a fresh R process: its peak resident size (VmHWM) after the call minus its
# resident size before it, at most two threads. Each case is sized so that the routine's storage
# dominates; the particle cases weigh every particle alike (an observation variance of 1e300),
# so that no lineages merge and the history fills its pool, the case the estimate describes.
# Linux only, and neither under R CMD check --as-cran (which sets _R_CHECK_CRAN_INCOMING_ or
# _R_CHECK_LIMIT_CORES_) nor under a sanitizer or valgrind, whose allocators change what is
# resident.
library(Quavlen)

# Every model's check refuses what its estimate puts above the limit, and names the sizes.
old <- options(quavlen.max_cells = 1e4)
expect_error(tv_variance(rnorm(2000)), "`y` of 2000 values with `trend` = 1 would need",
             fixed = TRUE)
expect_error(tv_ar(rnorm(2000), order = 2, span = 1),
             "`order` = 2 with `trend` = 1 over 2000 blocks of `span` = 1 would need", fixed = TRUE)
expect_error(pf_nonlinear(rnorm(20), npart = 2000, lag = 5),
             "`npart` = 2000 particles at `lag` = 5 would need", fixed = TRUE)
options(old)

# The library's answer on a particle call's storage refuses what it cannot describe, naming the
# argument; a request that overflows is infinite, so the check refuses it.
storage <- function(...) {
  args <- modifyList(list(routine = "pfiltomp", nobs = 10, npart = 100, lag = 2, noisetype = 0,
                          threads = 2), list(...))
  do.call(.Call, c(list(Quavlen:::C_quavlen_particle_storage), unname(args)))
}
expect_identical(names(storage()), c("particles", "chunks", "histograms", "words", "history",
                                     "kept_quantiles"))
bad <- list(
  list(list(routine = 1), "`routine`"), list(list(routine = "pfilt"), "`routine`"),
  list(list(routine = c("pfiltomp", "pftnlomp")), "`routine`"), list(list(nobs = 10.5), "`nobs`"),
  list(list(nobs = NA_real_), "`nobs`"), list(list(npart = Inf), "`npart`"),
  list(list(lag = "2"), "`lag`"), list(list(noisetype = 2^40), "`noisetype`"),
  list(list(threads = 0), "`threads`"), list(list(lag = 11), "outside the domain of pfiltomp"),
  list(list(noisetype = length(Quavlen:::pf_trend_noise_laws)),
       "outside the domain of pfiltomp"),
  list(list(routine = "pftnlomp", npart = 0), "outside the domain of pftnlomp"))
for (case in bad) {
  expect_error(do.call(storage, case[[1]]), pattern = case[[2]], fixed = TRUE, info = case[[2]])
}
expect_error(storage(nobs = 2^40, npart = 2^40, lag = 2^39), "outside the domain", fixed = TRUE)
# The same for the time-varying models' entries.
tv <- function(entry, ...) do.call(.Call, c(list(entry), list(...)))
tvar_entry <- Quavlen:::C_quavlen_tvar_storage
tvvar_entry <- Quavlen:::C_quavlen_tvvar_storage
expect_identical(names(tv(tvar_entry, 100, 2, 1, 10, 0, 2)), c("blocks", "passes", "gains"))
expect_identical(names(tv(tvvar_entry, 100, 1, 2)), c("series", "work"))
for (case in list(list(tvar_entry, list(100.5, 2, 1, 10, 0, 2), "`n`"),
                  list(tvar_entry, list(100, 2, 3, 10, 0, 2), "outside the domain of tvaromp"),
                  list(tvar_entry, list(100, 2, 1, 0, 0, 2), "outside the domain of tvaromp"),
                  list(tvar_entry, list(100, 2, 1, 10, 0, 0), "`threads`"),
                  list(tvvar_entry, list(100, 0, 2), "outside the domain of tvvaromp"),
                  list(tvvar_entry, list(100, 1, 2^40), "`threads`"),
                  list(tvvar_entry, list("100", 1, 2), "`n`"))) {
  expect_error(do.call(tv, c(list(case[[1]]), case[[2]])), pattern = case[[3]], fixed = TRUE,
               info = case[[3]])
}
expect_true(is.infinite(sum(storage(nobs = 2^31 - 1, npart = 2^31 - 1, lag = 2^31 - 1))))

rscript <- file.path(R.home("bin"), "Rscript")
preload <- Sys.getenv("LD_PRELOAD")
measurable <- file.exists("/proc/self/status") && file.exists(rscript) &&
  !nzchar(Sys.getenv("_R_CHECK_CRAN_INCOMING_")) && !nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
  !grepl("asan|vgpreload", preload)

if (measurable) {
  # Each case: the routine, its .Fortran arguments (built in the child) and the estimate of
  # storage for the child's thread count (the quantile rows that a stop would restore are kept
  # only when R arms the poll hook, which a direct call does not).
  cases <- list(
    list(routine = "pfiltomp", build = quote(list(
      y = rnorm(50), nobs = 50L, npart = 250000L, noisetype = 0L, lag = 30L, inittype = 0L,
      obsvar = 1e300, sysvar = 1, mixprob = 0.9, mixvar = 1, initvar = 1, lower = -10,
      upper = 10, seed = 1L, quant = double(400), loglik = 0)),
      estimate = function(th) {
        Quavlen:::pf_storage("pfiltomp", 50, 250000, 30, th, list(noisetype = 0L))
      }),
    list(routine = "pftnlomp", build = quote(list(
      y = rnorm(5), nobs = 5L, npart = 1500000L, lag = 0L, obsvar = 1e300, sysvar = 10,
      lower = -30, upper = 30, seed = 1L, quant = double(40), loglik = 0)),
      estimate = function(th) Quavlen:::pf_storage("pftnlomp", 5, 1500000, 0, th)),
    list(routine = "tvaromp", build = quote(list(
      y = rnorm(4000), n = 4000L, k = 20L, m = 2L, nspan = 1L, igrid = 0L, nmark = 0L,
      mark = 0L, tau0 = 0, dtau = 0, tau2 = NA_real_, sigma2 = 0, loglik = 0, aic = 0,
      arcoef = double(80000), parcor = double(80000))),
      estimate = function(th) Quavlen:::tvar_storage(4000, 20, 2, 1, 0, th)),
    list(routine = "tvvaromp", build = quote(list(
      y = rnorm(1e6), n = 1000000L, m = 1L, tau0 = 0, igrid = 0L, dtau = 0,
      varest = double(5e5), ystd = double(1e6), zlog = double(5e5), nh = 0L,
      bands = double(1.5e6), resid = double(5e5), tau2 = NA_real_, sigma2 = NA_real_,
      loglik = 0, aic = 0)),
      estimate = function(th) Quavlen:::tvvar_storage(1e6, 1, th)),
    list(routine = "tvvaromp", build = quote(list(
      y = rnorm(1e6), n = 1000000L, m = 3L, tau0 = 0, igrid = 0L, dtau = 0,
      varest = double(5e5), ystd = double(1e6), zlog = double(5e5), nh = 0L,
      bands = double(1.5e6), resid = double(5e5), tau2 = NA_real_, sigma2 = NA_real_,
      loglik = 0, aic = 0)),
      estimate = function(th) Quavlen:::tvvar_storage(1e6, 3, th)))

  # Bytes added at the peak of the call in a child R process, and its thread count (which the
  # call then takes whatever else keeps the machine busy: QUAVLEN_FOLLOW_LOAD=0).
  peak_of_call <- function(case) {
    script <- tempfile(fileext = ".R")
    out <- tempfile()
    on.exit(unlink(c(script, out)))
    writeLines(c(
      "library(Quavlen)",
      "kib <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'),",
      "  readLines('/proc/self/status'), value = TRUE)))",
      "set.seed(1)",
      paste("args <-", paste(deparse(case$build), collapse = "\n")),
      "gc()",
      "before <- kib('VmRSS')",
      sprintf("res <- do.call(.Fortran, c(list(%s), args, NAOK = TRUE, PACKAGE = 'Quavlen'))",
              deparse(case$routine)),
      sprintf("saveRDS(c(1024 * (kib('VmHWM') - before), quavlen_threads()), %s)",
              deparse(out))), script)
    system2(rscript, c("--vanilla", shQuote(script)), stdout = FALSE, stderr = FALSE,
            env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    "QUAVLEN_NUM_THREADS=2", "QUAVLEN_FOLLOW_LOAD=0"))
    if (file.exists(out)) readRDS(out) else c(NA, NA)
  }

  for (case in cases) {
    got <- peak_of_call(case)
    estimate <- case$estimate(got[2])
    estimate <- sum(estimate[names(estimate) != "kept_quantiles"])
    expect_true(isTRUE(abs(got[1] / estimate - 1) <= 0.25),
                info = sprintf("%s: measured %.1f MiB, estimated %.1f MiB", case$routine,
                               got[1] / 2^20, estimate / 2^20))
  }
}
