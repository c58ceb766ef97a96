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
# With normal laws the forecast is the exact Kalman forecast of StructTS's model.
st <- StructTS(log10(UKgas), type = "BSM")
kf <- predict(st, n.ahead = 8)
pn <- predict(fit, n.ahead = 8)
expect_equal(as.numeric(pn$pred), as.numeric(kf$pred), tolerance = 1e-6, scale = 1)
expect_equal(as.numeric(pn$se), as.numeric(kf$se), tolerance = 1e-6, scale = 1)
expect_equal(tsp(pn$pred), tsp(kf$pred))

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
  # The columns pf_trend's glance has for the same things are named alike.
  trend_fit <- suppressWarnings(pf_trend(Nile, obsvar = 15000, sysvar = 1500, npart = 200,
                                         seed = 1))
  shared <- c("nobs", "npart", "lag", "logLik", "logLik.se", "logLik.method", "AIC", "BIC",
              "noise", "obsnoise")
  expect_true(all(shared %in% names(generics::glance(trend_fit))))
  expect_true(all(shared %in% names(g)))
  expect_identical(c(g$noise, g$obsnoise), c("cauchy", "normal"))
  a <- generics::augment(gas)
  expect_equal(a$time, as.numeric(time(UKgas)))
  expect_equal(a$.fitted, as.numeric(fitted(gas)))
  expect_equal(a$.resid, as.numeric(residuals(gas, type = "response")))
  expect_equal(a$.innov, as.numeric(residuals(gas)))
  expect_equal(a$.seasonal_upper, as.numeric(fitted(gas, "seasonal", bands = TRUE)[, "upper"]))
}
if (requireNamespace("ggplot2", quietly = TRUE)) {
  gas <- pf_components(log10(UKgas), trend = 2)
  built <- ggplot2::ggplot_build(ggplot2::autoplot(gas))
  expect_identical(nrow(built$layout$layout), 3L)
  line <- Find(function(l) inherits(l$geom, "GeomLine"), ggplot2::autoplot(gas)$layers)$data
  expect_equal(line$mean[line$panel == "slope"], as.numeric(fitted(gas, "slope")))
  expect_silent(ggplot2::ggplot_build(ggplot2::autoplot(heavy, main = "walk")))
  # A short title, the model and its laws as subtitle (under 80 characters with four laws).
  labels <- ggplot2::autoplot(gas)$labels
  expect_identical(labels$title, "Smoothed components")
  expect_true(grepl("normal laws", labels$subtitle))
  four <- pf_components(window(log10(UKgas), end = c(1970, 4)), trend = 2,
                        noise = c(level = "cauchy", slope = "t", seasonal = "mixture"),
                        obsnoise = "t", sysvar = c(level = 1e-3, slope = 1e-5, seasonal = 1e-3),
                        obsvar = 1e-3, npart = 100, seed = 1)
  expect_true(nchar(ggplot2::autoplot(four)$labels$subtitle) < 80)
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
expect_identical(one$one_step, two$one_step)

# The methods of the other fits, with normal laws from the exact Kalman filter of StructTS's
# model: at StructTS's own variances the innovation residuals are residuals(StructTS()) and the
# forecasts predict(StructTS()); forecast(), accuracy() and checkresiduals() read the one-step
# predictions and the estimated variances as the model's degrees of freedom.
small <- window(log10(UKgas), end = c(1970, 4))
st <- StructTS(small, type = "BSM")
at_st <- pf_components(small, trend = 2,
                       sysvar = setNames(st$coef[1:3], c("level", "slope", "seasonal")),
                       obsvar = st$coef[["epsilon"]])
expect_equal(as.numeric(residuals(at_st)), as.numeric(residuals(st)), tolerance = 1e-8,
             scale = 1)
expect_equal(tsp(residuals(at_st)), tsp(residuals(st)))
expect_equal(residuals(at_st, type = "response"), small - fitted(at_st))
expect_error(residuals(at_st, type = "pearson"), "type")
est <- pf_components(small, trend = 2)
if (requireNamespace("forecast", quietly = TRUE)) {
  fc <- forecast::forecast(est, h = 5)
  expect_inherits(fc, "forecast")
  expect_equal(fc$mean, predict(est, n.ahead = 5)$pred)
  expect_identical(fc$method, "pf_components (normal laws)")
  expect_identical(est$method, fc$method)   # the title of checkresiduals(est)
  # The one-step predictions: the innovations times their sd, taken from y.
  one <- Quavlen:::one_step_predictive(est)
  expect_equal(as.numeric(fc$residuals), as.numeric(residuals(est)) * one$sd, tolerance = 1e-8)
  expect_equal(forecast::accuracy(est), forecast::accuracy(forecast::forecast(est, h = 1)))
  expect_silent(shown <- capture.output(forecast::checkresiduals(est, plot = FALSE)))
  expect_true(any(grepl("Model df: 4\\.", shown)))
}
pdf(NULL)
lb <- tsdiag(est, gof.lag = 6)
dev.off()
expect_identical(lb$lag, 1:6)
expect_true(all(is.na(lb$p.value[1:4])) && all(lb$p.value[5:6] > 0))

# With heavy tails the innovations are the normal scores of the particle filter's one-step
# predictive law. A t law of 10^6 degrees of freedom is normal: each particle is then the Kalman
# filter, and the scores are the innovations of KalmanRun started as the heavy-tailed fits start
# (diffuse in every direction). On a series drawn from a Cauchy level model, filtered with its
# own variances, the scores are standard normal.
near_normal <- pf_components(small, trend = 2, sysvar = coef(at_st)[1:3],
                             obsvar = coef(at_st)[["epsilon"]], obsnoise = "t", df = 1e6,
                             npart = 200, seed = 1)
diffuse <- st$model0
diffuse$P <- diag(diffuse$P[1, 1], nrow(diffuse$P))
expect_equal(as.numeric(residuals(near_normal)),
             as.numeric(KalmanRun(small, diffuse, nit = -1L)$resid), tolerance = 5e-3, scale = 1)
set.seed(12)
walk2 <- cumsum(rcauchy(300, scale = 0.05)) + rnorm(300, sd = 0.5)
refit <- pf_components(walk2, period = 1, noise = "cauchy", sysvar = c(level = 0.0025),
                       obsvar = 0.25, npart = 1000, seed = 2)
z <- as.numeric(residuals(refit))[-1]
expect_true(abs(mean(z)) < 0.3 && abs(sd(z) - 1) < 0.25)
expect_true(ks.test(pnorm(z), "punif")$p.value > 0.01)

# confint and vcov from the exact likelihood's observed information (vcov against the inverse
# Hessian of StructTS's likelihood on the variance scale, which agrees at an interior maximum);
# a variance estimated as 0 has a profile interval from 0. Heavy-tailed and fully given fits say
# why they have none.
nile <- pf_components(Nile)
sn <- StructTS(Nile, "level")
nat <- function(v) {
  m <- sn$model0
  m$V[] <- v[1]
  m$h <- v[2]
  k <- KalmanLike(Nile, m, nit = -1L)
  100 * (0.5 * k$s2 + k$Lik - 0.5 * log(k$s2))
}
info <- solve(optimHess(coef(nile), nat, control = list(ndeps = 1e-3 * coef(nile))))
expect_equal(unname(vcov(nile)), unname(info), tolerance = 0.02)
ci <- confint(nile)
expect_true(all(ci[, 1] < coef(nile) & coef(nile) < ci[, 2]))
ci_gas <- suppressWarnings(confint(est))
expect_identical(rownames(ci_gas), names(coef(est))[est$free])
expect_identical(ci_gas["level", 1], 0)
expect_error(confint(heavy), "normal laws")
expect_error(vcov(at_st), "all were given")

# simulate: series of the fit's length on its time base, the same for the same seed; a local
# level fit's first differences have the variance 2 obsvar + sysvar.
expect_identical(dim(simulate(heavy, nsim = 2, seed = 1)), c(300L, 2L))
sims <- simulate(nile, nsim = 300, seed = 5)
expect_identical(dim(sims), c(100L, 300L))
expect_equal(tsp(sims), tsp(Nile))
expect_identical(simulate(nile, nsim = 2, seed = 5)[, 1], sims[, 1])
v <- coef(nile)
expect_equal(mean(apply(sims, 2, function(s) var(diff(s)))), 2 * v[["epsilon"]] + v[["level"]],
             tolerance = 0.05)

# zoo input keeps its index in the fitted values, the residuals and the table.
if (requireNamespace("zoo", quietly = TRUE)) {
  dates <- as.Date(paste0(1871:1970, "-01-01"))
  z_fit <- pf_components(zoo::zoo(as.numeric(Nile), dates))
  for (values in list(fitted(z_fit), residuals(z_fit), fitted(z_fit, "level", bands = TRUE))) {
    expect_inherits(values, "zoo")
    expect_identical(zoo::index(values), dates)
  }
  expect_equal(as.numeric(residuals(z_fit)), as.numeric(residuals(nile)))
  expect_identical(as.data.frame(z_fit)$time, dates)
}
