# The exact quantiles of pf_trend fits (the grid smoother), method = "exact", and the check of
# the particle bands against them.
library(Quavlen)

# Normal noise: $exact is the Kalman smoother at the run's lag (full smoothing at lag = n), and
# method = "exact" makes it the fit's quantiles, which fitted() and as.data.frame() follow.
fit <- pf_trend(Nile, 15000, 1500, lag = 100, npart = 1000, seed = 1, method = "exact")
mod <- list(T = matrix(1), Z = 1, h = 15000, V = matrix(1500), a = 0, P = matrix(0),
            Pn = matrix(0))
expect_identical(fit$method, "exact")
expect_identical(fit$quantiles, fit$exact)
expect_true(inherits(fit$exact, "ts"))
expect_equal(as.numeric(fitted(fit)), as.numeric(fit$exact[, "median"]))
expect_equal(as.data.frame(fit)$median, as.numeric(fit$exact[, "median"]))
# (the uniform start over the data's range against a diffuse Kalman start: equal after a few
# observations)
ks <- stats::KalmanSmooth(Nile, modifyList(mod, list(a = 900, P = matrix(1e8), Pn = matrix(1e8))))
expect_equal(as.numeric(fit$exact[20:100, "median"]), as.numeric(ks$smooth)[20:100],
             tolerance = 1e-3)
expect_true(any(grepl("exact ones of the grid filter", capture.output(print(fit)))))

# DAX: obsvar estimated at the boundary 0, where the particles collapse; the fit says so and
# its exact quantiles follow the Kalman smoother of StructTS all the same.
dax <- EuStockMarkets[, "DAX"]
exact <- suppressWarnings(pf_trend(dax, npart = 200, seed = 1, lag = length(dax),
                                   method = "exact"))
expect_true(any(grepl("boundary 0", capture.output(print(exact)))))
level <- tsSmooth(StructTS(dax, "level"))
expect_true(max(abs(as.numeric(fitted(exact))[-(1:5)] - as.numeric(level)[-(1:5)])) < 1)

# With method = "particle" a collapse, or particle bands that hold too little of the exact law,
# warn with the figure and the fixes; a Cauchy fit is not told to try Cauchy noise.
w <- character()
withCallingHandlers(pf_trend(Nile, 15000, 1500, npart = 300, seed = 1),
                    warning = function(x) {
                      w <<- c(w, conditionMessage(x))
                      invokeRestart("muffleWarning")
                    })
expect_true(any(grepl("particle 95% band holds less than 90% of the exact law at", w)))
expect_true(any(grepl("method = \"exact\"", w, fixed = TRUE)))
set.seed(2)
walk <- cumsum(rcauchy(200, scale = 0.5)) + rnorm(200, sd = 0.01)
w <- character()
cauchy <- withCallingHandlers(pf_trend(walk, 1e-4, 0.25, noise = "cauchy", npart = 200,
                                       seed = 1), warning = function(x) {
  w <<- c(w, conditionMessage(x))
  invokeRestart("muffleWarning")
})
expect_true(length(w) > 0L)
expect_false(any(grepl("Cauchy or mixture", w)))
expect_false(is.null(cauchy$exact))

# The exact quantiles of the exact_filter helper (for innovation residuals): the PIT of each
# observation, NA at missing ones, standard uniform under the model (checked on its mean).
gappy <- Nile
gappy[c(10, 50)] <- NA
f <- pf_trend(gappy, 15000, 1500, npart = 1000, seed = 1)
pit <- Quavlen:::exact_filter(f)$pit
expect_true(all(is.na(pit[c(10, 50)])))
expect_true(all(pit[-c(10, 50)] > 0 & pit[-c(10, 50)] < 1))
expect_true(abs(mean(pit, na.rm = TRUE) - 0.5) < 0.1)

# Errors name the argument.
expect_error(pf_trend(Nile, 15000, 1500, method = "grid"), "`method`")
# On one thread, so that the particles' storage (which grows with the team) stays below the
# limit that the lattice exceeds.
expect_error(withr_limit <- local({
  old <- options(quavlen.max_cells = 8000)
  old_threads <- quavlen_threads(1)
  on.exit({
    options(old)
    quavlen_threads(old_threads)
  })
  pf_trend(Nile, 15000, 1500, npart = 10, lag = 0, seed = 1, method = "exact")
}), "`method`")
