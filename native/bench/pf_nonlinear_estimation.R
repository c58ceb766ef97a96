# The maximum likelihood estimate of sysvar of pf_nonlinear at the default settings, on 20
# series of length 100 simulated from the benchmark model with sysvar 10 and obsvar 1 (given):
# the root mean square error against the truth, and the time per estimate.
#
#   Rscript native/bench/pf_nonlinear_estimation.R [series] [cores]   (R_LIBS at the package)

args <- commandArgs(trailingOnly = TRUE)
nseries <- if (length(args) >= 1) as.integer(args[1]) else 20L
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

rows <- parallel::mclapply(seq_len(nseries), function(i) {
  quavlen_threads(1)
  y <- simulate(i)
  seconds <- system.time(fit <- suppressWarnings(pf_nonlinear(y, sysvar = NULL, seed = i)))[[3L]]
  c(sysvar = fit$sysvar, seconds = seconds)
}, mc.cores = cores)
res <- do.call(rbind, rows)
if (nzchar(Sys.getenv("QUAVLEN_SHOW"))) print(res)
cat(sprintf("pf_nonlinear, sysvar estimated on %d series (truth 10): RMSE %.2f, median %.2f, %.2f s each\n",
            nseries, sqrt(mean((res[, "sysvar"] - 10)^2)), stats::median(res[, "sysvar"]),
            mean(res[, "seconds"])))
