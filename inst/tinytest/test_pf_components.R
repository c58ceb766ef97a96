# The component model: with normal laws it is StructTS's model, estimated by the exact Kalman
# likelihood; with a Cauchy level it follows a level shift that the normal model smears.

# Agreement with StructTS on its own examples: estimates within the optimiser's tolerance, the
# exact log-likelihood, and the smoothed components of tsSmooth.
cases <- list(ukgas = log10(UKgas), air = log(AirPassengers), co2 = co2,
              drivers = log(UKDriverDeaths))
for (name in names(cases)) {
  for (type in c("trend", "BSM")) {
    y <- cases[[name]]
    st <- StructTS(y, type = type)
    fit <- pf_components(y, trend = 2, period = if (type == "BSM") frequency(y) else 1)
    label <- paste(name, type)
    expect_equal(unname(coef(fit)), unname(st$coef), tolerance = 1e-4 * max(st$coef),
                 scale = 1, info = label)
    expect_equal(as.numeric(logLik(fit)), st$loglik, tolerance = 1e-6, info = label)
    sm <- tsSmooth(st)
    expect_equal(as.numeric(fitted(fit, "level")), as.numeric(sm[, 1]), tolerance = 1e-5,
                 info = label)
    expect_equal(as.numeric(fitted(fit, "slope")), as.numeric(sm[, 2]), tolerance = 1e-4,
                 info = label)
    if (type == "BSM") {
      expect_equal(as.numeric(fitted(fit, "seasonal")), as.numeric(sm[, 3]), tolerance = 1e-4,
                   info = label)
    }
  }
}

# Fixed-lag smoothing is the exact fixed-lag Kalman smoother with normal laws (row t of
# KalmanSmooth on the series cut after t + lag, with nit = -1 as tsSmooth runs it), and within
# Monte Carlo error of it through the particles with a t law of 10^6 degrees of freedom (diffuse
# start along the identity there, as the heavy-tailed fits start). A lag past the series is the
# whole-series smoother.
y <- window(log10(UKgas), end = c(1970, 4))
st <- StructTS(y, type = "BSM")
fixed_lag <- function(mod, lag) {
  n <- length(y)
  t(vapply(seq_len(n), function(t) {
    KalmanSmooth(y[seq_len(min(t + lag, n))], mod, nit = -1L)$smooth[t, c(1, 3)]
  }, numeric(2)))
}
for (lag in c(0, 3)) {
  exact <- fixed_lag(st$model0, lag)
  fit <- pf_components(y, trend = 2, lag = lag)
  expect_equal(cbind(as.numeric(fitted(fit, "level")), as.numeric(fitted(fit, "seasonal"))),
               exact, tolerance = 1e-6, scale = 1, info = lag)
  diffuse <- st$model0
  diffuse$P <- diag(diffuse$P[1, 1], 5)
  sysvar <- setNames(st$coef[1:3], c("level", "slope", "seasonal"))
  near <- pf_components(y, trend = 2, sysvar = sysvar, obsvar = st$coef[[4]], obsnoise = "t",
                        df = 1e6, npart = 50, nsmooth = 10, lag = lag, seed = 2)
  expect_equal(as.numeric(fitted(near, "level")), fixed_lag(diffuse, lag)[, 1],
               tolerance = 0.01 * sd(y), scale = 1, info = lag)
}
expect_equal(as.numeric(fitted(pf_components(y, trend = 2, lag = length(y)), "level")),
             as.numeric(tsSmooth(st)[, 1]), tolerance = 1e-6, scale = 1)

# The bands of a normal fit are the Kalman smoother's: mean -/+ 1.96 sd within rounding.
fit <- pf_components(log10(UKgas), trend = 2)
b <- fitted(fit, "level", bands = TRUE)
sd <- fit$components$level[, "sd"]
expect_equal(as.numeric(b[, "upper"] - b[, "mean"]), as.numeric(qnorm(0.975) * sd),
             tolerance = 1e-6)

# A level shift in a seasonal series: the Cauchy level jumps within one step, where the normal
# model spreads the shift over several.
set.seed(3)
n <- 96
true_level <- c(rep(0, 48), rep(5, 48))
y <- ts(true_level + rep(c(2, 1, -1, -2), length.out = n) + rnorm(n, sd = 0.3), frequency = 4)
gauss <- pf_components(y, trend = 1)
heavy <- pf_components(y, trend = 1, noise = c(level = "cauchy"),
                       sysvar = c(level = 0.001, seasonal = 0.001), obsvar = 0.09, npart = 2000,
                       seed = 1)
before_after <- function(f) as.numeric(fitted(f, "level"))[c(48, 49)]
expect_true(diff(before_after(heavy)) > 4.5)
expect_true(diff(before_after(gauss)) < 3)
rmse <- function(f) sqrt(mean((fitted(f, "level") - true_level)^2))
expect_true(rmse(heavy) < rmse(gauss) / 2)
expect_true(logLik(heavy) > logLik(gauss))
# The same seed gives the same fit; the cloud serves forecasts from its joint law.
again <- pf_components(y, trend = 1, noise = c(level = "cauchy"),
                       sysvar = c(level = 0.001, seasonal = 0.001), obsvar = 0.09, npart = 2000,
                       seed = 1)
expect_identical(again$loglik, heavy$loglik)
p <- predict(heavy, n.ahead = 4, npaths = 2000, level = 95)
expect_equal(length(p$pred), 4L)
expect_true(all(p$lower < p$pred & p$pred < p$upper))
# The seasonal pattern carries into the forecasts (quarter 1 above quarter 4).
expect_true(p$pred[1] > p$pred[4])
# With normal laws the forecast is the Kalman forecast of StructTS's model.
st <- StructTS(log10(UKgas), type = "BSM")
kf <- predict(st, n.ahead = 4)
pn <- predict(fit, n.ahead = 4, npaths = 20000)
expect_equal(as.numeric(pn$pred), as.numeric(kf$pred), tolerance = 4 * max(kf$se) / sqrt(2e4),
             scale = 1)
expect_equal(as.numeric(pn$se), as.numeric(kf$se), tolerance = 0.05)

# A heavy-tailed variance left free is estimated by the particle likelihood over a grid: on a
# local level with Cauchy steps of squared scale 0.0025 the estimate is within a factor of 4 of
# the truth (a grid step is 10^0.5), where the normal estimate is hundreds of times too large;
# the same seed gives the same estimate, and print shows the Monte Carlo error.
set.seed(11)
walk <- cumsum(rcauchy(300, scale = 0.05)) + rnorm(300, sd = 0.5)
heavy <- pf_components(walk, period = 1, noise = "cauchy", npart = 500, seed = 3)
expect_true(coef(heavy)[["level"]] > 0.0025 / 4 && coef(heavy)[["level"]] < 0.0025 * 4)
expect_true(coef(pf_components(walk, period = 1))[["level"]] > 100 * 0.0025)
expect_identical(heavy$loglik, max(heavy$grid_search$loglik))
expect_true(heavy$grid_search$mc_sd > 0)
expect_true(any(grepl("Monte Carlo sd", capture.output(print(heavy)))))
expect_identical(coef(pf_components(walk, period = 1, noise = "cauchy", npart = 500, seed = 3)),
                 coef(heavy))
# With normal laws the grid search is exact and finds StructTS's estimates (the centre of the
# grid), and an optimum at the edge of the grid warns with the fix.
st <- StructTS(Nile, type = "level")
by_grid <- pf_components(Nile, period = 1, estimate = "particle")
expect_equal(unname(coef(by_grid)), unname(st$coef), tolerance = 1e-4 * max(st$coef), scale = 1)
expect_equal(as.numeric(logLik(by_grid)), st$loglik, tolerance = 1e-6)
expect_equal(by_grid$grid_search$mc_sd, 0)
expect_warning(pf_components(Nile, period = 1, estimate = "particle", grid = c(1, 2, 4)),
               "edge of the grid.*widen `grid`")

# tidy, glance and augment (for the generics package) and autoplot (ggplot2) say what the fit
# holds: the grid estimate with its Monte Carlo range, the likelihood and its error, the
# components per time, and a panel per component drawing the smoothed means.
if (requireNamespace("generics", quietly = TRUE)) {
  td <- generics::tidy(heavy)
  expect_identical(td$term, c("level", "epsilon"))
  expect_equal(td$estimate, unname(coef(heavy)))
  expect_identical(td$method, c("particle grid", "normal likelihood"))
  expect_true(td$mc.low[1] <= td$estimate[1] && td$estimate[1] <= td$mc.high[1])
  expect_true(is.na(td$mc.low[2]))
  g <- generics::glance(heavy)
  expect_equal(c(g$logLik, g$logLik.se, g$AIC, g$BIC),
               c(heavy$loglik, heavy$grid_search$mc_sd, AIC(heavy), BIC(heavy)))
  gas <- pf_components(log10(UKgas), trend = 2)
  expect_identical(generics::glance(gas)$logLik.se, 0)
  a <- generics::augment(gas)
  expect_equal(a$time, as.numeric(time(UKgas)))
  expect_equal(a$.fitted, as.numeric(fitted(gas)))
  expect_equal(a$.resid, as.numeric(residuals(gas)))
  expect_equal(a$.seasonal_upper, as.numeric(fitted(gas, "seasonal", bands = TRUE)[, "upper"]))
}
if (requireNamespace("ggplot2", quietly = TRUE)) {
  gas <- pf_components(log10(UKgas), trend = 2)
  built <- ggplot2::ggplot_build(ggplot2::autoplot(gas))
  expect_identical(nrow(built$layout$layout), 3L)
  line <- Find(function(l) inherits(l$geom, "GeomLine"), ggplot2::autoplot(gas)$layers)$data
  expect_equal(line$mean[line$panel == "slope"], as.numeric(fitted(gas, "slope")))
  expect_silent(ggplot2::ggplot_build(ggplot2::autoplot(heavy, main = "walk")))
  expect_error(ggplot2::autoplot(gas, colour = "red"), "unused argument: `colour`")
}

# Bad arguments name themselves.
bad <- list(list(trend = 3), list(period = 0), list(noise = c(slope = "cauchy")),
            list(noise = "laplace"), list(sysvar = c(level = -1)), list(obsvar = -1),
            list(lag = -1), list(lag = 2.5), list(estimate = "lattice"),
            list(grid = c(1, 0.5, 2)), list(grid = 1:2), list(seed = -1, noise = "cauchy"),
            list(npart = 0), list(obsnoise = "x"))
for (args in bad) {
  expect_error(do.call(pf_components, c(list(y = log10(UKgas)), args)), names(args)[1],
               info = names(args)[1])
}
d <- as.data.frame(fit)
expect_true(all(c("level", "level_lower", "slope_upper", "seasonal") %in% names(d)))
expect_equal(nobs(fit), length(UKgas))

# The same bits on one and on two threads (the library's own test covers up to eight).
setting <- quavlen_threads(1)
one <- pf_components(y, trend = 1, noise = c(level = "cauchy"), obsnoise = "t",
                     sysvar = c(level = 0.001, seasonal = 0.001), obsvar = 0.09, npart = 1500,
                     seed = 4)
quavlen_threads(2)
two <- pf_components(y, trend = 1, noise = c(level = "cauchy"), obsnoise = "t",
                     sysvar = c(level = 0.001, seasonal = 0.001), obsvar = 0.09, npart = 1500,
                     seed = 4)
if (is.null(setting)) Sys.unsetenv("QUAVLEN_NUM_THREADS") else
  Sys.setenv(QUAVLEN_NUM_THREADS = setting)
expect_identical(one$loglik, two$loglik)
expect_identical(one$components, two$components)
expect_identical(one$final, two$final)
