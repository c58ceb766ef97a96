# The grid filter and smoother of the nonlinear benchmark model against an independent
# brute-force lattice written here (a dense transition matrix on a fixed fine lattice, sharing
# no code with the library), and its use by pf_nonlinear.
library(Quavlen)

simulate_benchmark <- function(n, obsvar, sysvar, seed) {
  set.seed(seed)
  x <- numeric(n)
  previous <- rnorm(1, sd = sqrt(5))
  for (i in seq_len(n)) {
    x[i] <- 0.5 * previous + 25 * previous / (1 + previous^2) + 8 * cos(1.2 * i) +
      rnorm(1, sd = sqrt(sysvar))
    previous <- x[i]
  }
  list(x = x, y = x^2 / 20 + rnorm(n, sd = sqrt(obsvar)))
}

# Forward filter and full backward smoother on x = -B, -B + h, ..., B: log-likelihood, the
# smoothed medians (the distribution function linear across each cell) and the PIT.
brute <- function(y, obsvar, sysvar, B = 50, h = 0.04) {
  x <- seq(-B, B, by = h)
  mu0 <- 0.5 * x + 25 * x / (1 + x^2)
  p <- dnorm(x, 0, sqrt(5)) * h
  n <- length(y)
  filt <- pred <- matrix(0, length(x), n)
  K <- vector("list", n)
  ll <- 0
  pit <- rep(NA_real_, n)
  for (t in seq_len(n)) {
    K[[t]] <- outer(x, mu0 + 8 * cos(1.2 * t), function(a, b) dnorm(a, b, sqrt(sysvar))) * h
    pr <- as.vector(K[[t]] %*% p)
    pred[, t] <- pr
    if (is.na(y[t])) {
      p <- pr / sum(pr)
    } else {
      pit[t] <- sum(pr * pnorm(y[t], x^2 / 20, sqrt(obsvar))) / sum(pr)
      w <- pr * dnorm(y[t], x^2 / 20, sqrt(obsvar))
      ll <- ll + log(sum(w))
      p <- w / sum(w)
    }
    filt[, t] <- p
  }
  s <- filt[, n]
  med <- numeric(n)
  median_of <- function(s) {
    cdf <- cumsum(s) / sum(s)
    i <- which(cdf >= 0.5)[1L]
    x[i] - h / 2 + h * (0.5 - (if (i > 1L) cdf[i - 1L] else 0)) / (cdf[i] - (if (i > 1L) cdf[i - 1L] else 0))
  }
  med[n] <- median_of(s)
  for (t in rev(seq_len(n - 1L))) {
    ratio <- ifelse(pred[, t + 1L] > 0, s / pred[, t + 1L], 0)
    s <- filt[, t] * as.vector(crossprod(K[[t + 1L]], ratio))
    s <- s / sum(s)
    med[t] <- median_of(s)
  }
  list(loglik = ll, median = med, pit = pit)
}

call_grid <- function(y, ...) .Call(Quavlen:::C_quavlen_grid_nonlinear, as.double(y), list(...))

sim <- simulate_benchmark(15, 1, 10, seed = 1)
gap <- sim$y
gap[c(7, 8)] <- NA
cases <- list(
  list(y = sim$y, obsvar = 1, sysvar = 10, what = "benchmark values"),
  list(y = gap, obsvar = 1, sysvar = 10, what = "two missing values"),
  list(y = sim$y, obsvar = 4, sysvar = 2, what = "wide observation, small noise"),
  list(y = replace(sim$y, 12, 60), obsvar = 0.5, sysvar = 10, what = "an outlying observation"))
for (case in cases) {
  ref <- brute(case$y, case$obsvar, case$sysvar)
  got <- call_grid(case$y, obsvar = case$obsvar, sysvar = case$sysvar, summaries = TRUE)
  expect_equal(got$reason, 0L, info = case$what)
  # The split cells where the drift is steep make the error fall as h^2: a few 1e-4.
  expect_equal(got$loglik, ref$loglik, tolerance = 1e-3, scale = 1, info = case$what)
  expect_equal(got$smoothed[, 4L], ref$median, tolerance = 0.05, scale = 1, info = case$what)
  expect_equal(got$pit, ref$pit, tolerance = 1e-3, scale = 1, info = case$what)
}

# The lattice holds the state: a lattice of cells half as wide, and one half as wide again,
# give the same log-likelihood and quantiles.
y <- simulate_benchmark(100, 1, 10, seed = 2)$y
base <- call_grid(y, obsvar = 1, sysvar = 10, summaries = TRUE, lag = 10)
for (control in list(list(refine = 2), list(widen = 1.5))) {
  other <- do.call(call_grid, c(list(y, obsvar = 1, sysvar = 10, summaries = TRUE, lag = 10),
                                control))
  expect_equal(other$loglik, base$loglik, tolerance = 1e-3, scale = 1, info = names(control))
  expect_equal(other$smoothed, base$smoothed, tolerance = 0.02, scale = 1,
               info = names(control))
}
# Fixed lag 0 is the filter; the same bits on one thread and on two.
expect_identical(call_grid(y, summaries = TRUE, lag = 0)$smoothed,
                 call_grid(y, summaries = TRUE, lag = 0)$filtered)
threads <- quavlen_threads(1)
one <- call_grid(y, obsvar = 1, sysvar = 10, summaries = TRUE, lag = 10)
quavlen_threads(2)
expect_identical(call_grid(y, obsvar = 1, sysvar = 10, summaries = TRUE, lag = 10), one)
quavlen_threads(if (is.null(threads)) NULL else as.integer(threads))

# Out of the domain: -Inf with the reason.
for (bad in list(list(obsvar = 0), list(sysvar = -1), list(sysvar = Inf), list(widen = 0.5))) {
  got <- do.call(call_grid, c(list(y), bad))
  expect_equal(got$loglik, -Inf, info = names(bad))
  expect_equal(got$reason, 1L, info = names(bad))
}
expect_equal(call_grid(c(1, Inf))$reason, 1L)
expect_equal(call_grid(y, obsvar = 1e-14)$reason, 3L)

# pf_nonlinear: the variances maximise the exact likelihood, which logLik reports; the exact
# quantiles at the run's lag are in $exact, and are the fit's own with method = "exact".
sim <- simulate_benchmark(60, 1, 10, seed = 3)
fit <- pf_nonlinear(sim$y, obsvar = NULL, sysvar = NULL, npart = 2000, lag = 5, seed = 1)
est <- fit$estimation$estimates
expect_equal(fit$estimation$method, "grid")
expect_equal(fit$loglik_method, "exact")
expect_equal(as.numeric(logLik(fit)), Quavlen:::grid_nonlinear_loglik(sim$y, est[["obsvar"]],
                                                                      est[["sysvar"]]))
# A maximum: no neighbour on the log scale is higher.
for (d in list(c(0.05, 0), c(-0.05, 0), c(0, 0.05), c(0, -0.05))) {
  expect_true(Quavlen:::grid_nonlinear_loglik(sim$y, est[["obsvar"]] * exp(d[1]),
                                              est[["sysvar"]] * exp(d[2])) <= fit$loglik + 1e-6)
}
expect_equal(unname(fit$exact[, 4L]),
             unname(Quavlen:::grid_nonlinear_exact(sim$y, est[["obsvar"]], est[["sysvar"]],
                                                   lag = 5)$quantiles[, 4L]))
exact <- pf_nonlinear(sim$y, obsvar = 1, sysvar = 10, npart = 500, lag = 5, seed = 1,
                      method = "exact")
expect_equal(exact$method, "exact")
expect_identical(unclass(exact$quantiles), unclass(exact$exact))
# The exact 95% band holds the true state about 95% of the time.
inside <- mean(sim$x >= exact$quantiles[, 2L] & sim$x <= exact$quantiles[, 6L])
expect_true(inside > 0.85)
expect_true(all(is.finite(vcov(fit))))
# search_npart is still accepted (and unused).
expect_silent(pf_nonlinear(sim$y[1:30], sysvar = NULL, npart = 200, search_npart = 100,
                           seed = 1, method = "exact"))
