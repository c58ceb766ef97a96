# The particle filters' results as R users handle them: predict, as.data.frame, nobs, fitted and
# residuals, plots that take the usual graphics arguments, tidy and glance.
library(Quavlen)

# ---- predict -----------------------------------------------------------------------------------

# The local level model with normal noise: the filtered distribution at the end is normal, and
# h steps ahead the state has variance P(T) + h sysvar, the observation that plus obsvar.
kalman_end <- function(y, obsvar, sysvar) {
  a <- y[1L]
  p <- obsvar
  for (t in 2:length(y)) {
    p <- p + sysvar
    k <- p / (p + obsvar)
    a <- a + k * (y[t] - a)
    p <- p - k * p
  }
  c(mean = a, var = p)
}
monthly <- ts(as.numeric(Nile), start = c(1990, 1), frequency = 12)
fit <- pf_trend(monthly, 15000, 1500, npart = 20000, lag = 0, seed = 1)
end <- kalman_end(as.numeric(Nile), 15000, 1500)
set.seed(2)
p <- predict(fit, n.ahead = 6, npaths = 40000)
expect_true(all(c("pred", "se", "lower", "upper", "state", "observation") %in% names(p)))
expect_equal(tsp(p$state), c(1998 + 4 / 12, 1998 + 9 / 12, 12))   # continues after Apr 1998
expect_identical(tsp(p$pred), tsp(p$state))
expect_identical(dim(p$observation), c(6L, 7L))
expect_identical(colnames(p$state)[4L], "median")
half_width <- function(q) (q[, "q84.13"] - q[, "q15.87"]) / 2
h <- 1:6
expect_equal(as.numeric(half_width(p$state)), sqrt(end[["var"]] + h * 1500), tolerance = 0.06)
expect_equal(as.numeric(half_width(p$observation)), sqrt(end[["var"]] + h * 1500 + 15000),
             tolerance = 0.06)
expect_true(all(abs(p$pred - end[["mean"]]) < 15))
# Cauchy noise spreads the tails far more than the centre; a plain vector continues at n + 1.
cauchy <- pf_trend(as.numeric(Nile), 15000, 4, noise = "cauchy", npart = 2000, seed = 3)
pc <- predict(cauchy, n.ahead = 2, npaths = 20000)
expect_identical(tsp(pc$state), c(101, 102, 1))
tails <- (pc$state[2L, 7L] - pc$state[2L, 1L]) / (pc$state[2L, 5L] - pc$state[2L, 3L])
expect_true(tails > 6)   # a normal's would be 3
expect_error(predict(fit, n.ahead = 0), "`n.ahead` must be a single whole number from 1")

# Draws from a row of quantiles follow the distribution those quantiles describe, exactly so for
# the quantiles of a normal distribution; E[x^2] under it likewise.
set.seed(5)
draw <- Quavlen:::draw_from_quantiles(qnorm(fit$probabilities, 10, 2), 50000)
expect_equal(mean(draw), 10, tolerance = 0.002)
expect_equal(sd(draw), 2, tolerance = 0.01)
expect_equal(quantile(draw, fit$probabilities, names = FALSE),
             qnorm(fit$probabilities, 10, 2), tolerance = 0.01)
expect_equal(Quavlen:::quantile_mean_square(rbind(qnorm(fit$probabilities, 3, 2),
                                                  qnorm(fit$probabilities, -1, 0.5))),
             c(13, 1.25), tolerance = 1e-9)

# The nonlinear model: shapes and time base; the state enters through its recursion at the
# times n + h (a cloud at 0 goes to 8 cos(1.2 (n + 1)) plus noise of sd sqrt(sysvar)).
source("helper_nonlinear.R")
set.seed(20)
sim <- simulate_nonlinear(60)
state <- sim$state
obs <- ts(sim$obs, start = 1)
nl <- pf_nonlinear(obs, npart = 2000, lag = 5, seed = 3)
pn <- predict(nl, n.ahead = 3, npaths = 5000)
expect_identical(tsp(pn$observation), c(61, 63, 1))
expect_true(all(apply(pn$observation, 1L, diff) >= 0))
at_zero <- nl
at_zero$quantiles[60L, ] <- 0
at_zero$sysvar <- 1e-6
expect_equal(as.numeric(predict(at_zero, npaths = 100)$state[1L, "median"]),
             8 * cos(1.2 * 61), tolerance = 1e-3)

# ---- as.data.frame, nobs, fitted, residuals ---------------------------------------------------

df <- as.data.frame(fit)
expect_identical(names(df), c("time", "y", colnames(fit$quantiles)))
expect_identical(nrow(df), 100L)
expect_equal(df$time[1:2], c(1990, 1990 + 1 / 12))
expect_identical(df$time, as.numeric(time(monthly)))   # joins on time(y) match exactly
expect_identical(nobs(fit), 100L)
expect_identical(nobs(nl), 60L)
expect_identical(names(as.data.frame(nl))[1:3], c("time", "y", "q0.13"))
# pf_nonlinear: fitted is the smoothed mean of x^2 / 20, on the series' time base; the residuals
# then have about the observation noise's variance.
expect_identical(tsp(fitted(nl)), tsp(obs))
expect_equal(as.numeric(residuals(nl, type = "response")), as.numeric(obs - fitted(nl)))
expect_true(var(residuals(nl, type = "response")) < 3)

# ---- tidy and glance ---------------------------------------------------------------------------

estimated <- pf_trend(Nile, npart = 300, seed = 1)
td <- Quavlen:::tidy.pf_trend(estimated)
expect_identical(td$term, c("obsvar", "sysvar"))
expect_identical(td$estimated, c(TRUE, TRUE))
expect_equal(td$estimate, unname(coef(estimated)))
gl <- Quavlen:::glance.pf_trend(estimated)
expect_identical(nrow(gl), 1L)
expect_equal(gl$AIC, AIC(estimated))
expect_identical(gl$nobs, 100L)
expect_identical(Quavlen:::tidy.pf_nonlinear(nl)$estimated, c(FALSE, FALSE))
expect_equal(Quavlen:::glance.pf_nonlinear(nl)$logLik, nl$loglik)
# logLik.se is the error of logLik, as logLik() reports it: none for the exact log-likelihood of
# normal noise, whose particle estimate carries the replicates' error beside it.
runs3 <- pf_trend(Nile, 15000, 1400, npart = 200, lag = 0, seed = 1, replicates = 3)
gl3 <- Quavlen:::glance.pf_trend(runs3)
expect_identical(gl3$logLik.se, attr(logLik(runs3), "se"))
expect_identical(gl3$logLik.se, 0)
expect_identical(gl3$logLik.particle.se, runs3$loglik_se)
expect_true(gl3$logLik.particle.se > 0)

# ---- plots -------------------------------------------------------------------------------------

png_file <- tempfile(fileext = ".png")
grDevices::png(png_file, width = 800, height = 500)
# The usual arguments reach the panels (ylim and xlim set the axes; the plot region extends
# them by 4 %) and do not collide with the methods' own.
plot(fit, ylim = c(0, 2000), xlim = c(1992, 1996), xlab = "year", ylab = "flow", type = "l",
     main = "Nile", lwd = 2, legend = "bottomright")
usr <- par("usr")
expect_equal(usr[3:4], c(0, 2000) + c(-80, 80))
expect_equal(usr[1:2], c(1992, 1996) + c(-0.16, 0.16))
plot(nl, which = "state", ylim = c(-30, 30), main = "state", ylab = "x(t)", xlab = "t")
expect_equal(par("usr")[3:4], c(-32.4, 32.4))
expect_silent(plot(nl, true_state = state, main = c("observations", "state"),
                   ylim = list(c(0, 40), NULL), type = "b"))
expect_silent(plot(fit, legend = FALSE))
# A list of one ylim serves both panels, as in the plots of the time-varying models.
plot(nl, ylim = list(c(-5, 5)))
expect_equal(par("usr")[3:4], c(-5.4, 5.4))
# The automatic legend goes where it covers least: for a rising series not to the right.
plot(1:100, 1:100)
spot <- Quavlen:::place_legend("auto", 1:100, 1:100, legend = c("a", "b"))
expect_true(spot$rect$left < 50)
expect_error(plot(fit, legend = "middle"), "`legend` must be one of", fixed = TRUE)
grDevices::dev.off()
unlink(png_file)

# ---- zoo and xts input ---------------------------------------------------------------------------

# Every per-time result keeps the index of zoo or xts input (and forecasts continue it), with the
# values of the same series given as a plain vector, which gives plain results.
if (requireNamespace("zoo", quietly = TRUE)) {
  days <- as.Date("2021-03-01") + 0:39
  series <- list(trend = as.numeric(Nile)[1:40], nonlinear = as.numeric(obs)[1:40])
  run <- function(model, y) {
    if (model == "trend") pf_trend(y, 15000, 1500, npart = 500, lag = 5, seed = 4) else
      pf_nonlinear(y, npart = 500, lag = 5, seed = 4)
  }
  plain <- lapply(names(series), function(model) run(model, series[[model]]))
  names(plain) <- names(series)
  expect_true(is.matrix(plain$trend$quantiles) && !is.ts(plain$trend$quantiles))
  expect_identical(class(fitted(plain$nonlinear)), "numeric")
  expect_identical(as.data.frame(plain$trend)$time, as.numeric(1:40))
  # xts adds its own attributes to a Date index.
  same_days <- function(a, b) inherits(a, "Date") && identical(as.numeric(a), as.numeric(b))
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  for (kind in c("zoo", if (requireNamespace("xts", quietly = TRUE)) "xts")) {
    for (model in names(series)) {
      info <- paste(kind, model)
      y <- if (kind == "zoo") zoo::zoo(series[[model]], days) else
        xts::xts(series[[model]], days)
      f <- run(model, y)
      expect_equal(as.numeric(f$quantiles), as.numeric(plain[[model]]$quantiles), info = info)
      expect_equal(as.numeric(fitted(f)), as.numeric(fitted(plain[[model]])), info = info)
      for (part in list(f$y, f$quantiles, fitted(f), residuals(f))) {
        expect_inherits(part, kind, info = info)
        expect_true(same_days(zoo::index(part), days), info = info)
      }
      expect_true(same_days(as.data.frame(f)$time, days), info = info)
      expect_true(same_days(summary(f)$states$time, days[c(1, 8, 14, 20, 27, 34, 40)]),
                  info = info)
      p <- predict(f, n.ahead = 2, npaths = 200)
      for (part in p[c("pred", "state", "observation")]) {
        expect_inherits(part, kind, info = info)
        expect_true(same_days(zoo::index(part), days[40] + 1:2), info = info)
      }
      expect_silent(plot(f))
    }
  }
  grDevices::dev.off()
  unlink(png_file)
}
