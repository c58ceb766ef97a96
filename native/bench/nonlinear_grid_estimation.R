# pf_nonlinear's variance estimation, side by side in one run: the particle search it used
# before (pf_estimate over the particle log-likelihood, search_npart = 1000, as the old
# declaration called it) against the exact grid likelihood's search (grid_nonlinear_fit), on
# series of length 100 simulated from the benchmark model (obsvar 1 given, sysvar 10
# estimated): the time per estimate, the estimate's RMSE against the truth, and the grid
# log-likelihood each estimate reaches.
#
#   Rscript native/bench/nonlinear_grid_estimation.R [series] [cores]   (R_LIBS at the package)

args <- commandArgs(trailingOnly = TRUE)
nseries <- if (length(args) >= 1) as.integer(args[1]) else 10L
cores <- if (length(args) >= 2) as.integer(args[2]) else 4L
suppressPackageStartupMessages(library(Quavlen))

simulate <- function(i, n = 100L) {
  set.seed(500L + i)
  x <- numeric(n)
  previous <- stats::rnorm(1, sd = sqrt(5))
  for (t in seq_len(n)) {
    x[t] <- 0.5 * previous + 25 * previous / (1 + previous^2) + 8 * cos(1.2 * t) +
      stats::rnorm(1, sd = sqrt(10))
    previous <- x[t]
  }
  x^2 / 20 + stats::rnorm(n)
}

particle_search <- function(y, seed) {
  loglik_at <- function(p, np, s) {
    Quavlen:::run_particle_routine(quote(C_pftnlomp), list(
      y = y, nobs = length(y), npart = np, lag = 0L, obsvar = p$obsvar, sysvar = p$sysvar,
      lower = -1, upper = 1, seed = s, quant = double(8 * length(y)), loglik = 0))$loglik
  }
  Quavlen:::pf_estimate(loglik_at, "sysvar", list(obsvar = 1, sysvar = NULL),
                        list(obsvar = 1, sysvar = 10), 1000L, seed, advice = "")$estimates[["sysvar"]]
}

rows <- parallel::mclapply(seq_len(nseries), function(i) {
  quavlen_threads(1)
  y <- simulate(i)
  old <- system.time(s_old <- suppressWarnings(particle_search(y, i)))[[3L]]
  new <- system.time(s_new <- Quavlen:::grid_nonlinear_fit(
    y, "sysvar", list(obsvar = 1, sysvar = NULL), advice = "")$estimates[["sysvar"]])[[3L]]
  c(old_sysvar = s_old, new_sysvar = s_new, old_seconds = old, new_seconds = new,
    old_loglik = Quavlen:::grid_nonlinear_loglik(y, 1, s_old),
    new_loglik = Quavlen:::grid_nonlinear_loglik(y, 1, s_new))
}, mc.cores = cores)
res <- do.call(rbind, rows)
if (nzchar(Sys.getenv("QUAVLEN_SHOW"))) print(res)
rmse <- function(v) sqrt(mean((v - 10)^2))
cat(sprintf(paste0("pf_nonlinear sysvar on %d series (truth 10), one thread each: particle search ",
                   "%.2f s, RMSE %.2f; exact grid search %.3f s, RMSE %.2f; ratio %.1fx; grid ",
                   "log-likelihood of the grid estimate minus the particle one: mean %.3f, ",
                   "min %.4f\n"),
            nseries, mean(res[, "old_seconds"]), rmse(res[, "old_sysvar"]),
            mean(res[, "new_seconds"]), rmse(res[, "new_sysvar"]),
            mean(res[, "old_seconds"]) / mean(res[, "new_seconds"]),
            mean(res[, "new_loglik"] - res[, "old_loglik"]),
            min(res[, "new_loglik"] - res[, "old_loglik"])))
