# The methods of the particle fits: forecasts as predict.StructTS gives them, arguments that are
# not theirs, a collapsed run, and the default range on ordinary data.
library(Quavlen)

source("helper_warnings.R")

# ---- forecasts ------------------------------------------------------------------------------

# Normal noise: the predictive mean and se of the observation are the exact Kalman forecast's.
kalman <- StructTS(Nile, "level")
fit <- pf_trend(Nile, kalman$coef[["epsilon"]], kalman$coef[["level"]], npart = 20000,
                seed = 1)
exact <- predict(kalman, n.ahead = 5)
set.seed(3)
p <- predict(fit, h = 5, npaths = 40000)
expect_equal(as.numeric(p$se), as.numeric(exact$se), tolerance = 0.03)
expect_true(all(abs(p$pred - exact$pred) < 0.1 * exact$se))
expect_identical(tsp(p$se), tsp(exact$se))
expect_identical(colnames(p$lower), c("80%", "95%"))
z <- qnorm(c(0.9, 0.975))
expect_equal(as.numeric(p$upper[1L, ] - p$lower[1L, ]), 2 * z * exact$se[1L], tolerance = 0.03)
expect_identical(p$centre, "mean")
# h is the number of steps, as n.ahead; fractions are levels; one level gives one column.
set.seed(3)
expect_identical(predict(fit, n.ahead = 5, npaths = 40000), p)
set.seed(3)
expect_identical(predict(fit, n.ahead = 2, level = 0.5)$level, 50)
# Cauchy noise has no variance: the centre is the median and se the central half-width.
cauchy <- pf_trend(Nile, 15000, 4, noise = "cauchy", npart = 2000, seed = 11)
pc <- predict(cauchy, h = 2)
expect_identical(pc$centre, "median")
expect_equal(as.numeric(pc$pred), as.numeric(pc$observation[, "median"]), tolerance = 1e-3)

# ---- arguments a method does not know ---------------------------------------------------------

nonlinear <- pf_nonlinear(abs(rnorm(30, 3)), npart = 200, lag = 3, seed = 1)
refused <- list(
  list(quote(predict(fit, foo = 1)), "unused argument: `foo`"),
  list(quote(predict(nonlinear, 2, nsteps = 3)), "unused argument: `nsteps`"),
  list(quote(predict(fit, level = 120)), "`level` must be interval levels in per cent"),
  list(quote(predict(fit, h = 0)), "`h` must be a single whole number from 1"),
  list(quote(summary(fit, 3, 4)), "unused argument: an unnamed argument (1)"),
  list(quote(summary(fit, digits = 0)), "`digits` must be a single whole number from 1"),
  list(quote(logLik(nonlinear, REML = TRUE)), "unused argument: `REML`"),
  list(quote(coef(fit, complete = TRUE)), "unused argument: `complete`"),
  list(quote(fitted(nonlinear, type = "x")), "unused argument: `type`"),
  list(quote(residuals(fit, type = "pearson")), "`type` must be one of"),
  list(quote(nobs(fit, use.fallback = TRUE)), "unused argument: `use.fallback`"),
  list(quote(as.data.frame(nonlinear, stringsAsFactors = TRUE)),
       "unused argument: `stringsAsFactors`"),
  list(quote(Quavlen:::particle_glance(fit, extra = 1)), "unused argument: `extra`"))
for (case in refused) {
  expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
}

# ---- a collapsed run ------------------------------------------------------------------------

# Every weight underflows at step 3; each method that uses the run warns exactly once.
fitting <- warnings_of(collapsed <- pf_trend(Nile, obsvar = 10, sysvar = 1, npart = 500,
                                             seed = 1))
expect_identical(collapsed$collapsed_at, 3L)
# The log-likelihood reported for normal noise is the exact one, which no collapse touches:
# the warnings say that the particle estimate is lost, not the log-likelihood itself.
expect_true(is.finite(suppressWarnings(AIC(collapsed))))
expect_true(grepl("particle estimate of the log-likelihood is -Inf", fitting[1L]))
expect_true(grepl("exact log-likelihood is not affected",
                  warnings_of(logLik(collapsed))[1L], fixed = TRUE))
internal <- asNamespace("Quavlen")
uses <- list(predict = function() predict(collapsed, 3), fitted = function() fitted(collapsed),
             residuals = function() residuals(collapsed), AIC = function() AIC(collapsed),
             logLik = function() logLik(collapsed),
             tidy = function() internal$particle_tidy(collapsed),
             glance = function() internal$glance.pf_trend(collapsed))
for (name in names(uses)) {
  w <- warnings_of(uses[[name]]())
  expect_identical(length(w), 1L, info = name)
  expect_true(grepl("underflowed at step 3", w[1L]), info = name)
}
expect_true(any(grepl("underflowed at step 3", capture.output(print(collapsed)))))
expect_silent(coef(collapsed))

# ---- the default range ---------------------------------------------------------------------

# Fits of ordinary data at default settings give no warning about the range or its bins.
expect_silent(pf_trend(co2, npart = 2000, seed = 1))
expect_silent(pf_trend(LakeHuron, npart = 5000, seed = 1))
expect_silent(pf_trend(Nile, 15000, 2, noise = "cauchy", npart = 1000, seed = 1))
# The range holds every band of the run, with room on both sides.
nile <- pf_trend(Nile, npart = 2000, seed = 1)
q <- unclass(nile$quantiles)
h <- diff(nile$range) / 1000
expect_true(nile$range[1L] < min(q) - 10 * h && nile$range[2L] > max(q) + 10 * h)
