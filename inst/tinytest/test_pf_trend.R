# The trend-model filter: initial laws centred where the data start, variances estimated by
# maximum likelihood, replicate runs with a Monte Carlo error, the seed that was used.
library(Quavlen)

y <- as.numeric(Nile)

# ---- the centre of the initial law ------------------------------------------------------------

# Centred at 0, a normal start of sd 100 is ten sd below the Nile: the first smoothed level is
# dragged far below the data. Centred at the first observation (the default) it is not.
at_zero <- pf_trend(Nile, 15000, 1500, init = "normal", initvar = 1e4, initmean = 0,
                    npart = 2000, seed = 1)
default <- pf_trend(Nile, 15000, 1500, init = "normal", initvar = 1e4, npart = 2000, seed = 1)
expect_true(at_zero$quantiles[1L, "median"] < 700)
expect_true(abs(default$quantiles[1L, "median"] - mean(y[1:10])) < 100)
expect_identical(default$initmean, y[1L])
expect_identical(default$quantiles, pf_trend(Nile, 15000, 1500, init = "normal", initvar = 1e4,
                                              initmean = y[1L], npart = 2000, seed = 1)$quantiles)

# The run on y is the run on y - m shifted back by m, for every start that has a centre; the
# range is reported on the scale of the data.
for (init in c("normal", "cauchy", "zero")) {
  m <- 900
  fit <- pf_trend(y, 15000, 1500, init = init, initvar = if (init != "zero") 400,
                  initmean = m, npart = 300, lag = 4, seed = 2)
  moved <- pf_trend(y - m, 15000, 1500, init = init, initvar = if (init != "zero") 400,
                    initmean = 0, npart = 300, lag = 4, range = fit$range - m, seed = 2)
  expect_identical(fit$loglik, moved$loglik, info = init)
  expect_equal(unclass(fit$quantiles), unclass(moved$quantiles) + m, tolerance = 1e-12,
               info = init)
  expect_true(fit$range[1L] < min(y) && fit$range[2L] > max(y), info = init)
}
# "zero" puts every particle at the centre: the first filtered quantiles sit near y(1).
zero <- pf_trend(y, 15000, 1500, init = "zero", npart = 500, lag = 0, seed = 3)
expect_true(abs(zero$quantiles[1L, "median"] - y[1L]) < 100)

# ---- variances estimated when they are not given ----------------------------------------------

# Normal system noise: the exact Kalman likelihood with a diffuse start, as StructTS.
fit <- pf_trend(Nile, npart = 500, seed = 1)
reference <- StructTS(Nile, type = "level")$coef
expect_equal(fit$obsvar, reference[["epsilon"]], tolerance = 0.2)
expect_equal(fit$sysvar, reference[["level"]], tolerance = 0.2)
expect_identical(fit$estimation$method, "kalman")
expect_identical(names(fit$estimation$estimates), c("obsvar", "sysvar"))
profile <- fit$estimation$profile
expect_true(all(c("obsvar", "sysvar", "loglik") %in% names(profile)))
expect_true(all(diff(profile$loglik) <= 0))   # best first
expect_true(any(grepl("Estimated: obsvar, sysvar, by maximising",
                      capture.output(print(fit)))))
expect_true(any(grepl("the best points:", capture.output(print(summary(fit))))))
# One variance given, the other estimated; NULL asks for an estimate as a missing one does.
one <- pf_trend(Nile, obsvar = reference[["epsilon"]], npart = 200, seed = 1)
expect_equal(one$sysvar, reference[["level"]], tolerance = 0.05)
expect_identical(names(one$estimation$estimates), "sysvar")
expect_identical(pf_trend(Nile, obsvar = NULL, sysvar = 1469, npart = 200, seed = 1)$sysvar, 1469)

# Cauchy system noise: the grid likelihood is maximised (test_grid_filter.R checks the
# estimates and the likelihood); the particles play no part, so another seed gives the same
# estimates.
set.seed(8)
level <- cumsum(rcauchy(200, scale = 1))
yc <- level + rnorm(200, sd = 2)
cauchy <- pf_trend(yc, noise = "cauchy", npart = 500, lag = 5, seed = 2)
expect_identical(cauchy$estimation$method, "grid")
expect_identical(coef(pf_trend(yc, noise = "cauchy", npart = 300, lag = 5, seed = 3)),
                 coef(cauchy))

# ---- replicates --------------------------------------------------------------------------------

single <- pf_trend(Nile, 15000, 1500, npart = 300, lag = 5, seed = 5)
set.seed(99)
before <- runif(1)
set.seed(99)
rep4 <- pf_trend(Nile, 15000, 1500, npart = 300, lag = 5, seed = 5, replicates = 4)
expect_identical(runif(1), before)                      # the session's stream is untouched
expect_identical(rep4$quantiles, single$quantiles)      # from the first run
expect_identical(rep4$loglik_runs[1L], single$loglik_particle)
expect_identical(rep4$seeds[1L], 5L)
expect_identical(length(unique(rep4$seeds)), 4L)
expect_equal(rep4$loglik_particle, mean(rep4$loglik_runs))
expect_identical(rep4$loglik, single$loglik)   # normal noise: the exact log-likelihood
expect_equal(rep4$loglik_se, sd(rep4$loglik_runs) / 2)
expect_true(rep4$loglik_se > 0)
expect_identical(pf_trend(Nile, 15000, 1500, npart = 300, lag = 5, seed = 5,
                          replicates = 4)$loglik_runs, rep4$loglik_runs)
expect_true(any(grepl("mean of 4 runs, Monte Carlo s.e.", capture.output(print(rep4)))))
expect_true(any(grepl("mean of 4 runs, Monte Carlo s.e.", capture.output(summary(rep4)))))
expect_true(grepl("exact; particle estimate", capture.output(logLik(rep4))))
# The replicates still measure the particle estimate's error, which logLik shows beside it.
expect_true(grepl("particle estimate .* \\(mean of 4 runs, Monte Carlo s.e.",
                  capture.output(logLik(rep4))))
expect_equal(AIC(rep4), -2 * rep4$loglik)
expect_true(is.na(single$loglik_se))

# ---- the seed used ---------------------------------------------------------------------------

set.seed(4)
drawn <- pf_trend(Nile, 15000, 1500, npart = 100, lag = 3)
expect_true(is.integer(drawn$seed) && drawn$seed >= 0L)
expect_identical(pf_trend(Nile, 15000, 1500, npart = 100, lag = 3, seed = drawn$seed)$quantiles,
                 drawn$quantiles)
