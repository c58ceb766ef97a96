# Missing observations (NA) in the particle filters: predicted over, left out of the
# log-likelihood and of nobs(), NA in fitted and residuals; the random stream does not depend on
# which observations are missing.
library(Quavlen)

y <- as.numeric(Nile)
holes <- c(1L, 40L, 41L, 77L)
gappy <- replace(Nile, holes, NA)
wave <- sin(seq_len(60)) * 8 + 6

# A missing value after the last observation adds nothing: the first n steps draw the same
# numbers, so the log-likelihood and the filtered quantiles are the same bits.
for (case in list(
  list(fun = function(v) pf_trend(v, 15000, 1400, npart = 700, lag = 0, range = c(300, 1600),
                                  seed = 4), y = y),
  list(fun = function(v) pf_nonlinear(v, npart = 700, lag = 0, range = c(-30, 30), seed = 4),
       y = wave))) {
  short <- case$fun(case$y)
  long <- case$fun(c(case$y, NA))
  expect_identical(long$loglik, short$loglik)
  expect_identical(unclass(long$quantiles)[seq_along(case$y), ], unclass(short$quantiles))
  expect_identical(nobs(long), nobs(short))
}

# Holes anywhere, the first value included, with a ts time base: the run goes through, the
# smoothed level is defined at the missing times, fitted and residuals are NA there, and nobs,
# logLik and BIC count the observed values only.
fit <- pf_trend(gappy, 15000, 1400, init = "normal", initvar = 1e4, npart = 1000, lag = 5,
                seed = 2)
expect_true(is.finite(fit$loglik))
expect_identical(nobs(fit), length(y) - length(holes))
expect_identical(attr(logLik(fit), "nobs"), length(y) - length(holes))
expect_equal(BIC(fit), -2 * fit$loglik)   # no parameter estimated
expect_identical(fit$initmean, y[2L])   # the first value that is not missing
expect_true(all(is.finite(unclass(fit$quantiles))))
expect_identical(which(is.na(fitted(fit))), holes)
expect_identical(which(is.na(residuals(fit, type = "response"))), holes)
# The one-step innovations: none at the holes, nor at the first observed value (a diffuse start).
expect_identical(which(is.na(residuals(fit))), sort(c(2L, holes)))
expect_identical(tsp(fitted(fit)), tsp(Nile))
if (requireNamespace("generics", quietly = TRUE)) {
  expect_identical(generics::glance(fit)$nobs, length(y) - length(holes))
}

# The Kalman estimate of the normal-noise variances carries the level over the holes, as
# StructTS does (which needs the first value).
inner <- replace(Nile, holes[-1L], NA)
estimated <- pf_trend(inner, npart = 300, seed = 1)
reference <- StructTS(inner, type = "level")$coef
expect_equal(estimated$obsvar, reference[["epsilon"]], tolerance = 0.2)
expect_equal(estimated$sysvar, reference[["level"]], tolerance = 0.2)

nl <- pf_nonlinear(replace(wave, c(5, 30), NA), npart = 500, lag = 3, seed = 3)
expect_true(is.finite(nl$loglik))
expect_identical(nobs(nl), 58L)
expect_identical(which(is.na(residuals(nl))), c(5L, 30L))
# Both plots of a series with holes draw without error or warning (the observation panel's
# range and the missing points of autoplot).
grDevices::pdf(NULL)
for (gappy_fit in list(nl, estimated)) {
  expect_silent(plot(gappy_fit))
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    expect_silent(print(ggplot2::autoplot(gappy_fit)))
  }
}
grDevices::dev.off()

# The exact log-likelihood of a normal-noise fit skips the missing observations as the Kalman
# filter of stats does (x(0) ~ N(initmean, initvar)).
set.seed(1)
walk <- cumsum(rnorm(100)) + rnorm(100)
walk[c(5, 40:45)] <- NA
fit <- pf_trend(walk, obsvar = 1, sysvar = 0.5, init = "normal", initvar = 4, initmean = 0,
                npart = 500, seed = 1)
kalman <- stats::KalmanLike(walk, list(T = matrix(1), Z = 1, h = 1, V = matrix(0.5), a = 0,
                                       P = matrix(4), Pn = matrix(4.5)), nit = 0L)
m <- sum(!is.na(walk))
expect_equal(as.numeric(logLik(fit)),
             -0.5 * m * (log(2 * pi) + 2 * kalman$Lik - log(kalman$s2) + kalman$s2),
             tolerance = 1e-10)
expect_identical(attr(logLik(fit), "nobs"), m)
