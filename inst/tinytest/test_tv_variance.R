# tv_variance: refused and suspicious input, centring, the search past the grid's end, nobs and
# forecasts.
library(Quavlen)

# What print shows, as one line with single spaces (the remarks are wrapped to the console).
shown <- function(x) gsub("\\s+", " ", paste(capture.output(print(x)), collapse = " "))

# Pair mean squares that are all zero give no variance to estimate; bad arguments are named.
for (case in list(list(quote(tv_variance(rep(0, 60))), "(all are zero)"),
                  list(quote(tv_variance(rep(3, 60), demean = TRUE)),
                       "(all are zero after the mean is removed)"),
                  list(quote(tv_variance(rnorm(60), demean = 1)), "`demean` must be TRUE or FALSE"),
                  list(quote(tv_variance(rnorm(60), decades = 1.5)),
                       "`decades` must be a single whole number"),
                  list(quote(tv_variance(rnorm(60), zeros = "drop")), "`zeros` must be one of"))) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}
# A constant series warns about what is degenerate, not about a zero sd.
expect_warning(tv_variance(rep(5, 100)), pattern = "`y` is constant (every value is 5)",
               fixed = TRUE)

# Units: the series is scaled before the call, so tau2, the likelihood and the standardised
# series do not depend on the units of y and the sd scales with them, down to values whose
# squares underflow and up to values whose squares pass the routine's missing_limit.
set.seed(4)
r <- rnorm(400, sd = exp(sin(seq_len(400) / 60)))
unit <- tv_variance(r)
for (s in c(1e-170, 1e-6, 1e20, 1e150)) {
  scaled <- tv_variance(r * s)
  info <- paste("scale", s)
  expect_identical(scaled$tau2, unit$tau2, info = info)
  expect_equal(scaled$loglik, unit$loglik, tolerance = 1e-9, info = info)
  expect_equal(as.numeric(scaled$sd) / s, as.numeric(unit$sd), tolerance = 1e-9, info = info)
  expect_equal(as.numeric(scaled$standardized), as.numeric(unit$standardized),
               tolerance = 1e-9, info = info)
  expect_equal(unclass(scaled$bands) - 2 * log(s), unclass(unit$bands), tolerance = 1e-9,
               info = info)
}

# Pairs of zeros (a holiday's returns) carry no information about the log variance: they are
# skipped as missing and counted, except in the initial window, whose mean sets the start;
# zeros = "floor" keeps the routine's floor at half the smallest positive mean square.
holidays <- replace(r, c(3, 4, 101, 102, 251, 252), 0)
skipped <- tv_variance(holidays)
floored <- tv_variance(holidays, zeros = "floor")
expect_identical(c(skipped$zero_pairs, skipped$zero_pairs_floored), c(3L, 1L))
expect_identical(nobs(skipped), 198L)
expect_identical(nobs(floored), 200L)
expect_true(is.na(skipped$log_ms[51L]) && !is.na(floored$log_ms[51L]))
expect_identical(floored$log_ms[51L], min(skipped$log_ms, na.rm = TRUE))
# Skipping the zeros is the fit of the series with those values missing, whose sd near them is
# unharmed; the floor pulls it down.
missing_fit <- tv_variance(replace(holidays, c(101, 102, 251, 252), NA))
expect_equal(as.numeric(skipped$sd)[-c(3, 4)], as.numeric(missing_fit$sd)[-c(3, 4)],
             tolerance = 1e-6)
expect_true(floored$sd[101] < skipped$sd[101])
expect_identical(skipped$standardized[101], 0)
expect_true(grepl("2 pair(s) of zeros skipped as missing", shown(skipped), fixed = TRUE))
expect_true(grepl("3 pair(s) of zeros set to half the smallest positive mean square (zeros =",
                  shown(summary(floored)), fixed = TRUE))
# The FTSE's holidays: 8 pairs of zero returns, which the floor let drive tau2 up fourfold.
ftse <- 100 * diff(log(EuStockMarkets[, "FTSE"]))
expect_identical(tv_variance(ftse)$zero_pairs, 8L)
expect_identical(tv_variance(ftse, zeros = "floor")$tau2 / tv_variance(ftse)$tau2, 4)

# A series far from mean zero warns; demean = TRUE fits the centred series and says so.
expect_warning(tv_variance(Nile), pattern = "use demean = TRUE")
centred <- tv_variance(Nile, demean = TRUE)
expect_equal(centred$mean, mean(Nile))
expect_equal(unclass(centred$sd), unclass(tv_variance(Nile - mean(Nile))$sd))
expect_true(abs(median(centred$sd) - sd(Nile)) < 0.3 * sd(Nile))
expect_true(any(grepl("Mean 919.4 removed", capture.output(print(centred)), fixed = TRUE)))
# Returns, a small mean against a large spread, do not warn.
expect_silent(tv_variance(diff(log(EuStockMarkets[, "DAX"]))))

# A long series with trend order 2 wants a tau2 far below the built-in grid: the search goes
# down decade by decade, every grid's best improving on the last.
set.seed(8)
n <- 20000
slow <- rnorm(n, sd = exp(sin(seq_len(n) / 3000)))
fit <- tv_variance(slow, trend = 2)
expect_true(fit$tau2 < 2^-24)
expect_identical(fit$search$grid[1:2], c("built-in", "decade -1"))
expect_true(all(diff(fit$search$loglik) > 0))
expect_identical(fit$loglik, max(fit$search$loglik))
expect_true(any(grepl("Grids searched", capture.output(print(summary(fit))), fixed = TRUE)))
# With decades = 0 the built-in grid's binding end is reported all the same.
at_end <- tv_variance(slow, trend = 2, decades = 0)
expect_identical(at_end$tau2, 2^-24)
expect_true(at_end$bound_reached)
expect_true(grepl("search beyond it is off (decades = 0)", shown(at_end), fixed = TRUE))
# ... and it estimates the log sd better than the grid's end did.
err <- function(f) sqrt(mean((log(f$pair_sd) - sin((2 * seq_len(n / 2) - 1) / 3000))^2))
expect_true(err(fit) < err(at_end))

# nobs counts the pairs in the likelihood (a pair with a missing value is not).
with_na <- replace(rnorm(200), c(101, 150), NA)
expect_identical(nobs(tv_variance(with_na)), 98L)

# Forecasts: the level of the last pair carried forward, with a standard error that grows by
# tau2 per pair for a random walk; observations n + 1 and n + 2 share a pair for even n. The
# results continue the input's time base.
r <- diff(log(EuStockMarkets[, "DAX"]))[1:1000]
r <- ts(r, start = c(1991, 130), frequency = 260)
v <- tv_variance(r)
fc <- predict(v, n.ahead = 5)
expect_identical(names(fc), c("pred", "se", "lower", "upper", "level", "variance", "sd",
                              "log_var_se", "sd_lower", "sd_upper"))
for (part in setdiff(names(fc), "level")) {
  expect_equal(tsp(fc[[part]]), c(tsp(r)[2L] + 1 / 260, tsp(r)[2L] + 5 / 260, 260), info = part)
}
last <- unclass(v$bands)[500L, ]
expect_equal(as.numeric(fc$variance), rep(exp(last[["trend"]] + 0.57721), 5))
expect_equal(as.numeric(fc$sd)^2, as.numeric(fc$variance))
expect_true(all(fc$sd_lower < fc$sd & fc$sd < fc$sd_upper))
expect_equal(as.numeric(fc$pred), rep(0, 5))   # as in every model, pred is the mean of y
# With tau2 fixed (a grid of one candidate): se is the root of E[sd^2] under the log-normal law
# of the variance, whose log has the last pair's se grown by sigma2 tau2 a pair.
fixed <- tv_variance(r, grid = c(v$tau2, 0))
ff <- predict(fixed, n.ahead = 5)
flast <- unclass(fixed$bands)[500L, ]
expect_equal(as.numeric(ff$variance), rep(exp(flast[["trend"]] + 0.57721), 5))
expect_equal(as.numeric(ff$se), sqrt(as.numeric(ff$variance) * exp(as.numeric(ff$log_var_se)^2 / 2)))
steps <- c(1, 1, 2, 2, 3)
expect_equal(as.numeric(ff$log_var_se)^2, (flast[["upper"]] - flast[["trend"]])^2 +
               fixed$sigma2 * fixed$tau2 * steps)

# The uncertainty of tau2 is carried into the band and the forecasts: the fits at every
# candidate, weighted by likelihood times the candidate's share of the sqrt(tau2) axis. The
# band stays centred on the selected tau2's trend; its half-width is the root mean square
# distance from it of the mixture, rebuilt here from fits with each candidate alone.
cand <- v$tau2_candidates
expect_equal(sum(cand$weight), 1)
root <- sqrt(cand$tau2)
edges <- c(root[1L], (root[-1L] + root[-length(root)]) / 2, root[length(root)])
expect_equal(cand$weight, exp(cand$loglik - max(cand$loglik)) * diff(edges) /
               sum(exp(cand$loglik - max(cand$loglik)) * diff(edges)))
alone <- lapply(cand$tau2, function(t) unclass(tv_variance(r, grid = c(t, 0))$bands))
centre <- unclass(fixed$bands)[, "trend"]
second <- Reduce(`+`, Map(function(b, w) {
  w * ((b[, "upper"] - b[, "trend"])^2 + (b[, "trend"] - centre)^2)
}, alone, cand$weight))
expect_equal(unclass(v$bands)[, "trend"], centre)
expect_equal(unclass(v$bands)[, "upper"] - centre, sqrt(second))
expect_true(all(unclass(v$bands)[, "upper"] >= unclass(fixed$bands)[, "upper"]))
expect_true(all(as.numeric(fc$log_var_se) > as.numeric(ff$log_var_se)))
# Coverage of the true log variance by the 95 per cent band, under the model's own random walk
# (at n = 500 it covered 84 to 88 per cent with tau2 taken as known).
hits <- vapply(1:100, function(rep) {
  set.seed(5000 + rep)
  log_var <- cumsum(rnorm(250, sd = 0.1))
  fit <- tv_variance(rnorm(500, sd = rep(exp(log_var / 2), each = 2)))
  b <- unclass(fit$bands) + 0.57721
  mean(abs(log_var - b[, "trend"]) <= qnorm(0.975) * (b[, "upper"] - b[, "trend"]))
}, numeric(1))
expect_true(abs(mean(hits) - 0.95) < 0.02)
# Trend order 2: the level's error grows with the squared weights 1, 2, 3, ... of the noise.
v2 <- tv_variance(r, trend = 2, grid = c(1e-4, 0))
fc2 <- predict(v2, n.ahead = 4)
last2 <- unclass(v2$bands)[500L, ]
expect_equal(as.numeric(fc2$log_var_se)^2, (last2[["upper"]] - last2[["trend"]])^2 +
               v2$sigma2 * 1e-4 * c(1, 1, 5, 5))
# Odd length: the unpaired last value and observation n + 1 form the next pair.
odd <- predict(tv_variance(as.numeric(r)[1:999]), n.ahead = 3)
expect_equal(tsp(odd$se), c(1000, 1002, 1))
expect_identical(odd$se[1L] < odd$se[2L] && odd$se[2L] == odd$se[3L], TRUE)

# The interval for y: the level of a scale mixture of normals whose log variance is normal with
# the forecast's standard error. It is wider than +-qnorm * sd, by more the larger that error,
# and its coverage of that mixture (integrated here by Monte Carlo) is the level asked for.
# Levels are per cent or fractions, several at once, as in the other models.
set.seed(9)
fc <- predict(v, n.ahead = 40, level = c(0.8, 0.95))
expect_identical(fc$level, c(80, 95))
expect_identical(colnames(fc$lower), c("80%", "95%"))
for (j in 1:2) {
  lv <- fc$level[j] / 100
  half <- as.numeric(fc$upper[, j])
  expect_equal(-as.numeric(fc$lower[, j]), half)
  expect_true(all(half > qnorm((1 + lv) / 2) * fc$sd), info = lv)
  expect_true(all(diff(half) >= 0) && half[40] > half[1], info = lv)
  draws <- exp((log(as.numeric(fc$variance)[40]) + rnorm(2e5, sd = fc$log_var_se[40])) / 2) *
    rnorm(2e5)
  expect_equal(mean(abs(draws) <= half[40]), lv, tolerance = 0.005, info = lv)
}
expect_equal(as.numeric(predict(v, h = 2, level = 80)$upper), as.numeric(fc$upper[1:2, 1L]))
# It is centred on the mean that demean = TRUE removed; `h` is the number of steps, as in the
# forecast package; unknown arguments and bad levels are named.
shifted <- predict(tv_variance(r + 0.5, demean = TRUE), h = 3)
expect_equal(nrow(shifted$lower), 3L)
expect_equal(as.numeric(shifted$lower + shifted$upper) / 2, rep(mean(r + 0.5), 6))
expect_equal(as.numeric(shifted$pred), rep(mean(r + 0.5), 3))
for (case in list(list(quote(predict(v, level = 0)), "`level` must be interval levels in per cent"),
                  list(quote(predict(v, level = 100)), "`level` must be interval levels in per cent"),
                  list(quote(predict(v, h = 0)), "`h` must be a single whole number"),
                  list(quote(predict(v, foo = 1)), "unused argument: `foo`"),
                  list(quote(fitted(v, type = "x")), "`type` must be one of"),
                  list(quote(summary(v, 2, 3)), "unused argument: an unnamed argument (1)"),
                  list(quote(coef(v, bar = 2)), "unused argument: `bar`"))) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}
