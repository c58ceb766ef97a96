# R conventions of the time-varying models: data frames, broom-style summaries, zoo and xts
# input, graphics arguments, and the README's R code run as pasted.
library(Quavlen)

set.seed(12)
monthly <- ts(as.numeric(arima.sim(list(ar = c(0.7, -0.3)), n = 240)), start = c(2001, 1),
              frequency = 12)
tvar <- tv_ar(monthly, order = 2, span = 12)
tvv <- tv_variance(monthly)

# as.data.frame: one row per block (tv_ar) or observation (tv_variance), with the times of the
# time base.
d <- as.data.frame(tvar)
expect_identical(dim(d), c(20L, 9L))
expect_identical(names(d), c("time", "block", "first", "last", "ar1", "ar2", "parcor1",
                             "parcor2", "clipped"))
expect_equal(d$time, as.numeric(time(coef(tvar))))
expect_equal(as.matrix(d[c("ar1", "ar2")]), unclass(coef(tvar)), check.attributes = FALSE)
dv <- as.data.frame(tvv)
expect_identical(nrow(dv), 240L)
expect_equal(dv$time, as.numeric(time(monthly)))
expect_equal(dv$sd[c(1, 2, 239, 240)], as.numeric(tvv$pair_sd)[c(1, 1, 120, 120)])
expect_equal(dv$standardized, as.numeric(tvv$standardized))

# tidy and glance, registered for the generics package when it is installed.
if (requireNamespace("generics", quietly = TRUE)) {
  td <- generics::tidy(tvar)
  expect_identical(nrow(td), 40L)
  expect_identical(td$term[1:2], c("lag1", "lag2"))
  expect_equal(td$estimate, as.vector(t(unclass(coef(tvar)))))
  g <- generics::glance(tvar)
  expect_identical(nrow(g), 1L)
  expect_equal(c(g$logLik, g$AIC, g$nobs), c(tvar$loglik, AIC(tvar), nobs(tvar)))
  tv_td <- generics::tidy(tvv)
  expect_identical(nrow(tv_td), 120L)
  expect_true(all(tv_td$conf.low < tv_td$estimate & tv_td$estimate < tv_td$conf.high))
  expect_equal(generics::glance(tvv)$BIC, BIC(tvv))
}

# zoo and xts input keeps its index in every per-time result; forecasts continue it.
if (requireNamespace("zoo", quietly = TRUE)) {
  days <- as.Date("2020-01-01") + 0:239
  # xts adds its own attributes to a Date index.
  same_days <- function(a, b) inherits(a, "Date") && identical(as.numeric(a), as.numeric(b))
  for (kind in c("zoo", if (requireNamespace("xts", quietly = TRUE)) "xts")) {
    y <- if (kind == "zoo") zoo::zoo(as.numeric(monthly), days) else
      xts::xts(as.numeric(monthly), days)
    fit <- tv_ar(y, order = 2, span = 12)
    expect_inherits(coef(fit), kind, info = kind)
    expect_true(same_days(zoo::index(coef(fit)), days[seq(1, 240, by = 12)]), info = kind)
    expect_true(same_days(zoo::index(fitted(fit)), days), info = kind)
    expect_equal(as.numeric(coef(fit)), as.numeric(coef(tvar)), info = kind)
    expect_true(same_days(zoo::index(predict(fit, 3)$pred), days[240] + 1:3), info = kind)
    expect_identical(as.data.frame(fit)$time, days[seq(1, 240, by = 12)], info = kind)
    v <- tv_variance(y)
    expect_true(same_days(zoo::index(v$pair_sd), days[seq(1, 240, by = 2)]), info = kind)
    expect_true(same_days(zoo::index(v$sd), days), info = kind)
    expect_true(same_days(zoo::index(v$standardized), days), info = kind)
    expect_equal(as.numeric(v$sd), as.numeric(tvv$sd), info = kind)
    expect_true(same_days(zoo::index(predict(v, 2)$sd), days[240] + 1:2), info = kind)
    png_file <- tempfile(fileext = ".png")
    grDevices::png(png_file)
    expect_silent(plot(fit))
    expect_silent(plot(v))
    grDevices::dev.off()
    unlink(png_file)
  }
}

# Graphics arguments reach the panels: ylim, xlab, type and main are the user's where given
# (a list gives one value per panel), and nothing clashes with the package's defaults.
png_file <- tempfile(fileext = ".png")
grDevices::png(png_file)
plot(tvar, which = "parcor", ylim = c(-0.5, 0.5), xaxs = "i", yaxs = "i", type = "b",
     main = "mine", xlab = "year", legend = "topleft")
expect_equal(par("usr")[3:4], c(-0.5, 0.5))
plot(tvar, which = "spectrum", ylim = c(0, 0.25), yaxs = "i", col = gray.colors(20))
expect_equal(par("usr")[3:4], c(0, 0.25))
# The colour key leaves the image's coordinates in place for lines() added afterwards.
expect_equal(par("usr")[1:2], c(2001, 2021) - 1 / 24, tolerance = 1e-6)
plot(tvar, ylim = list(c(0, 0.5), c(-1, 1)), main = c("spectrum", "PARCOR"), legend = FALSE,
     key = FALSE, lwd = 1, xlim = c(2005, 2015))
plot(tvv, ylim = list(NULL, c(0, 3), c(-4, 4)), xlab = "year", lwd = 1, type = "l",
     main = c("a", "b", "c"), yaxs = "i")
expect_equal(par("usr")[3:4], c(-4, 4))
# The plot methods' own arguments are checked.
for (case in list(list(quote(plot(tvar, legend = "middle")), "`legend` must be one of"),
                  list(quote(plot(tvar, key = NA)), "`key` must be TRUE or FALSE"),
                  list(quote(plot(tvar, nf = 1)), "`nf` must be a single whole number"))) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}
# One block, and blocks without a usable observation, still draw.
expect_silent(plot(tv_ar(rnorm(60), order = 2, span = 50)))
expect_silent(plot(tv_ar(rnorm(200), order = 25, span = 10)))
grDevices::dev.off()
unlink(png_file)

# The README's R block runs as pasted and masks no function of the attached base packages.
# The README is found above the test directory (the source tree, or the unpacked tarball that
# R CMD check keeps next to the installed package); without it the test is skipped.
find_readme <- function() {
  dir <- normalizePath(getwd())
  repeat {
    for (f in file.path(dir, c(file.path("00_pkg_src", "Quavlen", "README.md"), "README.md"))) {
      if (file.exists(f) && any(grepl("<!-- r-usage:start -->", readLines(f), fixed = TRUE))) {
        return(f)
      }
    }
    parent <- dirname(dir)
    if (parent == dir) return(NULL)
    dir <- parent
  }
}
readme <- find_readme()
if (is.null(readme)) exit_file("README.md is not reachable from the test directory")
lines <- readLines(readme)
region <- lines[seq(grep("<!-- r-usage:start -->", lines, fixed = TRUE),
                    grep("<!-- r-usage:end -->", lines, fixed = TRUE))]
open <- grep("^```r$", region)
close <- grep("^```$", region)
expect_identical(length(open), 1L)
code <- region[(open + 1L):(close[close > open][1L] - 1L)]
env <- new.env(parent = globalenv())
grDevices::png(png_file)
expect_silent(capture.output(eval(parse(text = code), envir = env)))
grDevices::dev.off()
unlink(png_file)
masked <- unlist(lapply(c("base", "stats", "graphics", "grDevices", "utils"), function(p) {
  intersect(ls(env), getNamespaceExports(p))
}))
expect_identical(masked, character(0))
