# End to end: what the R functions return agrees with what the models mean.
library(Quavlen)

# Local level model: the exact Kalman filter, log-likelihood and fixed-interval smoother, for
# a normal initial state with mean 0 (initmean = 0 below).
local_level <- function(y, obsvar, sysvar, initvar) {
  n <- length(y)
  a <- 0
  p <- initvar
  loglik <- 0
  af <- pf <- ap <- pp <- numeric(n)
  for (t in seq_len(n)) {
    p <- p + sysvar
    ap[t] <- a
    pp[t] <- p
    f <- p + obsvar
    loglik <- loglik + dnorm(y[t], a, sqrt(f), log = TRUE)
    a <- a + p / f * (y[t] - a)
    p <- p - p^2 / f
    af[t] <- a
    pf[t] <- p
  }
  as <- af
  ps <- pf
  for (t in (n - 1):1) {
    gain <- pf[t] / pp[t + 1]
    as[t] <- af[t] + gain * (as[t + 1] - ap[t + 1])
    ps[t] <- pf[t] + gain^2 * (ps[t + 1] - pp[t + 1])
  }
  list(loglik = loglik, filtered = af, filtered_sd = sqrt(pf), smoothed = as,
       smoothed_sd = sqrt(ps))
}

set.seed(5)
level <- cumsum(rnorm(50, sd = sqrt(0.5)))
y <- level + rnorm(50)
exact <- local_level(y, obsvar = 1, sysvar = 0.5, initvar = 1)

# With many particles the trend-model filter approaches the Kalman filter: the log-likelihood,
# the filtered median and spread (lag 0), and the smoothed ones for a lag of 10. The mixture with
# mixprob 0 uses only its second variance, which catches mixed-up variance arguments.
runs <- list(
  normal = list(pf_trend(y, 1, 0.5, init = "normal", initvar = 1, initmean = 0, npart = 20000,
                         lag = 0, seed = 1),
                pf_trend(y, 1, 0.5, init = "normal", initvar = 1, initmean = 0, npart = 20000,
                         lag = 10, seed = 1)),
  mixture = list(pf_trend(y, 1, 99, noise = "mixture", mixprob = 0, mixvar = 0.5,
                          init = "normal", initvar = 1, initmean = 0, npart = 20000, lag = 0,
                          seed = 2),
                 pf_trend(y, 1, 99, noise = "mixture", mixprob = 0, mixvar = 0.5,
                          init = "normal", initvar = 1, initmean = 0, npart = 20000, lag = 10,
                          seed = 2))
)
for (name in names(runs)) {
  filtered <- unclass(runs[[name]][[1L]]$quantiles)
  smoothed <- unclass(runs[[name]][[2L]]$quantiles)
  expect_true(abs(runs[[name]][[1L]]$loglik - exact$loglik) < 0.3, info = name)
  expect_true(max(abs(filtered[, "median"] - exact$filtered)) < 0.1, info = name)
  expect_true(max(abs((filtered[, 5L] - filtered[, 3L]) / (2 * exact$filtered_sd) - 1)) < 0.1,
              info = name)
  expect_true(max(abs(smoothed[, "median"] - exact$smoothed)) < 0.25, info = name)
  expect_true(max(abs((smoothed[, 5L] - smoothed[, 3L]) / (2 * exact$smoothed_sd) - 1)) < 0.3,
              info = name)
  # The quantiles are ordered within every row.
  expect_true(all(apply(smoothed, 1L, diff) >= 0), info = name)
}

# Nonlinear benchmark model, simulated: the smoothed median follows the magnitude of the state
# (its sign is only weakly identified by y = x^2 / 20).
source("helper_nonlinear.R")
set.seed(20)
sim <- simulate_nonlinear(60)
state <- sim$state
obs <- sim$obs
nonlinear <- pf_nonlinear(obs, npart = 5000, lag = 5, seed = 3)
expect_true(median(abs(abs(nonlinear$quantiles[, "median"]) - abs(state))) < 1.5)
expect_true(nonlinear$loglik > pf_nonlinear(obs, obsvar = 10, sysvar = 1, npart = 5000, lag = 5,
                                            seed = 3)$loglik)

# Time-varying AR model on a stationary AR(2) series: the blocks' coefficients come back in the
# columns of their lags, and the one-step residuals have about the estimated variance.
set.seed(6)
ar2 <- arima.sim(list(ar = c(0.9, -0.5)), n = 2000)
fit <- tv_ar(ar2, order = 2, span = 20)
expect_equal(as.numeric(colMeans(coef(fit))), c(0.9, -0.5), tolerance = 0.05)
expect_equal(var(residuals(fit), na.rm = TRUE), fit$sigma2, tolerance = 0.1)
expect_true(all(abs(fit$parcor) <= 0.95))

# A marked observation restarts the block that contains it: 401 and 420 lie in block 21 of
# span 20's blocks (observations 401 to 420), 400 in block 20.
marked <- function(marks) tv_ar(ar2, order = 2, span = 20, marks = marks)[c("loglik", "arcoef")]
expect_identical(marked(401), marked(420))
expect_identical(marked(c(420, 401, 401)), marked(401))
expect_false(identical(marked(400), marked(401)))
expect_false(identical(marked(401), fit[c("loglik", "arcoef")]))

# Time-varying variance: a standard deviation that triples half way is recovered.
set.seed(7)
sd_true <- rep(c(1, 3), each = 400)
v <- tv_variance(rnorm(800, sd = sd_true))
expect_equal(median(v$pair_sd[1:150]), 1, tolerance = 0.25)
expect_equal(median(v$pair_sd[250:400]), 3, tolerance = 0.25)

# A missing value makes its pair a missing observation: the variance there comes from its
# neighbours, while a pair of zeros floored as the routine does it pulls the estimate down.
# Checked with a fixed, large tau2.
z <- rnorm(200)
with_na <- replace(z, 101, NA)
with_zero <- replace(z, 101:102, 0)
fit_na <- tv_variance(with_na, grid = c(0.5, 0))
fit_zero <- tv_variance(with_zero, grid = c(0.5, 0), zeros = "floor")
expect_true(is.na(fit_na$log_ms[51L]) && is.na(fit_na$log_ms_residuals[51L]))
expect_true(is.na(fit_na$standardized[101L]) && !is.na(fit_na$standardized[102L]))
expect_true(all(is.finite(fit_na$pair_sd)))
expect_true(fit_na$pair_sd[51L] > 0.5 * mean(fit_na$pair_sd[c(50L, 52L)]))
expect_true(fit_zero$pair_sd[51L] < 0.5 * fit_na$pair_sd[51L])

# Fits that the grid search cannot make are not returned silently.
degenerate <- list(
  list(quote(tv_ar(rep(0, 100), order = 1, span = 10)), "the log-likelihood is infinite"),
  list(quote(tv_variance(c(1e300, rnorm(99)))), "`y` spans too many orders of magnitude")
)
for (case in degenerate) {
  expect_warning(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
                 info = paste(deparse(case[[1L]]), collapse = " "))
}
