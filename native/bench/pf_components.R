# The component model side by side with StructTS, in one run:
#  1. agreement with StructTS on its four series (estimates, log-likelihood, smoothed level);
#  2. the time of a normal fit (estimation by the exact Kalman likelihood and the exact filter and
#     smoother) against StructTS's, fastest of five runs each;
#  3. the Rao-Blackwellised filter in 13 dimensions (log(AirPassengers), trend 2, period 12,
#     Cauchy level, t observations): time on 1 and 4 threads (the same bits) and the spread of
#     the particle log-likelihood over 8 seeds at 500, 2000 and 8000 particles;
#  4. the grid estimate of a Cauchy level's squared scale on 10 local-level series simulated with
#     it (0.0025, normal observations of variance 0.25, 300 points, 500 particles): the estimate
#     against the truth, its Monte Carlo range, the normal estimate, the time of a fit;
#  5. fixed-lag smoothing of a level shift in a seasonal series (Cauchy level): the RMSE against
#     the true level at lags 0, 1, 4, 12 and the whole series.
#
#   Rscript native/bench/pf_components.R     (with R_LIBS pointing at the installed package)

library(Quavlen)
fastest <- function(f, times = 5) min(replicate(times, system.time(f())[["elapsed"]]))

cases <- list(`log10(UKgas)` = log10(UKgas), `log(AirPassengers)` = log(AirPassengers),
              co2 = co2, `log(UKDriverDeaths)` = log(UKDriverDeaths))
rows <- list()
for (name in names(cases)) for (type in c("trend", "BSM")) {
  y <- cases[[name]]
  st <- StructTS(y, type = type)
  fit <- pf_components(y, trend = 2, period = if (type == "BSM") frequency(y) else 1)
  rows[[length(rows) + 1L]] <- data.frame(
    series = name, type = type,
    coef_rel = max(abs(coef(fit) - st$coef)) / max(st$coef),
    loglik_diff = as.numeric(logLik(fit)) - st$loglik,
    level_diff = max(abs(fitted(fit, "level") - tsSmooth(st)[, 1])),
    time_ratio = fastest(function() pf_components(y, trend = 2,
                                                  period = if (type == "BSM") frequency(y) else 1)) /
      fastest(function() StructTS(y, type = type)))
}
cat("Normal laws against StructTS (time_ratio: pf_components / StructTS, fastest of 5)\n")
print(do.call(rbind, rows), digits = 3)

y <- log(AirPassengers)
heavy <- function(npart, seed = 1) {
  pf_components(y, trend = 2, noise = c(level = "cauchy"), obsnoise = "t",
                sysvar = c(level = 1e-4, slope = 1e-6, seasonal = 1e-4), obsvar = 1e-3,
                npart = npart, seed = seed)
}
threads <- quavlen_threads()
timing <- sapply(c(1, 4), function(n) {
  quavlen_threads(n)
  fastest(function() heavy(4000), times = 3)
})
quavlen_threads(threads)
cat("\n13 dimensions, 4000 particles: seconds on 1 and 4 threads:",
    format(timing, digits = 3), " ratio", format(timing[1] / timing[2], digits = 3), "\n")
spread <- t(sapply(c(500, 2000, 8000), function(n) {
  ll <- sapply(1:8, function(s) heavy(n, s)$loglik)
  c(npart = n, mean = mean(ll), sd = sd(ll))
}))
cat("Particle log-likelihood over 8 seeds:\n")
print(spread, digits = 4)

truth <- 0.0025
grid_rows <- t(sapply(1:10, function(s) {
  set.seed(100 + s)
  y <- cumsum(rcauchy(300, scale = sqrt(truth))) + rnorm(300, sd = 0.5)
  seconds <- system.time(fit <- suppressWarnings(pf_components(y, period = 1, noise = "cauchy",
                                                               npart = 500, seed = 3)))
  g <- fit$grid_search
  c(estimate = coef(fit)[["level"]], low = g$within["from", 1], high = g$within["to", 1],
    normal = g$centre[[1]], edge = length(g$edge), mc_sd = g$mc_sd,
    seconds = seconds[["elapsed"]])
}))
cat("\nGrid estimate of a Cauchy level's squared scale (truth", truth, "), 10 series:\n")
print(grid_rows, digits = 3)
cat("estimate / truth: median", format(median(grid_rows[, "estimate"] / truth), digits = 3),
    " within a factor of 4:", sum(abs(log(grid_rows[, "estimate"] / truth)) < log(4)), "of 10\n")

set.seed(3)
shift <- c(rep(0, 48), rep(5, 48))
quarterly <- ts(shift + rep(c(2, 1, -1, -2), 24) + rnorm(96, sd = 0.3), frequency = 4)
lag_rows <- sapply(list(0, 1, 4, 12, NULL), function(lag) {
  fit <- pf_components(quarterly, noise = c(level = "cauchy"), obsvar = 0.09,
                       sysvar = c(level = 0.001, seasonal = 0.001), npart = 1000, lag = lag,
                       seed = 1)
  sqrt(mean((fitted(fit, "level") - shift)^2))
})
names(lag_rows) <- c("lag 0", "lag 1", "lag 4", "lag 12", "whole")
cat("\nRMSE of the smoothed level against the true level, Cauchy level, by lag:\n")
print(lag_rows, digits = 3)
