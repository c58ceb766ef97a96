# tv_ar: centring, units, unusable and clipped blocks, the grid search past its ends, nobs and
# forecasts.
library(Quavlen)

# What print shows, as one line with single spaces (the remarks are wrapped to the console).
shown <- function(x) gsub("\\s+", " ", paste(capture.output(print(x)), collapse = " "))

set.seed(21)
x <- as.numeric(arima.sim(list(ar = c(1.15, -0.589)), n = 600))

# Centring: a shifted series gives the same coefficients, and the mean is kept; without it the
# fit differs (the routine's model has no mean).
base <- tv_ar(x, order = 2, span = 20)
shifted <- tv_ar(x + 1000, order = 2, span = 20)
expect_equal(shifted$x.mean, mean(x) + 1000)
expect_equal(unclass(coef(shifted)), unclass(coef(base)), tolerance = 1e-6)
expect_equal(shifted$loglik, base$loglik, tolerance = 1e-6)
# (Uncentred, the series' level looks like a unit root to every block: the fit says so.)
expect_warning(raw <- tv_ar(x + 10, order = 2, span = 20, demean = FALSE), "use demean = TRUE")
expect_identical(raw$x.mean, 0)
expect_true(max(abs(coef(raw) - coef(base))) > 0.01)
# lh, centred, is close to ar()'s estimate; uncentred it ran into the PARCOR limit.
expect_equal(mean(coef(tv_ar(lh, order = 1, span = 4))),
             as.numeric(ar(lh, order.max = 1, aic = FALSE)$ar), tolerance = 0.05)

# Units: coefficients, PARCORs and tau2 do not depend on the scale of y; sigma2 scales with its
# square, the log-likelihood by the Jacobian -nobs * log(scale), the AIC with it.
for (s in c(1e-6, 1e-3, 1e3, 1e7)) {
  fit <- tv_ar(x * s, order = 2, span = 20)
  info <- paste("scale", s)
  expect_equal(unclass(coef(fit)), unclass(coef(base)), tolerance = 1e-6, info = info)
  expect_equal(unclass(fit$parcor), unclass(base$parcor), tolerance = 1e-6, info = info)
  expect_equal(fit$tau2, base$tau2, tolerance = 1e-6, info = info)
  expect_equal(fit$sigma2, base$sigma2 * s^2, tolerance = 1e-6, info = info)
  expect_equal(fit$loglik, base$loglik - nobs(base) * log(s), tolerance = 1e-8, info = info)
  expect_equal(AIC(fit), AIC(base) + 2 * nobs(base) * log(s), tolerance = 1e-8, info = info)
}
# Values whose squares overflow are scaled without overflow (such a series used to defeat every
# candidate of the grid).
set.seed(3)
e <- rnorm(99)
expect_equal(unclass(coef(tv_ar(c(1e300, 1e298 * e), order = 1, span = 10))),
             unclass(coef(tv_ar(c(100, e), order = 1, span = 10))), tolerance = 1e-6)
# The log-likelihood is that of y: for one block and a constant AR(2) it is close to the exact
# Gaussian likelihood of arima() (which conditions on nothing, so only roughly).
one <- tv_ar(x, order = 2, span = length(x))
expect_equal(one$loglik, arima(x, order = c(2, 0, 0), method = "CSS-ML")$loglik,
             tolerance = 0.01)

# Blocks inside the first `order` values hold no usable observation: NA coefficients, PARCORs,
# clipping flags, fitted values; the likelihood counts the observations after order * trend.
deep <- tv_ar(x[1:200], order = 25, trend = 2, span = 10)
expect_identical(deep$first_block, 3L)
expect_true(all(is.na(coef(deep)[1:2, ])) && !anyNA(coef(deep)[-(1:2), ]))
expect_true(all(is.na(deep$parcor[1:2, ])) && all(is.na(deep$clipped[1:2, ])))
expect_true(all(is.na(fitted(deep)[1:25])) && !anyNA(fitted(deep)[26:200]))
expect_identical(nobs(deep), 200L - 50L)
expect_identical(attr(logLik(deep), "nobs"), 150L)
expect_true(grepl("2 block(s) lie within the first 25 observations", shown(deep), fixed = TRUE))
# By default different orders use different numbers of observations; with a common order.max
# (or ncond) they use the same ones.
expect_identical(c(nobs(tv_ar(x, order = 1, span = 20)), nobs(tv_ar(x, order = 3, span = 20))),
                 c(599L, 597L))
expect_identical(c(nobs(tv_ar(x, order = 1, span = 20, order.max = 3)),
                   nobs(tv_ar(x, order = 3, span = 20)),
                   nobs(tv_ar(x, order = 2, trend = 2, span = 20, ncond = 4))),
                 c(597L, 597L, 596L))
# AIC() says so when they differ.
expect_warning(AIC(tv_ar(x, order = 1, span = 20), tv_ar(x, order = 3, span = 20)),
               pattern = "not all fitted to the same number of observations")
expect_silent(AIC(tv_ar(x, order = 1, span = 20, order.max = 3),
                  tv_ar(x, order = 3, span = 20)))

# The likelihood of the observations after the first ncond, against recursive least squares
# on the series divided by its root mean square s, with the same prior (coefficients
# N(0, 100 sigma2)), the random walk's variance tau2 added at the start of every block, sigma2
# concentrated out over the terms after ncond, and the Jacobian -N log(s).
rls_loglik <- function(y, k, span, tau2, ncond) {
  s <- sqrt(mean(y^2))
  y <- y / s
  a <- numeric(k)
  P <- diag(100, k)
  e2d <- logd <- numeric(0)
  for (b in (k %/% span + 1):(length(y) %/% span)) {
    P <- P + diag(tau2, k)
    for (t in (b - 1) * span + seq_len(span)) {
      if (t <= k) next
      h <- y[t - seq_len(k)]
      e <- y[t] - sum(h * a)
      ph <- P %*% h
      d <- 1 + sum(h * ph)
      a <- a + as.numeric(ph) * e / d
      P <- P - ph %*% t(ph) / d
      if (t > ncond) {
        e2d <- c(e2d, e^2 / d)
        logd <- c(logd, log(d))
      }
    }
  }
  -0.5 * (length(e2d) * (log(2 * pi * mean(e2d)) + 1) + sum(logd)) - length(e2d) * log(s)
}
short <- x[1:205] * 7
for (case in list(c(k = 2, ncond = 2), c(k = 2, ncond = 9), c(k = 3, ncond = 40),
                  c(k = 1, ncond = 20))) {
  fit <- tv_ar(short, order = case[["k"]], span = 10, grid = c(0.01, 0), demean = FALSE,
               ncond = case[["ncond"]])
  info <- paste(names(case), case, collapse = " ")
  expect_identical(nobs(fit), as.integer(200 - case[["ncond"]]), info = info)
  expect_equal(fit$loglik, rls_loglik(short, case[["k"]], 10, 0.01, case[["ncond"]]),
               tolerance = 1e-9, info = info)
}

# order = NULL selects the order by this AIC, every order fitted to the observations after the
# first order.max * trend, and records the table. It penalises like BIC: lh gets order 1 and
# log10(lynx) order 2, BIC's choices, where ar()'s AIC picks 3 and 11.
lh_fit <- tv_ar(lh, order = NULL, span = 4)
expect_identical(lh_fit$order, 1L)
expect_identical(lh_fit$orders$order, 0:16)
expect_identical(lh_fit$orders$order[lh_fit$orders$selected], 1L)
expect_identical(AIC(lh_fit), min(lh_fit$orders$AIC))
expect_identical(nobs(lh_fit), 32L)
again <- tv_ar(lh, order = 3, span = 4, order.max = 16)
expect_equal(lh_fit$orders$loglik[4L], again$loglik)
expect_identical(c(ar(lh)$order, tv_ar(log10(lynx), order = NULL)$order), c(3L, 2L))
expect_true(grepl("Order 1 selected by AIC among orders 1 to 16", shown(lh_fit), fixed = TRUE))
lh_summary <- shown(summary(lh_fit))
expect_true(grepl("Orders compared", lh_summary, fixed = TRUE))
# The remark about the search past the grid's end comes once in the summary.
expect_identical(length(regmatches(lh_summary, gregexpr("tau2 searched", lh_summary,
                                                        fixed = TRUE))[[1L]]), 1L)
# White noise beats every order: the order-1 fit is returned with a warning.
set.seed(5)
expect_warning(noise <- tv_ar(rnorm(200), order = NULL, order.max = 3, span = 20),
               pattern = "white noise (order 0) has a smaller AIC", fixed = TRUE)
expect_identical(noise$order, 1L)

# print formats each number on its own: no e-notation forced on sigma2 and the AIC by a small
# tau2.
expect_false(grepl("e+0", capture.output(print(tv_ar(sunspot.year)))[2L], fixed = TRUE))
expect_identical(attr(logLik(base), "df"), 5L)

# Clipping: a random walk pushes the lag-1 PARCOR past 0.95 in most blocks (with a warning that
# suggests differencing); the logical matrix records it and print and summary count it.
set.seed(2)
expect_warning(walk <- tv_ar(cumsum(rnorm(300)), order = 2, span = 10), "fit the differences")
expect_identical(dim(walk$clipped), c(30L, 2L))
expect_identical(as.vector(walk$clipped), as.vector(abs(walk$parcor) == 0.95))
nclip <- sum(walk$clipped[, 1L])
expect_true(nclip > 10 && !any(walk$clipped[, 2L]))
expect_true(grepl(sprintf("at the +-0.95 limit in %d of 30 blocks", nclip), shown(walk),
                  fixed = TRUE))
expect_true(grepl("PARCOR coefficient at the +-0.95 limit", shown(summary(walk)),
                  fixed = TRUE))

# The search past the grid's ends. Coefficients that flip sign from block to block need a tau2
# far above the built-in grid: the search climbs decade by decade, records every grid, and with
# decades = 1 stops at its bound and says so.
set.seed(11)
flip <- rep(rep(c(0.9, -0.9), 20), each = 10)
z <- numeric(400)
for (t in 2:400) z[t] <- flip[t] * z[t - 1] + rnorm(1)
up <- tv_ar(z, order = 1, span = 10)
expect_true(up$tau2 > 1)
expect_identical(up$search$grid[1:2], c("built-in", "decade +1"))
expect_identical(names(up$search), c("grid", "lowest", "highest", "tau2", "loglik"))
expect_true(all(diff(up$search$loglik) > 0))
expect_equal(max(up$search$loglik), up$loglik)
expect_false(up$bound_reached)
bounded <- tv_ar(z, order = 1, span = 10, decades = 1)
expect_true(bounded$bound_reached)
expect_identical(nrow(bounded$search), 2L)
expect_true(grepl("the bound (decades = 1) binds", shown(summary(bounded)), fixed = TRUE))
# Below the grid: lh's coefficient barely changes, so the best tau2 lies under the built-in
# grid's lowest candidate, where decades = 0 stops.
expect_true(tv_ar(lh, order = 1, span = 4)$tau2 < 1e-9)
at_end <- tv_ar(lh, order = 1, span = 4, decades = 0)
expect_equal(at_end$tau2, 1e-9)
expect_identical(nrow(at_end$search), 1L)
expect_true(at_end$bound_reached)
expect_true(grepl("the search beyond it is off (decades = 0)", shown(at_end), fixed = TRUE))
# A user grid is searched as given; a winning end warns, a winning lowest value of 0 does not.
expect_warning(tv_ar(z, order = 1, span = 10, grid = c(0.05, 0.005)),
               pattern = "best candidate of `grid` is its highest value")
expect_silent(tv_ar(x, order = 2, span = 20, grid = c(8e-4, 1e-4)))
expect_identical(nrow(tv_ar(x, order = 2, span = 20, grid = c(0.01, 0))$search), 1L)

# New arguments are checked like the others.
for (case in list(list(quote(tv_ar(x, demean = NA)), "`demean` must be TRUE or FALSE"),
                  list(quote(tv_ar(x, demean = "yes")), "`demean` must be TRUE or FALSE"),
                  list(quote(tv_ar(x, decades = -1)), "`decades` must be a single whole number"),
                  list(quote(predict(base, n.ahead = 0)), "`n.ahead` must be a single whole"),
                  list(quote(predict(base, se.fit = NA)), "`se.fit` must be TRUE or FALSE"),
                  list(quote(predict(base, h = 1.5)), "`h` must be a single whole number"),
                  list(quote(predict(base, foo = 1)), "unused argument: `foo`"),
                  list(quote(coef(base, 2)), "unused argument: an unnamed argument (1)"),
                  list(quote(nobs(base, all = TRUE)), "unused argument: `all`"),
                  list(quote(as.data.frame(base, wide = TRUE)), "unused argument: `wide`"))) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}

# Forecasts: a stationary AR(2) with one long block. predict.ar, given the same coefficients,
# mean and innovation variance, gives the same forecasts and standard errors; ar()'s own Burg
# fit gives nearly the same. The result continues the input's time base.
set.seed(6)
ar2 <- ts(arima.sim(list(ar = c(0.9, -0.5)), n = 2000) + 5, start = c(1900, 1), frequency = 12)
long <- tv_ar(ar2, order = 2, span = 2000)
fc <- predict(long, n.ahead = 12)
expect_identical(names(fc), c("pred", "se", "lower", "upper", "level"))
expect_equal(tsp(fc$pred), c(tsp(ar2)[2L] + 1 / 12, tsp(ar2)[2L] + 1, 12))
expect_identical(tsp(fc$se), tsp(fc$pred))
reference <- ar(ar2, aic = FALSE, order.max = 2, method = "yule-walker")
reference$ar <- as.numeric(coef(long))
reference$x.mean <- long$x.mean
reference$var.pred <- long$sigma2
fc_ar <- predict(reference, n.ahead = 12)
expect_equal(as.numeric(fc$pred), as.numeric(fc_ar$pred), tolerance = 1e-12)
expect_equal(as.numeric(fc$se), as.numeric(fc_ar$se), tolerance = 1e-12)
fc_mle <- predict(ar(ar2, aic = FALSE, order.max = 2, method = "burg"), n.ahead = 12)
expect_equal(as.numeric(fc$pred), as.numeric(fc_mle$pred), tolerance = 0.01)
expect_equal(as.numeric(fc$se), as.numeric(fc_mle$se), tolerance = 0.01)
# A plain vector continues at n + 1; se.fit = FALSE gives the forecasts alone; `h` is the
# number of steps, as in the forecast package.
plain <- predict(tv_ar(x, order = 2, span = 20), n.ahead = 3, se.fit = FALSE)
expect_equal(tsp(plain), c(601, 603, 1))
expect_identical(predict(base, h = 3, se.fit = FALSE), plain)
# The last block's coefficients are used, not an average.
expect_equal(as.numeric(predict(up, 1)$pred),
             up$x.mean + as.numeric(coef(up)[40L, 1L]) * (z[400] - up$x.mean))

# Fitted values add the mean back: the residuals of the centred fit have mean near 0 and about
# the variance sigma2.
expect_true(abs(mean(residuals(long, type = "response"), na.rm = TRUE)) < 0.05)
expect_equal(var(residuals(long, type = "response"), na.rm = TRUE), long$sigma2, tolerance = 0.02)
expect_equal(residuals(long), residuals(long, type = "response") / sqrt(long$sigma2))

# ---- a change of the innovation variance ---------------------------------------------------------

# Two AR(2) segments of 500 with innovation sd 1 and 2. With a constant variance the spectrum's
# level is that of the whole series in both (relative, as print and the plot title say); with
# variance = "tv" the variance estimated from the prediction errors puts each segment's spectrum
# at the AR spectrum that stats fits to the segment alone, and the forecast se follows the
# last segment.
set.seed(11)
a <- c(0.75, -0.5)
shock <- rnorm(1000) * rep(c(1, 2), each = 500)
two <- numeric(1000)
for (t in 3:1000) two[t] <- a[1] * two[t - 1] + a[2] * two[t - 2] + shock[t]
segment_offset <- function(fit, seg) {
  s <- tv_ar_spectrum(fit, nf = 101)
  idx <- if (seg == 1) 1:500 else 501:1000
  ref <- log10(as.numeric(spec.ar(two[idx], order = 2, aic = FALSE, plot = FALSE,
                                  n.freq = 101)$spec))
  inside <- s$block %in% unique((idx - 1L) %/% 50L + 1L)
  mean(as.numeric(tapply(s$log_power[inside], s$frequency[inside], mean)) - ref)
}
constant <- tv_ar(two, order = 2, span = 50)
varying <- tv_ar(two, order = 2, span = 50, variance = "tv")
expect_true(segment_offset(constant, 1) > 0.3 && segment_offset(constant, 2) < -0.15)
for (seg in 1:2) expect_true(abs(segment_offset(varying, seg)) < 0.05, info = seg)
last_sd <- sqrt(ar(two[501:1000], order.max = 2, aic = FALSE)$var.pred)
expect_equal(as.numeric(predict(varying, 1)$se), last_sd, tolerance = 0.05)
expect_true(as.numeric(predict(constant, 1)$se) < 0.85 * last_sd)
expect_true(any(grepl("spectrum is relative", capture.output(print(constant)))))
expect_true(any(grepl("power units", capture.output(print(varying)))))
expect_inherits(varying$variance_fit, "tv_variance")
# The innovation residuals are standardised by sigma2(t): about unit variance in each segment.
r <- residuals(varying)
expect_equal(c(var(r[3:500]), var(r[501:1000])), c(1, 1), tolerance = 0.15)
# The coefficient model is the same fit in both.
expect_identical(coef(varying), coef(constant))
expect_identical(varying$loglik, constant$loglik)

# Contradictory orders are refused.
expect_error(tv_ar(lynx, order = 3, order.max = 2), "`order` = 3 is above `order.max` = 2")
expect_error(tv_ar(lynx, variance = "changing"), "`variance` must be one of")
