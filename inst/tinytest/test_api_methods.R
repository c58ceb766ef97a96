# Result classes and their methods, and the time base of a ts input kept in the results.
library(Quavlen)

set.seed(10)
monthly <- ts(cumsum(rnorm(120)) + rnorm(120), start = c(1990, 4), frequency = 12)
fits <- list(
  pf_trend = pf_trend(monthly, obsvar = 1, sysvar = 1, npart = 500, lag = 6),
  pf_mixture = pf_trend(monthly, obsvar = 1, sysvar = 0.5, noise = "mixture", mixprob = 0.9,
                        mixvar = 9, npart = 500, lag = 6),
  pf_nonlinear = pf_nonlinear(ts(abs(rnorm(40, 3)), start = 2001), npart = 500, lag = 4),
  tv_ar = tv_ar(monthly, order = 2, span = 6),
  tv_variance = tv_variance(diff(monthly))
)

png_file <- tempfile(fileext = ".png")
grDevices::png(png_file)
for (name in names(fits)) {
  fit <- fits[[name]]
  cls <- sub("pf_mixture", "pf_trend", name)
  expect_inherits(fit, cls, info = name)
  printed <- capture.output(returned <- print(fit))
  expect_identical(returned, fit, info = name)
  expect_true(length(printed) >= 2L, info = name)
  s <- summary(fit)
  expect_inherits(s, paste0("summary.", cls), info = name)
  expect_true(any(grepl("Call:", capture.output(print(s)))), info = name)
  expect_identical(plot(fit), fit, info = name)
  ll <- logLik(fit)
  expect_inherits(ll, "logLik", info = name)
  expect_equal(as.numeric(ll), fit$loglik, info = name)
}
grDevices::dev.off()
unlink(png_file)

# Degrees of freedom: the routines' own AIC where they report one; for the particle filters the
# parameters estimated from the data, none when every one was given.
expect_identical(AIC(fits$tv_ar), fits$tv_ar$aic)
expect_identical(AIC(fits$tv_variance), fits$tv_variance$aic)
expect_identical(attr(logLik(fits$tv_ar), "df"), 5L)
expect_identical(attr(logLik(fits$tv_variance), "df"), 3L)
for (name in c("pf_trend", "pf_mixture", "pf_nonlinear")) {
  expect_identical(attr(logLik(fits[[name]]), "df"), 0L, info = name)
}
expect_equal(AIC(fits$pf_mixture), -2 * fits$pf_mixture$loglik)
free_sysvar <- pf_trend(monthly, obsvar = 1, npart = 500, lag = 6, seed = 1)
expect_identical(attr(logLik(free_sysvar), "df"), 1L)
expect_equal(AIC(free_sysvar), -2 * free_sysvar$loglik + 2)
expect_identical(names(coef(fits$pf_mixture)), c("obsvar", "sysvar", "mixprob", "mixvar"))
expect_identical(coef(fits$pf_nonlinear), c(obsvar = 1, sysvar = 10))

# Time bases: per observation for the particle filters and the standardised series, per block
# (frequency / span) for the AR coefficients, per pair (frequency / 2) for the variance.
expect_identical(tsp(fits$pf_trend$quantiles), tsp(monthly))
expect_identical(colnames(fits$pf_trend$quantiles)[4L], "median")
expect_identical(tsp(fitted(fits$pf_trend)), tsp(monthly))
expect_equal(as.numeric(residuals(fits$pf_trend, type = "response")),
             as.numeric(monthly - fits$pf_trend$quantiles[, "median"]))
expect_identical(tsp(fits$pf_nonlinear$quantiles), c(2001, 2040, 1))
expect_equal(tsp(coef(fits$tv_ar)), c(1990.25, 1990.25 + 19 * 0.5, 2))
expect_identical(dim(coef(fits$tv_ar)), c(20L, 2L))
expect_identical(tsp(fitted(fits$tv_ar)), tsp(monthly))
d <- diff(monthly)
expect_identical(tsp(fits$tv_variance$standardized), tsp(d))
expect_equal(tsp(fits$tv_variance$pair_sd), c(tsp(d)[1L], tsp(d)[1L] + 58 / 6, 6))
# sd, fitted and residuals have one value per observation (the pair's for both of its values);
# the log mean squares and their trend one per pair.
expect_identical(tsp(fits$tv_variance$sd), tsp(d))
expect_identical(fitted(fits$tv_variance), fits$tv_variance$sd)
expect_identical(residuals(fits$tv_variance), fits$tv_variance$standardized)
expect_equal(as.numeric(fits$tv_variance$sd)[1:118],
             rep(as.numeric(fits$tv_variance$pair_sd), each = 2))
expect_identical(length(fitted(fits$tv_variance, type = "log_ms")), 59L)
expect_equal(as.numeric(residuals(fits$tv_variance, type = "log_ms")),
             as.numeric(fits$tv_variance$log_ms - fitted(fits$tv_variance, type = "log_ms")))
# The last value of an odd-length series belongs to no pair.
expect_true(is.na(fits$tv_variance$standardized[119L]))

# A plain vector gives plain results for the particle filters.
plain <- pf_nonlinear(c(1, 4, 2), npart = 50, lag = 1, seed = 1)
expect_null(tsp(plain$quantiles))
expect_identical(dim(plain$quantiles), c(3L, 7L))

# Degenerate but valid shapes still print and plot: a selected order, a single block, span 1.
grDevices::png(png_file)
for (fit in list(suppressWarnings(tv_ar(rnorm(30), order = NULL, order.max = 2, span = 10)),
                 tv_ar(rnorm(30), order = 2, span = 25),
                 tv_ar(rnorm(30), order = 1, span = 1))) {
  expect_silent(capture.output(print(summary(fit)), plot(fit)))
}
grDevices::dev.off()
unlink(png_file)
