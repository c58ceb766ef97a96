# The nonlinear model's bootstrap filter (lag 0) three ways in one run: pftnlomp on all threads,
# the same filter in vectorised R, and in vectorised numpy (pf_peers.py, run with Debian's
# python3 when its numpy is installed). Each peer does per step the prediction, the normal
# observation densities, the log-likelihood, the cumulative weights, stratified resampling and
# the seven quantiles from the library's 1000-bin histogram. Prints the fastest of three runs of
# each and the library's speed-up over each peer.
#
#   Rscript native/bench/pf_peers.R [npart] [nobs]     (with R_LIBS pointing at the installed
#                                                       package, as `make bench` sets it)

args <- commandArgs(trailingOnly = TRUE)
npart <- if (length(args) >= 1) as.integer(args[1]) else 100000L
nobs <- if (length(args) >= 2) as.integer(args[2]) else 100L
repeats <- 3L

probs <- c(0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987)

nonlinear_series <- function(nobs) {
  y <- numeric(nobs)
  x <- 0.1
  for (t in seq_len(nobs)) {
    x <- 0.5 * x + 25 * x / (1 + x * x) + 8 * cos(1.2 * t)
    y[t] <- x * x / 20
  }
  y
}

histogram_quantiles <- function(x, lower, upper) {
  h <- (upper - lower) / 1000
  bins <- pmin(pmax(floor((x - lower) / h), 0), 999) + 1
  cdf <- c(0, cumsum(tabulate(bins, 1000L) / length(x)))
  i <- findInterval(probs, cdf)  # cdf[i] <= p < cdf[i + 1]: bin i
  (probs - cdf[i]) * h / (cdf[i + 1] - cdf[i]) + ((i - 1) * h + lower)
}

r_filter <- function(y, npart, obsvar = 1, sysvar = 10, lower = -30, upper = 30) {
  sd <- sqrt(sysvar)
  scale <- sqrt(obsvar) * 2.506628275
  strata <- 0:(npart - 1)
  quant <- matrix(0, length(y), 7)
  x <- rnorm(npart) * sqrt(5)
  loglik <- 0
  for (t in seq_along(y)) {
    x <- 0.5 * x + 25 * x / (1 + x * x) + 8 * cos(1.2 * t) + rnorm(npart) * sd
    e <- y[t] - x * x / 20
    w <- exp(-(e * e / (obsvar + obsvar))) / scale
    s <- sum(w)
    loglik <- loglik + log(s / npart)
    cw <- cumsum(w / s)
    u <- (strata + runif(npart)) / npart
    i <- pmin(findInterval(u, cw, left.open = TRUE) + 1L, npart)
    x <- x[i]
    quant[t, ] <- histogram_quantiles(x, lower, upper)
  }
  list(loglik = loglik, quant = quant)
}

library_filter <- function(y, npart) {
  .Fortran("pftnlomp", y = as.double(y), nobs = length(y), npart = npart, lag = 0L,
           obsvar = 1, sysvar = 10, lower = -30, upper = 30, seed = 1L,
           quant = double(8L * length(y)), loglik = 0, PACKAGE = "Quavlen")
}

fastest <- function(f) {
  min(vapply(seq_len(repeats), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

suppressPackageStartupMessages(library(Quavlen))
y <- nonlinear_series(nobs)
set.seed(1)
t_lib <- fastest(function() library_filter(y, npart))
t_r <- fastest(function() r_filter(y, npart))

script <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                    "pf_peers.py")
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
t_np <- NA_real_
if (nzchar(python) && file.exists(script)) {
  out <- suppressWarnings(system2(python, c(script, npart, nobs, repeats), stdout = TRUE,
                                  stderr = FALSE))
  line <- grep("^numpy ", out, value = TRUE)
  if (length(line) == 1) t_np <- as.numeric(sub("^numpy ", "", line))
}

cat(sprintf("pftnlomp peers, %d particles, %d steps, lag 0 (fastest of %d; library on %d threads)\n",
            npart, nobs, repeats, Quavlen::quavlen_threads()))
cat(sprintf("  library      %8.4f s\n", t_lib))
cat(sprintf("  R vectorised %8.4f s  library %.1fx faster\n", t_r, t_r / t_lib))
if (is.na(t_np)) {
  cat("  numpy        not run (Debian's python3-numpy is not installed)\n")
} else {
  cat(sprintf("  numpy        %8.4f s  library %.1fx faster\n", t_np, t_np / t_lib))
}
