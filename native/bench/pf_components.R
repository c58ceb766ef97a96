# The component model side by side with StructTS, in one run:
#  1. agreement with StructTS on its four series (estimates, log-likelihood, smoothed level);
#  2. the time of a normal fit (estimation by the exact Kalman likelihood and the exact filter and
#     smoother) against StructTS's, fastest of five runs each;
#  3. the Rao-Blackwellised filter in 13 dimensions (log(AirPassengers), trend 2, period 12,
#     Cauchy level, t observations): time on 1 and 4 threads (the same bits) and the spread of
#     the particle log-likelihood over 8 seeds at 500, 2000 and 8000 particles.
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
