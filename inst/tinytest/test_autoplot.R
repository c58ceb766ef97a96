# The time-varying spectrum as a data frame, and the ggplot2 versions of the plots.
library(Quavlen)

source("helper_warnings.R")

# An AR(2) series whose spectral peak moves from frequency 0.1 to 0.3: the frequency of the
# largest power of each block follows it, and the rows are the blocks' coefficients' spectra.
set.seed(2)
peak <- seq(0.1, 0.3, length.out = 600)
sim <- numeric(600)
for (i in 3:600) {
  sim[i] <- 2 * 0.9 * cos(2 * pi * peak[i]) * sim[i - 1] - 0.81 * sim[i - 2] + rnorm(1)
}
tvar <- tv_ar(ts(sim, start = 2001, frequency = 12), order = 2, trend = 2, span = 20)
s <- tv_ar_spectrum(tvar, nf = 101)
expect_identical(names(s), c("time", "block", "frequency", "log_power"))
expect_identical(nrow(s), 30L * 101L)
expect_equal(unique(s$time), as.numeric(time(coef(tvar))))
top <- sapply(split(s, s$block), function(b) b$frequency[which.max(b$log_power)])
expect_true(abs(top[[1L]] - 0.1) < 0.03 && abs(top[[30L]] - 0.3) < 0.03)
expect_true(all(diff(top) >= -0.01))
# Block 3's power at frequency 0.2 from its own AR coefficients and sigma2.
a <- as.numeric(coef(tvar)[3L, ])
power <- tvar$sigma2 / Mod(1 - sum(a * exp(-2i * pi * 1:2 * 0.2)))^2
expect_equal(s$log_power[s$block == 3L & abs(s$frequency - 0.2) < 1e-12], log10(power))
# Blocks within the first `order` observations hold no estimate and no row.
skipped <- tv_ar(rnorm(200), order = 25, span = 10)
expect_identical(sort(unique(tv_ar_spectrum(skipped, nf = 5)$block)), 3:20)
expect_error(tv_ar_spectrum(Nile), "`object` must be a tv_ar fit", fixed = TRUE)
expect_error(tv_ar_spectrum(tvar, nf = 1), "`nf` must be a single whole number", fixed = TRUE)

if (!requireNamespace("ggplot2", quietly = TRUE)) exit_file("ggplot2 is not installed")

fits <- list(
  pf_trend = pf_trend(Nile, obsvar = 15000, sysvar = 1400, npart = 500, lag = 10, seed = 1),
  pf_nonlinear = pf_nonlinear(abs(sim[1:60]), npart = 500, lag = 5, seed = 1),
  tv_ar = tvar,
  tv_variance = tv_variance(100 * diff(log(EuStockMarkets[1:400, "DAX"])))
)
# Registered for ggplot2's generic when ggplot2 is loaded; the panels of plot(), built without
# error; the drawn values are the fit's.
panels <- c(pf_trend = 1L, pf_nonlinear = 2L, tv_ar = 2L, tv_variance = 3L)
for (cls in names(fits)) {
  p <- ggplot2::autoplot(fits[[cls]])
  expect_inherits(p, "ggplot", info = cls)
  built <- ggplot2::ggplot_build(p)
  expect_identical(nrow(built$layout$layout), panels[[cls]], info = cls)
}
median_line <- function(p) {
  line <- Find(function(l) inherits(l$geom, "GeomLine"), p$layers)
  line$data
}
q <- unclass(fits$pf_trend$quantiles)
expect_equal(median_line(ggplot2::autoplot(fits$pf_trend))$median, as.numeric(q[, 4L]))
expect_equal(median_line(ggplot2::autoplot(fits$tv_variance))$value[1:5],
             as.numeric(fits$tv_variance$y)[1:5])
# The sd line holds one value per pair (the sd has one per pair, or both of a pair's values).
ribbon <- Find(function(l) inherits(l$geom, "GeomRibbon"),
               ggplot2::autoplot(fits$tv_variance)$layers)$data
sd <- as.numeric(fits$tv_variance$sd)
npairs <- fits$tv_variance$npairs
expect_equal(ribbon$value, if (length(sd) == npairs) sd else sd[2L * seq_len(npairs) - 1L])
# The y axis of a tv_ar plot is labelled with its panels' quantities, and the bands of a
# Cauchy fit (quantiles at normal probabilities, not sd bands) are called by their coverage.
expect_identical(ggplot2::autoplot(fits$tv_ar)$labels$y, "frequency / PARCOR")
cauchy <- without_band_check(pf_trend(Nile, noise = "cauchy", npart = 1000, seed = 1))
bands <- unlist(lapply(ggplot2::autoplot(cauchy)$layers, function(l) l$data$band))
expect_true(length(bands) > 0L && all(bands == "68/95/99.7 % bands"))
# One panel on request, a true state over the bands, a single block of PARCORs.
expect_identical(nrow(ggplot2::ggplot_build(
  ggplot2::autoplot(fits$tv_ar, which = "parcor"))$layout$layout), 1L)
expect_silent(ggplot2::ggplot_build(ggplot2::autoplot(fits$pf_nonlinear, which = "state",
                                                      true_state = sim[1:60])))
expect_silent(ggplot2::ggplot_build(ggplot2::autoplot(tv_ar(rnorm(60), order = 2, span = 50))))
# Arguments are checked like plot()'s, and an unknown one is an error that names it.
for (case in list(
  list(quote(ggplot2::autoplot(fits$tv_ar, which = "image")), "`which` must be one of"),
  list(quote(ggplot2::autoplot(fits$tv_ar, foo = 1)), "unused argument: `foo`"),
  list(quote(ggplot2::autoplot(fits$tv_variance, colour = "red")), "unused argument: `colour`"),
  list(quote(ggplot2::autoplot(fits$pf_nonlinear, true_state = 1:3)),
       "`true_state` must have one value per observation (60)"))) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}

# An AR(0) fit has a flat spectrum (no contours to draw) and no PARCOR panel.
zero <- tryCatch(suppressWarnings(tv_ar(rnorm(100), order = 0)), error = function(e) NULL)
if (!is.null(zero)) {
  expect_silent(built <- ggplot2::ggplot_build(ggplot2::autoplot(zero)))
  expect_identical(nrow(built$layout$layout), 1L)
  expect_error(ggplot2::autoplot(zero, which = "parcor"), "no PARCOR coefficients",
               fixed = TRUE)
}

# A Date index gives a date scale whose breaks are the calendar axis's ticks inside the data.
if (requireNamespace("zoo", quietly = TRUE)) {
  days <- as.Date("2020-01-01") + 0:299
  z <- zoo::zoo(cumsum(rnorm(300)), days)
  built <- ggplot2::ggplot_build(ggplot2::autoplot(
    pf_trend(z, obsvar = 1, sysvar = 1, npart = 500, lag = 5, seed = 1)))
  breaks <- built$layout$panel_params[[1L]]$x$breaks
  breaks <- breaks[!is.na(breaks)]
  expect_equal(as.numeric(breaks), as.numeric(as.Date(c("2020-01-01", "2020-04-01",
                                                        "2020-07-01", "2020-10-01"))))
  expect_identical(built$layout$panel_params[[1L]]$x$get_labels()[!is.na(
    built$layout$panel_params[[1L]]$x$breaks)], c("Jan", "Apr", "Jul", "Oct"))
}

# A POSIXct index gives a date-time scale, for every class, with its breaks inside the data.
if (requireNamespace("xts", quietly = TRUE)) {
  hours <- as.POSIXct("2020-01-01", tz = "UTC") + 3600 * (0:299)
  y <- xts::xts(cumsum(rnorm(300)) + 5, hours)
  hourly <- suppressWarnings(list(
    pf_trend = pf_trend(y, obsvar = 1, sysvar = 0.1, npart = 200, lag = 5, seed = 1),
    pf_nonlinear = pf_nonlinear(abs(y), npart = 200, lag = 5, seed = 1),
    tv_ar = tv_ar(y, order = 1, span = 10),
    tv_variance = tv_variance(xts::xts(rnorm(300), hours))))
  for (cls in names(hourly)) {
    x <- ggplot2::ggplot_build(ggplot2::autoplot(hourly[[cls]]))$layout$panel_params[[1L]]$x
    breaks <- as.numeric(x$breaks[!is.na(x$breaks)])
    expect_true(length(breaks) >= 2L && all(breaks >= as.numeric(hours[1L]) &
                                              breaks <= as.numeric(hours[300L])), info = cls)
  }
}
