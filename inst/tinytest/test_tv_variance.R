# tv_variance: refused and suspicious input, centring, the search past the grid's end, nobs and
# forecasts.
library(Quavlen)

# Pair mean squares that are all zero, or whose squares underflow, give no variance to estimate.
tiny <- rnorm(60) * 1e-170
for (case in list(list(quote(tv_variance(rep(0, 60))), "(all are zero)"),
                  list(quote(tv_variance(tiny)), "underflow to zero; rescale `y`"),
                  list(quote(tv_variance(rep(3, 60), demean = TRUE)), "(all are zero)"),
                  list(quote(tv_variance(rnorm(60), demean = 1)), "`demean` must be TRUE or FALSE"),
                  list(quote(tv_variance(rnorm(60), decades = 1.5)),
                       "`decades` must be a single whole number"))) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}
# Some zero pairs among others are the routine's floor, not an error.
expect_silent(tv_variance(c(rep(0, 10), rnorm(50))))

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
expect_identical(tv_variance(slow, trend = 2, decades = 0)$tau2, 2^-24)
# ... and it estimates the log sd better than the grid's end did.
err <- function(f) sqrt(mean((log(f$sd) - sin((2 * seq_len(n / 2) - 1) / 3000))^2))
expect_true(err(fit) < err(tv_variance(slow, trend = 2, decades = 0)))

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
expect_identical(names(fc), c("pred", "se", "sd", "lower", "upper"))
for (part in names(fc)) {
  expect_equal(tsp(fc[[part]]), c(tsp(r)[2L] + 1 / 260, tsp(r)[2L] + 5 / 260, 260), info = part)
}
last <- unclass(v$bands)[500L, ]
expect_equal(as.numeric(fc$pred), rep(exp(last[["trend"]] + 0.57721), 5))
expect_equal(as.numeric(fc$sd)^2, as.numeric(fc$pred))
steps <- c(1, 1, 2, 2, 3)
expect_equal(as.numeric(fc$se)^2, (last[["upper"]] - last[["trend"]])^2 +
               v$sigma2 * v$tau2 * steps)
expect_true(all(fc$lower < fc$sd & fc$sd < fc$upper))
# Trend order 2: the level's error grows with the squared weights 1, 2, 3, ... of the noise.
v2 <- tv_variance(r, trend = 2, grid = c(1e-4, 0))
fc2 <- predict(v2, n.ahead = 4)
last2 <- unclass(v2$bands)[500L, ]
expect_equal(as.numeric(fc2$se)^2, (last2[["upper"]] - last2[["trend"]])^2 +
               v2$sigma2 * 1e-4 * c(1, 1, 5, 5))
# Odd length: the unpaired last value and observation n + 1 form the next pair.
odd <- predict(tv_variance(as.numeric(r)[1:999]), n.ahead = 3)
expect_equal(tsp(odd$se), c(1000, 1002, 1))
expect_identical(odd$se[1L] < odd$se[2L] && odd$se[2L] == odd$se[3L], TRUE)
