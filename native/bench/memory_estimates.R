# The storage estimates of R/memory.R against the memory that one call of each routine adds to
# an R process: the peak resident size (VmHWM of /proc/self/status, Linux only) after the call
# minus the resident size before it, each case in a fresh R process at QUAVLEN_NUM_THREADS
# threads (2 when it is not set; the library may use fewer on a smaller machine). The cases
# are sized so that the routine's storage dominates; the particle cases use an observation
# variance so large that every weight is equal, so no lineages merge (the history's worst case).
#
#   Rscript native/bench/memory_estimates.R     (with R_LIBS pointing at the installed package)

cases <- list(
  pfiltomp_lag30 = list(routine = "pfiltomp", nobs = 60, npart = 5e5, lag = 30),
  pfiltomp_lag100 = list(routine = "pfiltomp", nobs = 150, npart = 2e5, lag = 100),
  pftnlomp_lag0 = list(routine = "pftnlomp", nobs = 5, npart = 2e6, lag = 0),
  pftnlomp_lag20 = list(routine = "pftnlomp", nobs = 40, npart = 5e5, lag = 20),
  tvaromp_k20m2 = list(routine = "tvaromp", n = 8000, k = 20, m = 2, span = 1),
  tvaromp_k10m1 = list(routine = "tvaromp", n = 40000, k = 10, m = 1, span = 1),
  tvvaromp_m1 = list(routine = "tvvaromp", n = 2e6, m = 1),
  tvvaromp_m2 = list(routine = "tvvaromp", n = 2e6, m = 2),
  tvvaromp_m3 = list(routine = "tvvaromp", n = 1e6, m = 3))

# The arguments of a call as the package's functions pass them.
call_args <- function(case) {
  set.seed(1)
  with(case, switch(routine,
    pfiltomp = list(y = rnorm(nobs), nobs = as.integer(nobs), npart = as.integer(npart),
                    noisetype = 0L, lag = as.integer(lag), inittype = 0L, obsvar = 1e300,
                    sysvar = 1, mixprob = 0.9, mixvar = 1, initvar = 1, lower = -10,
                    upper = 10, seed = 1L, quant = double(8 * nobs), loglik = 0),
    pftnlomp = list(y = rnorm(nobs), nobs = as.integer(nobs), npart = as.integer(npart),
                    lag = as.integer(lag), obsvar = 1e300, sysvar = 10, lower = -30,
                    upper = 30, seed = 1L, quant = double(8 * nobs), loglik = 0),
    tvaromp = list(y = rnorm(n), n = as.integer(n), k = as.integer(k), m = as.integer(m),
                   nspan = as.integer(span), igrid = 0L, nmark = 0L, mark = 0L, tau0 = 0,
                   dtau = 0, tau2 = NA_real_, sigma2 = 0, loglik = 0, aic = 0,
                   arcoef = double(k * (n %/% span)), parcor = double(k * (n %/% span))),
    tvvaromp = list(y = rnorm(n), n = as.integer(n), m = as.integer(m), tau0 = 0, igrid = 0L,
                    dtau = 0, varest = double(n %/% 2), ystd = double(n),
                    zlog = double(n %/% 2), nh = 0L, bands = double(3 * (n %/% 2)),
                    resid = double(n %/% 2), tau2 = NA_real_, sigma2 = NA_real_, loglik = 0,
                    aic = 0)))
}

estimate <- function(case, threads) {
  est <- with(case, switch(routine,
    pfiltomp = , pftnlomp = Quavlen:::pf_storage(routine, nobs, npart, lag, threads),
    tvaromp = Quavlen:::tvar_storage(n, k, m, span, 0, threads),
    tvvaromp = Quavlen:::tvvar_storage(n, m, threads)))
  # R arms no poll hook for a direct call, so the routine keeps no quantile rows.
  sum(est[names(est) != "kept_quantiles"])
}

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 1) {
  suppressPackageStartupMessages(library(Quavlen))
  a <- call_args(cases[[args]])
  gc()
  before <- status_kib("VmRSS")
  t0 <- proc.time()[["elapsed"]]
  out <- do.call(.Fortran, c(list(cases[[args]]$routine), a, NAOK = TRUE, PACKAGE = "Quavlen"))
  cat(sprintf("%.0f %.2f\n", (status_kib("VmHWM") - before) * 1024,
              proc.time()[["elapsed"]] - t0))
} else if (file.exists("/proc/self/status")) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  rscript <- file.path(R.home("bin"), "Rscript")
  suppressPackageStartupMessages(library(Quavlen))
  threads <- Sys.getenv("QUAVLEN_NUM_THREADS", "2")
  cat(sprintf("peak memory added by one call at %s threads against the estimate (MiB)\n",
              threads))
  for (name in names(cases)) {
    out <- system2(rscript, c(script, name), stdout = TRUE,
                   env = paste0("QUAVLEN_NUM_THREADS=", threads))
    got <- as.numeric(strsplit(out[length(out)], " ")[[1]])
    est <- estimate(cases[[name]], min(as.integer(threads), parallel::detectCores()))
    cat(sprintf("  %-16s measured %7.1f  estimate %7.1f  ratio %.3f  (%.2f s)\n", name,
                got[1] / 2^20, est / 2^20, got[1] / est, got[2]))
  }
}
