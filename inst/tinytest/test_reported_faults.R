# Faults that users met, each with the fixture that showed it.
library(Quavlen)

source("helper_warnings.R")

# ---- the histogram range -------------------------------------------------------------------------

# A range that cuts the level off gives one message, with a range that holds it; following the
# advice gives a clean run (the narrower range that a second message used to advise was inside
# the cut-off quantiles).
w <- warnings_of(pf_trend(Nile, obsvar = 15000, sysvar = 1400, range = c(0, 10), npart = 1000,
                          seed = 1))
expect_identical(length(w), 1L)
expect_true(grepl("reach the upper end of `range` = c(0, 10)", w, fixed = TRUE))
advised <- eval(parse(text = sub("range = ", "", regmatches(w, regexpr("range = c\\([^)]*\\)",
                                                                      w)))))
expect_true(advised[1L] <= min(Nile) && advised[2L] >= max(Nile))
expect_silent(without_band_check(pf_trend(Nile, obsvar = 15000, sysvar = 1400,
                                          range = advised, npart = 1000, seed = 1)))
# A default range that the quantiles reach (Cauchy noise over 20 missing values) is widened by
# the package instead of warned about, and print says so.
gap <- replace(Nile, 31:50, NA)
expect_silent(wide <- without_band_check(pf_trend(gap, obsvar = 15000, sysvar = 1400,
                                                  noise = "cauchy", npart = 2000, seed = 1)))
expect_true(wide$range_widened >= 1L)
expect_true(any(grepl("widened", capture.output(print(wide)))))

# ---- summaries, plots and their arguments ---------------------------------------------------------

fit <- pf_trend(co2, npart = 1000, seed = 1)
out <- capture.output(print(summary(fit, digits = 3)))
expect_true(any(grepl("Jul 1965", out)) && any(grepl("Dec 1997", out)))
expect_false(any(grepl("^ *1966 ", out)))
expect_identical(summary(fit, digits = 3)$digits, 3L)
expect_identical(summary(tv_variance(diff(co2)), digits = 2)$digits, 2L)
png_file <- tempfile(fileext = ".png")
grDevices::png(png_file)
expect_identical(plot(fit, which = c("level", "innovations"), ylab = c("ppm", "z")), fit)
expect_error(plot(fit, which = "spectrum"), "`which` must be one of")
grDevices::dev.off()
unlink(png_file)
if (requireNamespace("ggplot2", quietly = TRUE)) {
  p <- ggplot2::autoplot(fit, ylab = "ppm", main = "Mauna Loa")
  expect_identical(p$labels$y, "ppm")
  expect_identical(p$labels$title, "Mauna Loa")
}

# ---- time bases of zoo and xts input -------------------------------------------------------------

if (requireNamespace("zoo", quietly = TRUE)) {
  days <- as.Date("2020-01-01") + c(0:99, 130:229)   # 31 days missing after day 100
  set.seed(1)
  values <- zoo::zoo(cumsum(rnorm(200)) + rnorm(200), days)
  expect_warning(pf_trend(values, 1, 1, npart = 200, seed = 1),
                 "1 gap\\(s\\) in its index well beyond the usual spacing \\(the longest, 31")
  regular <- zoo::zoo(as.numeric(values), as.Date("2020-01-01") + 0:199)
  expect_silent(without_band_check(pf_trend(regular, 1, 1, npart = 200, seed = 1)))
}
if (requireNamespace("xts", quietly = TRUE)) {
  all_days <- seq(as.Date("2021-03-01"), by = "day", length.out = 300)
  business <- all_days[!format(all_days, "%u") %in% c("6", "7")][1:200]
  set.seed(2)
  series <- xts::xts(cumsum(rnorm(200)) + rnorm(200), business)
  expect_silent(bfit <- without_band_check(pf_trend(series, 1, 1, npart = 200, seed = 1)))
  ahead <- zoo::index(predict(bfit, h = 6)$pred)
  expect_false(any(format(ahead, "%u") %in% c("6", "7")))
  expect_identical(ahead[1L], business[200] + if (format(business[200], "%u") == "5") 3 else 1)
  expect_identical(length(unique(ahead)), 6L)
  # A missing business day (a Friday) is a gap of two business days.
  holey <- xts::xts(rnorm(199), business[-5])
  expect_warning(tv_variance(holey), "the longest, 2 business days")
}

# ---- tv_ar ------------------------------------------------------------------------------------------

# co2 trends within every block: every block's PARCORs clip, with a hint to difference.
expect_warning(trending <- tv_ar(co2), "fit the differences, diff\\(y\\)")
expect_true(any(grepl("diff(y)", capture.output(print(trending)), fixed = TRUE)))
expect_silent(tv_ar(diff(co2), span = 24))

# ---- pf_nonlinear's summary ----------------------------------------------------------------------

# The table of the best points starts with the estimate and its log-likelihood (now the exact
# one, which no Monte Carlo error can favour elsewhere).
source("helper_nonlinear.R")
set.seed(1)
obs <- simulate_nonlinear(60)$obs
nl <- suppressWarnings(pf_nonlinear(obs, sysvar = NULL, npart = 500, search_npart = 200,
                                    seed = 1))
table <- Quavlen:::best_points(nl$estimation)
expect_equal(table$sysvar[1L], nl$sysvar)
expect_equal(table$loglik[1L], nl$estimation$loglik)
expect_true(any(grepl("the estimate and the best points", capture.output(print(summary(nl))))))

# ---- the vignette -----------------------------------------------------------------------------------

# Installed from the built tarball, as the README says, the package has its vignette.
expect_true("getting-started" %in% vignette(package = "Quavlen")$results[, "Item"])

# ---- printed forecasts -----------------------------------------------------------------------------

# The times of a quarterly or monthly forecast print as distinct labels, not as years rounded to
# a few digits (1987, 1987, 1988).
printed <- capture.output(print(predict(tv_ar(UKgas, order = 2, span = 8), n.ahead = 3)))
expect_true(all(sapply(c("1987 Q1", "1987 Q2", "1987 Q3"), function(l) any(grepl(l, printed)))))
monthly <- predict(tv_variance(ts(rnorm(48), start = c(1990, 1), frequency = 12)), n.ahead = 2)
expect_true(any(grepl("Jan 1994", capture.output(print(monthly)))))

# ---- confint of a mixture fit ----------------------------------------------------------------------

# The logit of the mixture probability is taken of it alone (qlogis of the variances warned of
# NaNs), and the intervals print as a plain matrix with the method kept as an attribute.
mix <- without_band_check(pf_trend(Nile, noise = "mixture", npart = 2000, seed = 1))
expect_silent(ci <- confint(mix))
expect_true(is.matrix(ci) && !is.null(attr(ci, "method")))
printed <- capture.output(print(ci))
expect_false(any(grepl("method|observed information", printed)))
expect_identical(length(printed), nrow(ci) + 1L)

# ---- a default range too coarse for the bands ------------------------------------------------------

# The pilot's range over a short series that ends in missing values had bins wider than most
# bands; the default is narrowed to them without a word, while a range the user gave is still
# warned about with the advice.
short <- ts(c(1, 2, 3, 4, 5, NA, NA, NA))
w <- warnings_of(pf_trend(short, npart = 100, seed = 1))
expect_false(any(grepl("range", w)), info = paste(w, collapse = "\n"))
w <- warnings_of(pf_trend(short, npart = 100, seed = 1, range = c(-1000, 1000)))
expect_true(any(grepl("are wider than the 0.1587-0.8413 band", w)))
