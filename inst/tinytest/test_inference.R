# vcov() and confint() of the estimated parameters, against an exact likelihood written
# independently: the local level model's diffuse likelihood is that of the first differences,
# a moving average of order 1 whose covariance matrix (sysvar + 2 obsvar on the diagonal,
# -obsvar beside it) is factorised densely here.
library(Quavlen)

difference_loglik <- function(y, obsvar, sysvar) {
  d <- diff(as.numeric(y))
  m <- length(d)
  s <- diag(sysvar + 2 * obsvar, m)
  s[cbind(1:(m - 1), 2:m)] <- s[cbind(2:m, 1:(m - 1))] <- -obsvar
  r <- chol(s)
  z <- backsolve(r, d, transpose = TRUE)
  -0.5 * (m * log(2 * pi) + 2 * sum(log(diag(r))) + sum(z^2))
}

# Inside the parameter space: the inverse observed information, on the log scale and carried to
# the variances, and intervals on the log scale.
fit <- pf_trend(Nile, npart = 500, seed = 1)
u <- log(coef(fit))
h <- -optimHess(u, function(v) difference_loglik(Nile, exp(v[1]), exp(v[2])))
expect_equal(vcov(fit), solve(h) * outer(exp(u), exp(u)), tolerance = 1e-4)
expect_identical(dimnames(vcov(fit)), list(c("obsvar", "sysvar"), c("obsvar", "sysvar")))
ci <- confint(fit)
expect_equal(unclass(ci)[, 1L], exp(u - qnorm(0.975) * sqrt(diag(solve(h)))), tolerance = 1e-4,
             check.attributes = FALSE)
expect_identical(colnames(ci), c("2.5 %", "97.5 %"))
expect_identical(rownames(confint(fit, "sysvar", level = 0.9)), "sysvar")

# On the boundary: white noise puts sysvar near 0, where the log-likelihood levels off; the
# interval for it is the profile's, from 0 to where the likelihood maximised over obsvar falls
# by qchisq(0.95, 1) / 2.
set.seed(3)
white <- rnorm(100, 10)
flat <- pf_trend(white, npart = 500, seed = 1)
ci <- confint(flat)
expect_identical(attr(ci, "method")[["sysvar"]], "profile likelihood")
expect_identical(ci["sysvar", 1L], 0)
top <- optimize(function(o) difference_loglik(white, o, coef(flat)[["sysvar"]]), c(0.1, 5),
                maximum = TRUE)$objective
at_end <- optimize(function(o) difference_loglik(white, o, ci["sysvar", 2L]), c(0.1, 5),
                   maximum = TRUE)$objective
expect_equal(top - at_end, qchisq(0.95, 1) / 2, tolerance = 1e-3)

# tau2 of the time-varying models: the profile of the routine's likelihood at fixed tau2.
dax <- 100 * diff(log(EuStockMarkets[1:800, "DAX"]))
v <- tv_variance(dax)
ci <- confint(v)
expect_true(ci[1L, 1L] < v$tau2 && v$tau2 < ci[1L, 2L])
for (end in ci[1L, ]) {
  expect_equal(v$loglik - tv_variance(dax, grid = c(end, 0))$loglik, qchisq(0.95, 1) / 2,
               tolerance = 1e-3)
}
expect_identical(confint(tv_ar(lh, order = 2, span = 12))[1L, 1L], 0)

# What has no interval says why.
given <- pf_trend(Nile, 15000, 1500, npart = 1000, seed = 1)
refused <- list(
  list(quote(confint(given)),
       "no parameter of this fit was estimated"),
  list(quote(vcov(pf_nonlinear(abs(rnorm(30, 3)), npart = 100, seed = 1))),
       "no parameter of this fit was estimated"),
  list(quote(confint(fit, "mixvar")), "`parm` must name estimated parameters"),
  list(quote(confint(fit, level = 95)), "`level` must be a single probability"))
for (case in refused) {
  expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
}
expect_warning(vcov(flat), "levels off from the estimate of `sysvar`")
expect_silent(vcov(fit))

# A heavy-tailed observation law: the information is that of the likelihood the fit maximised,
# the grid filter's under its laws (it was once the normal model's, which gave no covariance).
# Fixed sysvar, so that both free parameters lie inside the space.
set.seed(8)
level <- cumsum(rnorm(80, sd = 0.3))
yt <- level + 0.7 * rt(80, df = 3)
tfit <- suppressWarnings(pf_trend(yt, sysvar = 0.09, obsnoise = "t", npart = 500, seed = 1))
ut <- log(coef(tfit)[c("obsvar", "obsdf")])
ht <- -optimHess(ut, function(v) {
  Quavlen:::grid_trend_loglik(yt, exp(v[1]), 0.09, obsnoise = "t", obsdf = exp(v[2]))
})
expect_equal(vcov(tfit), solve(ht) * outer(exp(ut), exp(ut)), tolerance = 1e-3,
             check.attributes = FALSE)
