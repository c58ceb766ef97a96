# Forecasts as the forecast package uses them, one predict convention for every model, and the
# diagnostics made from the one-step predictive law: innovations, tsdiag, simulate, augment.
library(Quavlen)

set.seed(2)
peak <- seq(0.1, 0.3, length.out = 400)
sim <- numeric(400)
for (i in 3:400) sim[i] <- 2 * 0.9 * cos(2 * pi * peak[i]) * sim[i - 1] - 0.81 * sim[i - 2] + rnorm(1)
dax <- 100 * diff(log(EuStockMarkets[1:600, "DAX"]))
fits <- list(pf_trend = pf_trend(Nile, seed = 1, npart = 2000),
             pf_nonlinear = pf_nonlinear(abs(rnorm(60, 3)), npart = 2000, lag = 5, seed = 1),
             tv_ar = tv_ar(ts(sim), order = 2, span = 20),
             tv_variance = tv_variance(dax))

# ---- one convention: predict gives the mean of y and intervals for y at `level` per cent -------

for (name in names(fits)) {
  fit <- fits[[name]]
  p <- predict(fit, h = 4, level = c(0.8, 0.95))
  expect_inherits(p, "quavlen_prediction", info = name)
  expect_identical(names(p)[1:5], c("pred", "se", "lower", "upper", "level"), info = name)
  expect_identical(p$level, c(80, 95), info = name)
  expect_identical(colnames(p$lower), c("80%", "95%"), info = name)
  expect_true(all(p$lower[, 2L] < p$lower[, 1L] & p$lower[, 1L] < p$pred &
                    p$pred < p$upper[, 1L] & p$upper[, 1L] < p$upper[, 2L]), info = name)
  d <- as.data.frame(p)
  expect_identical(names(d), c("time", "pred", "se", "lo 80", "hi 80", "lo 95", "hi 95"),
                   info = name)
  expect_equal(d$pred, as.numeric(p$pred), info = name)
  expect_true(any(grepl("hi 95", capture.output(print(p)))), info = name)
}
# tv_ar's intervals are the normal ones about its forecast.
p <- predict(fits$tv_ar, h = 3, level = 90)
expect_equal(as.numeric(p$upper - p$pred), qnorm(0.95) * as.numeric(p$se))

# A random walk's point forecast is flat and exact (the mean of the filtered level, whose
# variance grows by sysvar a step), the same at every call, and R's generator is untouched:
# the state it had, or none.
fit <- fits$pf_trend
if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
p <- predict(fit, h = 5)
expect_false(exists(".Random.seed", envir = globalenv()))
expect_identical(length(unique(as.numeric(p$pred))), 1L)
expect_equal(diff(as.numeric(p$se)^2), rep(fit$sysvar, 4), tolerance = 1e-9)
set.seed(5)
state <- .Random.seed
expect_identical(predict(fit, h = 5), p)
expect_identical(.Random.seed, state)
expect_false(identical(predict(fit, h = 5, seed = 9)$observation, p$observation))
# The law is normal, so the intervals are mean -+ z * se (not simulated quantiles, which wobble),
# and they are the exact Kalman forecast's.
expect_equal(p$upper[, "95%"], p$pred + qnorm(0.975) * p$se, check.attributes = FALSE)
kalman <- list(T = matrix(1), Z = 1, h = fit$obsvar, V = matrix(fit$sysvar), a = 0,
               P = matrix(1e7), Pn = matrix(1e7))
kf <- KalmanForecast(5, attr(KalmanRun(Nile, kalman, update = TRUE), "mod"))
expect_equal(as.numeric(p$lower[, "80%"]), kf$pred - qnorm(0.9) * sqrt(kf$var), tolerance = 1e-3)

# ---- forecast objects ---------------------------------------------------------------------------

if (requireNamespace("forecast", quietly = TRUE)) {
  for (name in names(fits)) {
    fit <- fits[[name]]
    fc <- forecast::forecast(fit, h = 3)
    expect_inherits(fc, "forecast", info = name)
    expect_identical(fc$level, c(80, 95), info = name)
    expect_identical(colnames(fc$lower), c("80%", "95%"), info = name)
    expect_true(stats::is.ts(fc$mean) && stats::is.ts(fc$x), info = name)
    expect_identical(length(fc$fitted), length(fit$y), info = name)
    expect_equal(as.numeric(fc$residuals), as.numeric(fc$x) - as.numeric(fc$fitted), info = name)
    expect_identical(nrow(as.data.frame(fc)), 3L, info = name)
    expect_true(any(grepl("Point Forecast", capture.output(print(fc)))), info = name)
    acc <- forecast::accuracy(fit)
    expect_identical(rownames(acc), "Training set", info = name)
    expect_equal(acc[, "ME"], mean(fc$residuals, na.rm = TRUE), info = name)
  }
  # The forecast package's own plot draws them.
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  for (name in names(fits)) {
    expect_silent(plot(forecast::forecast(fits[[name]], h = 3)), info = name)
  }
  grDevices::dev.off()
  unlink(png_file)
  # The forecast is the time base's continuation and predict's own numbers.
  fc <- forecast::forecast(fits$pf_trend, h = 5)
  expect_identical(tsp(fc$mean), c(1971, 1975, 1))
  expect_equal(as.numeric(fc$mean), as.numeric(predict(fits$pf_trend, h = 5)$pred))
  expect_identical(fc$x, Nile)
  # zoo input: the forecast package's ts run 1, 2, ...; predict keeps the dates.
  if (requireNamespace("zoo", quietly = TRUE)) {
    dated <- zoo::zoo(as.numeric(Nile), as.Date("2000-01-01") + 0:99)
    zfit <- pf_trend(dated, 15000, 1400, npart = 500, seed = 1)
    zfc <- forecast::forecast(zfit, h = 2)
    expect_identical(tsp(zfc$mean), c(101, 102, 1))
    expect_equal(as.numeric(zfc$x), as.numeric(Nile))
    expect_identical(zoo::index(predict(zfit, h = 2)$pred), as.Date("2000-01-01") + 100:101)
    # The forecast object carries the dates, and its table (and print) names the rows by them.
    expect_identical(zfc$index, as.Date("2000-01-01") + 100:101)
    expect_identical(rownames(as.data.frame(zfc)), c("2000-04-10", "2000-04-11"))
    expect_true(any(grepl("2000-04-10", capture.output(print(zfc)))))
  }
  # checkresiduals() finds the degrees of freedom: the two estimated variances.
  out <- capture.output(lb <- forecast::checkresiduals(fits$pf_trend, plot = FALSE))
  expect_identical(lb$parameter[["df"]], 8)
  expect_true(any(grepl("Model df: 2", out)))
  # Its title names the model, from the fit (tv_ar) or the forecast object (pf_trend).
  out <- capture.output(forecast::checkresiduals(fits$tv_ar, plot = FALSE))
  expect_true(any(grepl("Residuals from tv_ar (order 2)", out, fixed = TRUE)))
  out <- capture.output(forecast::checkresiduals(fc, plot = FALSE))
  expect_true(any(grepl("Residuals from pf_trend (normal noise)", out, fixed = TRUE)))
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    expect_inherits(ggplot2::autoplot(fc), "ggplot")
    expect_inherits(ggplot2::autoplot(predict(fits$tv_ar, h = 5)), "ggplot")
  }
}

# ---- innovation residuals ------------------------------------------------------------------------

# Normal noise: the standardised innovations of the exact Kalman filter from a diffuse start,
# those of StructTS at the same variances.
kalman <- StructTS(Nile, "level")
given <- pf_trend(Nile, kalman$coef[["epsilon"]], kalman$coef[["level"]], npart = 500, seed = 1)
expect_equal(as.numeric(residuals(given))[-1L], as.numeric(residuals(kalman))[-1L],
             tolerance = 1e-5)
expect_true(is.na(residuals(given)[1L]))
expect_identical(tsp(residuals(given)), tsp(Nile))
# Other laws: normal scores of the one-step predictive distribution function at the data,
# standard normal when the data follow the fitted model (Cauchy system noise; the nonlinear
# benchmark model), but not when the observation variance is far too small.
set.seed(4)
walk <- cumsum(rcauchy(300, scale = 2)) + rnorm(300, sd = 3)
cauchy <- pf_trend(walk, obsvar = 9, sysvar = 4, noise = "cauchy", npart = 5000, seed = 1)
source("helper_nonlinear.R")
set.seed(1)
benchmark <- simulate_nonlinear(200)$obs
nonlinear <- pf_nonlinear(benchmark, npart = 10000, lag = 10, seed = 3)
scores <- list(cauchy = residuals(cauchy), nonlinear = residuals(nonlinear))
for (name in names(scores)) {
  r <- as.numeric(scores[[name]])
  r <- r[!is.na(r)]
  expect_true(abs(mean(r)) < 0.15 && abs(sd(r) - 1) < 0.1, info = name)
  expect_true(ks.test(pnorm(r), "punif")$p.value > 0.01, info = name)
}
# Cauchy and mixture noise: the one-step laws come from the exact grid filter, whose
# log-likelihood is the one the fit reports, and they agree with the particles' (an independent
# computation) to Monte Carlo error.
mixture <- pf_trend(Nile, 15000, 500, noise = "mixture", mixprob = 0.9, mixvar = 40000,
                    npart = 5000, seed = 1)
for (f in list(cauchy, mixture)) {
  lattice <- Quavlen:::grid_one_step(f)
  expect_equal(lattice$loglik, f$loglik, tolerance = 1e-6, info = f$noise)
  expect_equal(as.numeric(residuals(f)), lattice$innovation, info = f$noise)
  particles <- Quavlen:::particle_one_step(f)
  expect_true(mean(abs(lattice$innovation - particles$innovation), na.rm = TRUE) < 0.05,
              info = f$noise)
}
# The filtered bands, wider than the smoothed ones, get a range of their own: the innovations of
# a smoother whose range fits its bands come without a word about the range.
nile_cauchy <- suppressWarnings(pf_trend(Nile, 15000, 20, noise = "cauchy", npart = 2000,
                                         seed = 1))
expect_silent(residuals(nile_cauchy))
tight <- residuals(pf_nonlinear(benchmark, obsvar = 0.1, npart = 10000, lag = 10, seed = 3))
expect_true(sd(tight, na.rm = TRUE) > 1.3)

# ---- tsdiag, simulate, augment ----------------------------------------------------------------

png_file <- tempfile(fileext = ".png")
grDevices::png(png_file)
for (name in names(fits)) {
  lb <- tsdiag(fits[[name]], gof.lag = 6)
  expect_identical(nrow(lb), 6L, info = name)
  expect_true(all(lb$p.value >= 0 & lb$p.value <= 1, na.rm = TRUE), info = name)
}
grDevices::dev.off()
unlink(png_file)

for (name in names(fits)) {
  fit <- fits[[name]]
  set.seed(1)
  state <- .Random.seed
  s <- simulate(fit, nsim = 3, seed = 7)
  expect_identical(.Random.seed, state, info = name)
  expect_identical(dim(s), c(length(fit$y), 3L), info = name)
  expect_identical(unclass(simulate(fit, nsim = 3, seed = 7)), unclass(s), info = name)
  expect_true(all(is.finite(s)), info = name)
}
# The simulated series have the fitted model's spread: tv_variance's its sd at every time,
# tv_ar's the fitted innovation variance.
s <- simulate(fits$tv_variance, nsim = 400, seed = 1)
expect_equal(sqrt(rowMeans(s^2))[c(1, 300, 598)], as.numeric(fits$tv_variance$sd)[c(1, 300, 598)],
             tolerance = 0.15)
s <- simulate(fits$tv_ar, nsim = 20, seed = 1)
refit <- tv_ar(s[, 1L], order = 2, span = 20)
expect_equal(refit$sigma2, fits$tv_ar$sigma2, tolerance = 0.2)

if (requireNamespace("generics", quietly = TRUE)) {
  for (name in names(fits)) {
    a <- generics::augment(fits[[name]])
    expect_identical(nrow(a), length(fits[[name]]$y), info = name)
    expect_true(all(c("time", "y", ".fitted", ".resid", ".innov") %in% names(a)), info = name)
  }
  expect_equal(generics::augment(given)$.innov, as.numeric(residuals(given)))
}
