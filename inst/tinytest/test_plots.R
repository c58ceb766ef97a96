# Plots on a calendar index: the ticks of the date axis, for every panel of every class.
library(Quavlen)

if (!requireNamespace("zoo", quietly = TRUE)) exit_file("zoo is not installed")

# The fits of all four classes on a random walk y and noise e of the same index, cheap enough for
# 1000 observations (whose coarse quantile bins may be warned about: not the matter here).
fit_all <- function(y, e) {
  suppressWarnings(list(
    pf_trend = pf_trend(y, obsvar = 1, sysvar = 0.1, npart = 200, lag = 5, seed = 1),
    pf_nonlinear = pf_nonlinear(abs(y), npart = 200, lag = 5, seed = 1),
    tv_ar = tv_ar(y, order = 1, span = 10),
    tv_variance = tv_variance(e)))
}

# The tick positions (as numbers) that each calendar axis of a plot draws, one entry per axis.
drawn_ticks <- function(fit) {
  ticks <- list()
  record <- function(at) ticks[[length(ticks) + 1L]] <<- at
  suppressMessages(trace("calendar_axis", exit = bquote(.(record)(returnValue())),
                         where = asNamespace("Quavlen"), print = FALSE))
  on.exit(suppressMessages(untrace("calendar_axis", where = asNamespace("Quavlen"))))
  plot(fit)
  ticks
}

# A daily series of n days starting 1 January 2020 stood for a single tick past the data at 200
# and 300 days (axis.Date labels months from the ends of the axis only). Every axis must carry the
# ticks of pretty() over the index that lie inside the data, at least two of them, and for the
# classes whose panels span the whole series exactly those.
days_of <- function(n) as.Date("2020-01-01") + seq_len(n) - 1L
kinds <- list(
  zoo_Date = function(v, d) zoo::zoo(v, d),
  xts_Date = function(v, d) xts::xts(v, d),
  xts_POSIXct = function(v, d) xts::xts(v, as.POSIXct(format(d), tz = "UTC"))
)
if (!requireNamespace("xts", quietly = TRUE)) kinds <- kinds["zoo_Date"]
png_file <- tempfile(fileext = ".png")
grDevices::png(png_file, width = 700, height = 700)
set.seed(3)
for (n in c(60, 200, 300, 1000)) {
  v <- cumsum(rnorm(n)) + 5
  e <- rnorm(n)
  for (kind in names(kinds)) {
    fits <- fit_all(kinds[[kind]](v, days_of(n)), kinds[[kind]](e, days_of(n)))
    for (cls in names(fits)) {
      info <- sprintf("%s, %d days, %s", kind, n, cls)
      index <- zoo::index(fits[[cls]]$y)
      data <- range(as.numeric(index))
      p <- as.numeric(pretty(index))
      expected <- p[p >= data[1L] & p <= data[2L]]
      ticks <- drawn_ticks(fits[[cls]])
      panels <- c(pf_trend = 1L, pf_nonlinear = 2L, tv_ar = 2L, tv_variance = 3L)[[cls]]
      expect_identical(length(ticks), panels, info = info)
      for (at in ticks) {
        expect_true(length(at) >= 2L && all(at %in% expected), info = info)
        if (cls != "tv_ar") expect_identical(at, expected, info = info)
      }
    }
  }
}
# Months for 200 and 300 days, as pretty() labels them.
ticks <- Quavlen:::calendar_ticks(list(kind = "zoo", index = days_of(300)), c(-1e9, 1e9))
expect_identical(ticks$labels, c("Jan", "Apr", "Jul", "Oct"))
# A single day, and a view holding no data, are no error.
expect_identical(Quavlen:::calendar_ticks(list(kind = "zoo", index = days_of(1)), c(-1e9, 1e9))$at,
                 as.numeric(as.Date("2020-01-01")))
expect_identical(Quavlen:::calendar_ticks(list(kind = "zoo", index = days_of(9)), c(0, 1))$at,
                 numeric(0))
grDevices::dev.off()
unlink(png_file)
