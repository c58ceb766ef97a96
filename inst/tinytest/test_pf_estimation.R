# The exact normal-noise log-likelihood of the trend model, the particle search's parts, and
# the reliability of the particle estimate.
library(Quavlen)
source("helper_nonlinear.R")
source("helper_warnings.R")
internal <- asNamespace("Quavlen")

# ---- the exact log-likelihood with normal noise ------------------------------------------------

# Given x(0), y is multivariate normal with mean x(0) and covariance sysvar * min(s, t) +
# obsvar * [s == t]; integrating that density numerically over each initial law is a reference
# that shares nothing with the filter's closed form.
set.seed(5)
y <- cumsum(rnorm(25, sd = 2)) + rnorm(25, sd = 3) + 40
given_x0 <- function(x0, obsvar, sysvar) {
  n <- length(y)
  sigma <- sysvar * outer(seq_len(n), seq_len(n), pmin) + diag(obsvar, n)
  r <- chol(sigma)
  vapply(x0, function(x) {
    z <- backsolve(r, y - x, transpose = TRUE)
    -0.5 * sum(z^2) - sum(log(diag(r))) - 0.5 * n * log(2 * pi)
  }, numeric(1))
}
reference <- function(obsvar, sysvar, density, lower, upper) {
  top <- max(given_x0(seq(lower, upper, length.out = 2001), obsvar, sysvar))
  f <- function(x) exp(given_x0(x, obsvar, sysvar) - top) * density(x)
  top + log(integrate(f, lower, upper, subdivisions = 1000L, rel.tol = 1e-10)$value)
}
laws <- list(
  list(init = "uniform", initvar = NULL, density = function(x) dunif(x, min(y), max(y)),
       lower = min(y), upper = max(y)),
  list(init = "normal", initvar = 50, density = function(x) dnorm(x, y[1L], sqrt(50)),
       lower = y[1L] - 80, upper = y[1L] + 80),
  list(init = "cauchy", initvar = 50, density = function(x) dcauchy(x, y[1L], sqrt(50)),
       lower = min(y) - 100, upper = max(y) + 100))
for (law in laws) {
  for (v in list(c(9, 4), c(1, 0))) {
    fit <- pf_trend(y, v[1L], v[2L], init = law$init, initvar = law$initvar, npart = 20000,
                    lag = 0, seed = 1)
    want <- reference(v[1L], v[2L], law$density, law$lower, law$upper)
    info <- paste(law$init, v[1L], v[2L])
    expect_equal(fit$loglik, want, tolerance = 1e-6, scale = 1, info = info)
    expect_identical(fit$loglik_method, "exact", info = info)
    if (v[2L] > 0) expect_true(abs(fit$loglik_particle - want) < 0.5, info = info)
  }
}
zero <- pf_trend(y, 9, 4, init = "zero", npart = 10, lag = 0, seed = 1)
expect_equal(zero$loglik, given_x0(y[1L], 9, 4), tolerance = 1e-9)
# AIC uses the exact value; glance keeps the particle estimate beside it.
expect_equal(AIC(zero), -2 * zero$loglik)
expect_identical(generics_glance <- internal$particle_glance(zero)$logLik.particle,
                 zero$loglik_particle)

# ---- the particle search (pf_nonlinear) --------------------------------------------------------

# pf_trend's Cauchy and mixture estimates maximise the grid likelihood (test_grid_filter.R);
# the particle search below is pf_nonlinear's.
set.seed(26)
yc <- cumsum(rcauchy(60, scale = 0.3)) + rnorm(60, sd = 2)
# The candidates of a round give the same values in any order: each carries its seed.
evaluate <- function(p, np, seed) {
  suppressWarnings(pf_trend(yc, p$obsvar, p$sysvar, noise = "cauchy", npart = np, lag = 0,
                            seed = seed))$loglik_particle
}
cands <- lapply(1:3, function(k) list(pars = list(obsvar = k, sysvar = 1), npart = 51,
                                      seed = 10 + k))
expect_identical(internal$pf_evaluate_batch(evaluate, rev(cands)),
                 rev(internal$pf_evaluate_batch(evaluate, cands)))

# The response surface: the maximum of a noisy concave quadratic is found from one design with
# three replicates; a saddle gives the best point of the box.
design <- internal$surface_design(2)
z <- design[rep(seq_len(nrow(design)), 3L), ]
truth <- c(0.3, -0.2)
set.seed(2)
ll <- -4 * (z[, 1L] - truth[1L])^2 - 2 * (z[, 2L] - truth[2L])^2 +
  (z[, 1L] - truth[1L]) * (z[, 2L] - truth[2L]) + rnorm(nrow(z), sd = 0.1)
expect_true(max(abs(internal$surface_maximum(z, ll) - truth)) < 0.1)
expect_equal(unname(internal$surface_maximum(z, z[, 1L]^2 - z[, 2L]^2 + 0.5 * z[, 1L])),
             c(1, 0))
expect_null(internal$surface_maximum(z, rep(-Inf, nrow(z))))

# ---- an unreliable particle estimate -----------------------------------------------------------

# pf_nonlinear reports the exact grid likelihood, so a few particles need no second run; the
# particle estimate, its runs and its Monte Carlo s.e. are kept beside it. So does pf_trend.
set.seed(7)
nl <- simulate_nonlinear(100)$obs
w <- warnings_of(few <- pf_nonlinear(nl, obsvar = 1, sysvar = 10, npart = 10, lag = 0, seed = 1))
expect_false(any(grepl("unreliable", w)))
expect_identical(few$loglik_method, "exact")
expect_equal(few$loglik, Quavlen:::grid_nonlinear_loglik(nl, 1, 10))
expect_true(few$loglik_particle < few$loglik - 3)
rep3 <- pf_nonlinear(nl, obsvar = 1, sysvar = 10, npart = 500, lag = 0, seed = 1,
                     replicates = 3)
expect_equal(length(rep3$loglik_runs), 3L)
expect_true(is.finite(rep3$loglik_se))
expect_null(rep3$loglik_check)
heavy <- pf_trend(Nile, 15000, 4, noise = "cauchy", npart = 20, lag = 0, seed = 1)
expect_identical(heavy$loglik_method, "exact")
expect_null(heavy$loglik_check)
