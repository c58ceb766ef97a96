# What a particle filter run cannot show is said out loud: underflowed weights (with the step),
# bins too coarse for the bands, quantiles cut off by the range, arguments that are not used.
library(Quavlen)

source("helper_warnings.R")

# A jump of a million observation sd at step 11 leaves no particle near the observation: every
# weight underflows there and not before, whatever the lag and the start.
jump <- c(rnorm(10), 1e6, rnorm(9))
for (case in list(list(lag = 0, init = "normal"), list(lag = 5, init = "normal"),
                  list(lag = 20, init = "zero"), list(lag = 3, init = "uniform"))) {
  w <- warnings_of(fit <- pf_trend(jump, 1, 1, npart = 200, lag = case$lag, init = case$init,
                                   initvar = if (case$init == "normal") 1, seed = 4))
  info <- paste(unlist(case), collapse = " ")
  expect_identical(fit$loglik_particle, -Inf, info = info)
  expect_identical(fit$collapsed_at, 11L, info = info)
  expect_equal(length(w), 1L, info = info)
  expect_true(grepl(paste(if (case$init == "uniform") "near" else "at", "step 11 (time 11)"),
                    w[1L], fixed = TRUE), info = info)
  expect_true(grepl("larger `obsvar`, Cauchy or mixture system noise", w[1L]), info = info)
}
# On a ts the time is that of the step; the nonlinear filter has its own advice.
w <- warnings_of(pf_trend(ts(jump, start = 2000, frequency = 4), 1, 1, npart = 50, lag = 2,
                          init = "zero", seed = 1))
expect_true(grepl("at step 11 (time 2002.5)", w, fixed = TRUE))
w <- warnings_of(pf_nonlinear(c(1, 2, 1e6, 3), npart = 50, lag = 1, seed = 1))
expect_true(any(grepl("at step 3 \\(time 3\\).*larger `obsvar` or `sysvar`", w)))


# A level known to about 0.1 over a path of 1000: one bin of any range that holds the path is
# wider than the band. No range can help, so print and summary say it instead of a warning.
set.seed(3)
ramp <- seq(0, 1000, length.out = 60) + rnorm(60, sd = 0.1)
expect_silent(fit <- without_band_check(pf_trend(ramp, 0.01, 300, npart = 500, lag = 2,
                                                 seed = 1)))
expect_true(fit$unresolved > 6L)
expect_true(any(grepl("narrower than a bin", capture.output(print(fit)))))
expect_true(any(grepl("narrower than a bin", capture.output(print(summary(fit))))))
# Over a range chosen too wide the warning (two lines) gives a range, which then fits.
w <- warnings_of(pf_trend(Nile, 15000, 1400, npart = 500, range = c(-1e5, 1e5), seed = 1))
expect_true(grepl("wider than the 0.1587-0.8413 band;\n  give range = c\\(", w))
expect_identical(length(strsplit(w, "\n")[[1L]]), 2L)
suggested <- eval(parse(text = regmatches(w, regexpr("c\\([^)]*\\)", w))))
expect_silent(without_band_check(pf_trend(Nile, 15000, 1400, npart = 500, range = suggested,
                                          seed = 1)))

# A range that cuts the level off piles the quantiles on its ends.
w <- warnings_of(pf_trend(Nile, 15000, 1400, npart = 500, range = c(850, 1000), seed = 1))
expect_true(any(grepl("reach the lower and upper end of `range` = c(850, 1000)", w,
                      fixed = TRUE)))
w <- warnings_of(pf_nonlinear(abs(rnorm(30, 3)), npart = 500, range = c(-1, 1), seed = 1))
expect_true(any(grepl("quantiles reach the lower and upper end", w)))

# Arguments that the noise or the start do not use.
ignored <- list(
  list(quote(pf_trend(Nile, 15000, 1400, npart = 50, mixprob = 0.5, seed = 1)),
       "`mixprob` is ignored: used only with noise = \"mixture\""),
  list(quote(pf_trend(Nile, 15000, 1400, noise = "cauchy", npart = 50, mixprob = 0.5,
                      mixvar = 2, seed = 1)),
       "`mixprob` and `mixvar` are ignored"),
  list(quote(pf_trend(Nile, 15000, 1400, npart = 50, initvar = 10, seed = 1)),
       "`initvar` is ignored: init = \"uniform\" has no spread"),
  list(quote(pf_trend(Nile, 15000, 1400, init = "zero", npart = 50, initvar = 10, seed = 1)),
       "`initvar` is ignored: init = \"zero\" has no spread"),
  list(quote(pf_trend(Nile, 15000, 1400, npart = 50, initmean = 1000, seed = 1)),
       "`initmean` is ignored: init = \"uniform\" has no centre")
)
for (case in ignored) {
  expect_warning(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
                 info = paste(deparse(case[[1L]]), collapse = " "))
}

# A good fit is silent, its bands too at the default number of particles.
expect_silent(pf_trend(Nile, 15000, 1500, seed = 1))
expect_silent(pf_trend(Nile, 15000, 4, noise = "cauchy", lag = 5, seed = 11))
expect_silent(pf_trend(Nile, 15000, 1500, init = "normal", initvar = 1e4, seed = 1))

# One particle and a jump of 40 observation sd underflow in most runs: with a seed whose own run
# survives, the replicates that do not make the mean -Inf, and that is said.
two <- c(0, 40)
first_ok <- Find(function(s) {
  is.finite(suppressWarnings(pf_trend(two, 1, 1, init = "zero", npart = 1, lag = 0,
                                      seed = s))$loglik_particle)
}, 1:200)
w <- warnings_of(fit <- pf_trend(two, 1, 1, init = "zero", npart = 1, lag = 0, seed = first_ok,
                                 replicates = 10))
expect_identical(fit$loglik_particle, -Inf)
expect_true(any(grepl("replicate runs every particle weight of a step underflowed", w)))
