# Observation laws of pf_trend: outliers against level shifts, estimation through the exact
# grid likelihood, AIC across the pairs of laws, and the methods that follow the law.
library(Quavlen)
internal <- asNamespace("Quavlen")


# One outlier in white noise: a heavy-tailed observation law keeps the level near 0 at it (the
# Cauchy system-noise fit follows it up to 8.45), and AIC prefers it.
set.seed(1)
y <- rnorm(100)
y[50] <- 8
shift <- suppressWarnings(pf_trend(y, noise = "cauchy", npart = 2000, seed = 1))
expect_true(fitted(shift)[50] > 2)
# t system noise finds the Cauchy-like fit (its degrees of freedom below 1), not the normal one.
shift_t <- suppressWarnings(pf_trend(y, noise = "t", npart = 2000, seed = 1))
expect_true(coef(shift_t)[["sysdf"]] < 1)
expect_true(AIC(shift_t) < AIC(shift) + 2)
for (law in c("t", "mixture")) {
  fit <- suppressWarnings(pf_trend(y, obsnoise = law, npart = 2000, seed = 1))
  expect_true(all(abs(fitted(fit)[49:51]) < 0.5), info = law)
  expect_true(AIC(fit) < AIC(shift) - 10, info = law)
  # The reported likelihood is the grid filter's at the estimates, which are its maximum.
  exact <- do.call(internal$grid_trend_loglik, c(list(y), as.list(coef(fit)),
                                                   obsnoise = law))
  expect_equal(as.numeric(logLik(fit)), exact, tolerance = 1e-9, info = law)
  expect_equal(attr(logLik(fit), "df"), if (law == "t") 3 else 4, info = law)
}

# Given parameters are kept and not counted; a t law of 1 degree of freedom is the Cauchy law.
cauchy <- suppressWarnings(pf_trend(y, 0.5, 0.01, obsnoise = "cauchy", npart = 1000, seed = 2))
t1 <- suppressWarnings(pf_trend(y, 0.5, 0.01, obsnoise = "t", obsdf = 1, npart = 1000,
                                seed = 2))
expect_equal(as.numeric(logLik(t1)), as.numeric(logLik(cauchy)), tolerance = 1e-6)
expect_equal(attr(logLik(t1), "df"), 0)
expect_equal(coef(t1)[["obsdf"]], 1)
# So is t system noise of 1 degree of freedom (its grid kernel is sampled, the Cauchy law's
# exact; its particle draws are checked against the law in the native tests).
cauchy_noise <- suppressWarnings(pf_trend(y, 0.5, 0.01, noise = "cauchy", npart = 1000,
                                          seed = 2))
t1_noise <- suppressWarnings(pf_trend(y, 0.5, 0.01, noise = "t", sysdf = 1, npart = 1000,
                                      seed = 2))
expect_equal(as.numeric(logLik(t1_noise)), as.numeric(logLik(cauchy_noise)), tolerance = 1e-4,
             scale = 1)
expect_equal(coef(t1_noise)[["sysdf"]], 1)

# Normal observations keep pfiltomp's bits: the same fit with obsnoise given or not.
a <- pf_trend(Nile, 15000, 1500, npart = 500, seed = 3)
b <- pf_trend(Nile, 15000, 1500, obsnoise = "normal", npart = 500, seed = 3)
expect_identical(a$quantiles, b$quantiles)
expect_identical(a$loglik_particle, b$loglik_particle)

# The argument checks name the argument.
for (case in list(list(quote(pf_trend(y, obsnoise = "laplace")), "obsnoise"),
                  list(quote(pf_trend(y, obsnoise = "t", obsdf = -1)), "obsdf"),
                  list(quote(pf_trend(y, obsnoise = "mixture", obsmixprob = 2)), "obsmixprob"),
                  list(quote(pf_trend(y, obsnoise = "mixture", obsmixvar = 0)), "obsmixvar"),
                  list(quote(pf_trend(y, noise = "t", sysdf = 0)), "sysdf"))) {
  expect_error(eval(case[[1L]]), case[[2L]], info = case[[2L]])
}
expect_warning(pf_trend(y, 1, 0.01, obsdf = 3, npart = 200, seed = 1), "obsdf")
expect_warning(pf_trend(y, 1, 0.01, sysdf = 3, npart = 200, seed = 1),
               "used only with noise = \"t\"")

# Methods follow the observation law: predict's observation interval is the t law's (wider
# than a normal one of the same scale), simulate draws its outliers.
fit <- pf_trend(y, 0.8, 1e-4, obsnoise = "t", obsdf = 2.5, npart = 2000, seed = 4)
p <- predict(fit, n.ahead = 1, npaths = 20000, level = 99, seed = 5)
t_half <- 0.5 * (p$upper[1L] - p$lower[1L])
expect_true(t_half > 1.5 * qnorm(0.995) * sqrt(0.8))
expect_equal(t_half, sqrt(0.8) * qt(0.995, 2.5), tolerance = 0.08)
sims <- simulate(fit, nsim = 20, seed = 6)
expect_true(max(abs(sims - mean(sims))) > 8 * sqrt(0.8))
ex <- pf_trend(y, 0.8, 1e-4, obsnoise = "t", obsdf = 2.5, npart = 500, seed = 4,
               method = "exact")
expect_equal(as.numeric(ex$quantiles), as.numeric(fit$exact), tolerance = 1e-12)

# Two level jumps and three outliers of +-8: the fit with heavy-tailed observation noise and
# heavy-tailed system noise beats the normal fit's RMSE against the true level and has the
# lowest AIC among the pairs.
set.seed(7)
level <- rep(c(0, 4, 1), each = 100)
jumps <- level + rnorm(300)
jumps[c(60, 150, 250)] <- jumps[c(60, 150, 250)] + c(8, -8, 8)
# (The mixture in both places, whose six parameters take two minutes to estimate, has an AIC
# within 0.2 of the best here and is left out, and so is t system noise with a heavy-tailed
# observation law, whose lattice its narrow estimated scale makes several minutes' work.)
pairs <- expand.grid(noise = c("normal", "cauchy", "mixture", "t"),
                     obsnoise = c("normal", "cauchy", "t", "mixture"), stringsAsFactors = FALSE)
pairs <- pairs[!(pairs$noise == "mixture" & pairs$obsnoise == "mixture") &
                 !(pairs$noise == "t" & pairs$obsnoise != "normal"), ]
fits <- lapply(seq_len(nrow(pairs)), function(i) {
  suppressWarnings(pf_trend(jumps, noise = pairs$noise[i], obsnoise = pairs$obsnoise[i],
                            npart = 2000, seed = 1))
})
aic <- vapply(fits, AIC, numeric(1))
rmse <- vapply(fits, function(f) sqrt(mean((fitted(f) - level)^2)), numeric(1))
best <- which.min(aic)
expect_true(pairs$obsnoise[best] != "normal", info = paste(pairs[best, ], collapse = " "))
expect_true(rmse[best] < rmse[1L], info = paste(rmse[best], rmse[1L]))
