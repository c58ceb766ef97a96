## A tour of Quavlen: the four models on real and simulated series. The summaries are printed
## and the plots are written as PNG files into Sys.getenv("QUAVLEN_DEMO_DIR", "quavlen-demo").

library(Quavlen)

out_dir <- Sys.getenv("QUAVLEN_DEMO_DIR", "quavlen-demo")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
save_png <- function(name, draw, width = 1000, height = 650) {
  file <- file.path(out_dir, name)
  grDevices::png(file, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  draw()
  cat("wrote", file, "\n")
}
section <- function(title) cat("\n", strrep("=", 78), "\n", title, "\n", strrep("=", 78), "\n",
                               sep = "")

## 1. The level of the Nile: a trend model with normal and with Cauchy system noise. The heavy
##    tails of the Cauchy noise let the level drop at 1899 in one step and stay flat elsewhere.
##    The variances are estimated by the exact likelihood: the Kalman filter's for normal noise,
##    a grid filter's for Cauchy noise, and both fits report it, so their AICs compare them
##    directly. Five runs give the Cauchy fit's particle estimate with its Monte Carlo standard
##    error beside it.
section("1. pf_trend: annual flow of the Nile, 1871-1970")
set.seed(1871)
nile_normal <- pf_trend(Nile, npart = 20000, lag = 20, seed = 1)
nile_cauchy <- pf_trend(Nile, noise = "cauchy", npart = 30000, lag = 20, replicates = 5,
                        seed = 1)
print(summary(nile_normal))
print(summary(nile_cauchy))
cat(sprintf(paste0("\nAIC, normal noise: %.1f   Cauchy noise: %.1f (both exact; the Cauchy ",
                   "fit's particle estimate %.1f, s.e. %.2f)\n"),
            AIC(nile_normal), AIC(nile_cauchy), -2 * nile_cauchy$loglik_particle + 4,
            2 * nile_cauchy$loglik_se))
ahead <- predict(nile_cauchy, n.ahead = 10)
cat("\nFlow predicted for 1971-1980 (Cauchy noise), median and +-2 sd quantiles:\n")
print(ahead$observation[, c("q2.27", "median", "q97.73")], digits = 4)
save_png("pf_trend_nile.png", function() {
  par(mfrow = c(2, 1), mar = c(4, 4, 2.5, 1))
  plot(nile_normal, main = "Nile: trend model with normal system noise",
       ylab = "flow (1e8 m^3)")
  plot(nile_cauchy, main = "Nile: trend model with Cauchy system noise",
       ylab = "flow (1e8 m^3)")
}, height = 900)

## 2. The nonlinear benchmark model, simulated.
section("2. pf_nonlinear: the nonlinear benchmark model, simulated")
set.seed(20)
n <- 100
state <- numeric(n)
previous <- rnorm(1, sd = sqrt(5))
for (t in seq_len(n)) {
  state[t] <- 0.5 * previous + 25 * previous / (1 + previous^2) + 8 * cos(1.2 * t) +
    rnorm(1, sd = sqrt(10))
  previous <- state[t]
}
obs <- state^2 / 20 + rnorm(n)
nonlinear <- pf_nonlinear(obs, obsvar = 1, sysvar = 10, npart = 10000, lag = 10)
print(summary(nonlinear))
save_png("pf_nonlinear.png", function() plot(nonlinear, true_state = state), height = 800)

## 3. A time-varying AR(2) model: a simulated series whose spectral peak moves from frequency
##    0.05 to 0.30 cycles per observation and back, with a jump in the middle. The mark lets the
##    coefficients restart at the jump; the AIC prefers the smooth (second-order) trend.
section("3. tv_ar: simulated AR(2) series with a moving spectral peak")
set.seed(3)
n <- 1600
peak <- c(seq(0.05, 0.30, length.out = n / 2), seq(0.15, 0.05, length.out = n / 2))
y <- numeric(n)
for (t in 3:n) {
  y[t] <- 2 * 0.9 * cos(2 * pi * peak[t]) * y[t - 1] - 0.9^2 * y[t - 2] + rnorm(1)
}
y <- ts(y)
tvar <- tv_ar(y, order = 2, trend = 2, span = 20, marks = n / 2 + 1)
print(summary(tvar))
cat("\nAIC by trend order (both on the observations after the first 4):",
    sapply(1:2, function(m) AIC(tv_ar(y, order = 2, trend = m, span = 20, marks = n / 2 + 1,
                                      ncond = 4))),
    "\n\nForecasts from the last block:\n")
print(predict(tvar, n.ahead = 5))
save_png("tv_ar_spectrum.png", function() {
  # The right margin holds the spectrum's colour key; the PARCOR panel keeps it for alignment.
  par(mfrow = c(2, 1), mar = c(4, 4, 2.5, 5.5))
  plot(tvar, which = "spectrum", main = "Simulated AR(2): time-varying log10 spectrum")
  lines(seq_len(n), peak, col = "blue3", lwd = 2, lty = 2)
  legend("topright", legend = "frequency used in the simulation", col = "blue3", lty = 2,
         lwd = 2, bty = "n", text.col = "grey10", cex = 0.85)
  plot(tvar, which = "parcor")
}, height = 900)

## 4. The time-varying variance of the daily returns of the DAX, 1991-1998.
section("4. tv_variance: daily log returns of the DAX, 1991-1998")
dax <- 100 * diff(log(EuStockMarkets[, "DAX"]))
dax_var <- tv_variance(dax, trend = 1)
print(summary(dax_var))
cat("\nAIC by trend order:",
    sapply(1:3, function(m) AIC(tv_variance(dax, trend = m))), "\n")
cat("\nStandard deviation of the next five returns:\n")
print(predict(dax_var, n.ahead = 5)$sd)
save_png("tv_variance_dax.png", function() plot(dax_var, main = "DAX daily log returns (%)"),
         height = 950)

cat("\nThe plots are in", normalizePath(out_dir), "\n")
