# The grid (point-mass) likelihood of the trend model and the estimation of pf_trend with
# Cauchy and mixture noise that maximises it.
library(Quavlen)
internal <- asNamespace("Quavlen")
grid <- internal$grid_trend_loglik

# ---- against the exact Kalman likelihood (normal noise) ---------------------------------------

# Every initial law, missing values inside and at the end, and the variances that stress the
# lattice: a level that hardly moves (its filtered law narrows to a few cells and later data
# pull it far into its tails), a kernel narrower than a cell, and one much wider than obsvar.
set.seed(1)
y <- cumsum(rnorm(100)) + rnorm(100, sd = 2)
gappy <- y
gappy[c(1, 30:34, 100)] <- NA
for (series in list(y, gappy)) {
  for (law in list(c("uniform", 0), c("normal", 9), c("cauchy", 9), c("zero", 0))) {
    for (v in list(c(4, 1), c(4, 0.01), c(4, 0), c(0.1, 3))) {
      info <- paste(law[1L], v[1L], v[2L], anyNA(series))
      want <- internal$level_loglik_exact(series, v[1L], v[2L], law[1L], as.numeric(law[2L]))
      got <- grid(series, v[1L], v[2L], "normal", init = law[1L], initvar = as.numeric(law[2L]))
      expect_equal(got, want, tolerance = 1e-8, scale = 1, info = info)
    }
  }
}

# ---- against a brute-force dense lattice (Cauchy and mixture noise) ----------------------------

# The whole data range on one lattice, with cell probabilities from the noise law's distribution
# function and a uniform start: it shares no window or kernel table with the filter. Its
# convolution goes by FFT over the whole lattice, which is safe for these kernels: the jump
# lies where their tails are far above the round-off.
brute <- function(y, obsvar, sysvar, noise, mixprob = 1, mixvar = 0, h) {
  sd <- sqrt(obsvar)
  r <- range(y, na.rm = TRUE)
  g <- seq(r[1L] - 15 * sd, r[2L] + 15 * sd, by = h)
  n <- length(g)
  cdf <- switch(noise,
    cauchy = function(x) pcauchy(x, scale = sqrt(sysvar)),
    mixture = function(x) mixprob * pnorm(x, sd = sqrt(sysvar)) +
      (1 - mixprob) * pnorm(x, sd = sqrt(mixvar)))
  d <- -abs((-(n - 1)):(n - 1)) * h
  kernel <- cdf(d + h / 2) - cdf(d - h / 2)
  p <- pmax(pmin(g + h / 2, r[2L]) - pmax(g - h / 2, r[1L]), 0) / diff(r)
  ll <- 0
  size <- stats::nextn(3 * n)
  kfft <- fft(c(kernel, numeric(size - length(kernel))))
  for (t in seq_along(y)) {
    p <- pmax(Re(fft(fft(c(p, numeric(size - n))) * kfft, inverse = TRUE))[n:(2 * n - 1)] /
                size, 0)
    if (is.na(y[t])) next
    w <- p * dnorm(y[t], g, sd)
    ll <- ll + log(sum(w))
    p <- w / sum(w)
  }
  ll
}
# A jump of 1000 observation sd between two observations, and a missing value before it.
set.seed(3)
jump <- cumsum(rcauchy(12, scale = 0.3)) + rnorm(12)
jump[7:12] <- jump[7:12] + 1000
jump[4] <- NA
for (case in list(list("cauchy", 0.09), list("cauchy", 1),
                  list("mixture", 0.09, 0.9, 400^2), list("mixture", 0.01, 0.95, 500^2))) {
  args <- list(jump, 1, case[[2L]], case[[1L]], if (length(case) > 2L) case[[3L]] else 1,
               if (length(case) > 2L) case[[4L]] else 0)
  got <- do.call(grid, args)
  want <- do.call(brute, c(args, h = 0.02))
  info <- paste(unlist(case), collapse = " ")
  expect_true(is.finite(got), info = info)
  expect_equal(got, want, tolerance = 2e-4, scale = 1, info = info)
}

# Convergence in the cell width on longer series: halving the cells moves the log-likelihood
# by far less than the 1e-3 that the help page states.
set.seed(4)
heavy <- cumsum(rcauchy(150, scale = 0.3)) + rnorm(150, sd = 2)
calm <- cumsum(ifelse(runif(150) < 0.95, rnorm(150, sd = 0.3), rnorm(150, sd = 5))) +
  rnorm(150, sd = 2)
for (case in list(list(heavy, 4, 0.09, "cauchy", 1, 0), list(heavy, 4, 1e-4, "cauchy", 1, 0),
                  list(calm, 4, 0.09, "mixture", 0.95, 25),
                  list(as.numeric(Nile), 16000, 1e-6, "mixture", 0.98, 4e4))) {
  once <- do.call(grid, case)
  twice <- do.call(grid, c(case, list(refine = 2)))
  expect_true(abs(once - twice) < 3e-4, info = paste(case[[4L]], case[[3L]]))
}

# Out of the domain: -Inf with the reason, never an error or a number.
for (bad in list(list(y, -1, 1), list(y, 1, 1, "mixture", mixprob = 2, mixvar = 1),
                 list(y, NaN, 1, "cauchy"), list(c(y, Inf), 1, 1))) {
  got <- do.call(grid, bad)
  expect_identical(as.numeric(got), -Inf)
  expect_identical(attr(got, "reason"), "parameters outside the model's domain")
}
expect_identical(grid(rep(NA_real_, 3), 1, 1), 0)

# ---- the reproductions: far tails after a jump, tiny and huge scales ---------------------------

# A direct-sum lattice over the whole data range (stats::filter, no FFT), cell probabilities from
# the noise law's distribution function: its far tails keep their digits after a jump.
brute_direct <- function(y, obsvar, sysvar, mixprob, mixvar, h) {
  sd <- sqrt(obsvar)
  r <- range(y)
  g <- seq(r[1L] - 15 * sd, r[2L] + 15 * sd, by = h)
  # Differences of the upper tail, which keep their digits far out (those of the distribution
  # function cancel to 0 beyond 8 sd, where the jump's likelihood lies).
  upper <- function(x) mixprob * pnorm(x, sd = sqrt(sysvar), lower.tail = FALSE) +
    (1 - mixprob) * pnorm(x, sd = sqrt(mixvar), lower.tail = FALSE)
  reach <- ceiling(12 * sqrt(max(sysvar, mixvar)) / h)
  d <- abs((-reach:reach) * h)
  kernel <- ifelse(d == 0, 1 - 2 * upper(h / 2), upper(d - h / 2) - upper(d + h / 2))
  p <- pmax(pmin(g + h / 2, r[2L]) - pmax(g - h / 2, r[1L]), 0) / diff(r)
  ll <- 0
  for (t in seq_along(y)) {
    p <- as.numeric(stats::filter(c(numeric(reach), p, numeric(reach)), kernel))[
      reach + seq_along(g)]
    w <- p * dnorm(y[t], g, sd)
    ll <- ll + log(sum(w))
    p <- w / sum(w)
  }
  ll
}
# Mixture noise after an observation 25 observation sd beyond the level, where the wide
# component's tail carries the likelihood (an FFT's round-off gave -78 instead of -81 here).
set.seed(5)
jump25 <- c(rnorm(11), 25 + rnorm(11))
expect_equal(grid(jump25, 1, 1e-4, "mixture", 0.9, 5),
             brute_direct(jump25, 1, 1e-4, 0.9, 5, h = 0.01), tolerance = 3e-4, scale = 1)

# Normal noise and jumps of 1e3 observation sd: the Kalman value, whose far tails underflow in
# any linear form (the grid redoes such a step with logarithms).
far <- c(0, 0.5, 1000, 1000.3, -2000, NA, -2000)
for (v in c(1, 100)) {
  want <- internal$level_loglik_exact(far, 1, v, "zero", 0)
  expect_equal(grid(far, 1, v, init = "zero"), want, tolerance = 1e-6, info = v)
}

# A Cauchy scale of 1e-25 .. 1e-150 is a level that does not move: the log-likelihood tends to
# that of a constant level with a uniform start, by quadrature here.
nile <- as.numeric(Nile)
# (the integral over the level of the product of normal densities, the uniform's ends far out)
constant <- sum(dnorm(nile, mean(nile), sqrt(15000), log = TRUE)) +
  0.5 * log(2 * pi * 15000 / 100) - log(diff(range(nile)))
for (v in c(1e-50, 1e-100, 1e-300)) {
  expect_equal(as.numeric(grid(nile, 15000, v, "cauchy")), constant, tolerance = 2e-4, scale = 1,
               info = v)
}
# obsvar far above the data's spread (the exact Kalman path too) and a sysvar near the largest
# double: finite, and the Kalman value where it has one.
expect_equal(grid(nile, 1e100, 1400), internal$level_loglik_exact(nile, 1e100, 1400, "uniform", 0),
             tolerance = 1e-10)
expect_true(is.finite(internal$level_loglik_exact(nile, 1e100, 1400, "uniform", 0)))
expect_equal(grid(nile, 15000, 1e308), sum(dnorm(0, 0, 1e154, log = TRUE)) * 100,
             tolerance = 1e-3)
# Units from 1e-150 to 1e150: the log-likelihood shifts by n log(unit) for every law.
for (law in list(list("normal"), list("cauchy"), list("mixture", 0.9, 14000))) {
  base <- do.call(grid, c(list(nile, 15000, 1400), law))
  for (k in c(1e-150, 1e150)) {
    args <- c(list(nile * k, 15000 * k^2, 1400 * k^2), law)
    if (length(law) == 3L) args[[6L]] <- law[[3L]] * k^2
    expect_equal(do.call(grid, args) + 100 * log(k), base, tolerance = 1e-9, scale = 1,
                 info = paste(law[[1L]], k))
  }
}

# ---- the marginals ----------------------------------------------------------------------------

# Normal noise: the smoothed and filtered means and sds are KalmanSmooth's and the Kalman
# filter's (a normal start about 0), the quantiles those of the normal laws, and the PIT the
# normal distribution function of the standardised innovation; NA gaps included.
set.seed(7)
yk <- cumsum(rnorm(60)) + rnorm(60, sd = 2)
yk[c(1, 20:24, 60)] <- NA
# (Pn: the variance of x(1) before y(1), KalmanSmooth's first prediction)
mod <- list(T = matrix(1), Z = 1, h = 4, V = matrix(0.5), a = 0, P = matrix(9), Pn = matrix(9.5))
ks <- stats::KalmanSmooth(yk, mod)
ex <- internal$grid_trend_exact(yk, 4, 0.5, init = "normal", initvar = 9)
expect_equal(ex$mean, as.numeric(ks$smooth), tolerance = 1e-7)
expect_equal(ex$sd, sqrt(as.numeric(ks$var)), tolerance = 1e-7)
# (the lattice's distribution function is linear across a cell: good to 5 % of an sd at the
# default cells, which are 2 to 3 to an sd here)
for (j in 1:7) {
  z <- (ex$quantiles[, j] - ex$mean) / ex$sd
  expect_true(all(abs(z - qnorm(internal$pf_probabilities[j])) < 0.05), info = j)
}
kalman <- function(y, obsvar, sysvar, a, p) {
  out <- list(mean = numeric(length(y)), sd = numeric(length(y)), pit = rep(NA, length(y)))
  for (t in seq_along(y)) {
    p <- p + sysvar
    if (!is.na(y[t])) {
      f <- p + obsvar
      out$pit[t] <- pnorm((y[t] - a) / sqrt(f))
      a <- a + p / f * (y[t] - a)
      p <- p - p * p / f
    }
    out$mean[t] <- a
    out$sd[t] <- sqrt(p)
  }
  out
}
kf <- kalman(yk, 4, 0.5, 0, 9)
expect_equal(ex$filtered_mean, kf$mean, tolerance = 1e-7)
expect_equal(ex$filtered_sd, kf$sd, tolerance = 1e-7)
expect_equal(ex$pit, kf$pit, tolerance = 1e-7)
# Fixed lag: the law of x(s) given y(1..s + lag) is the full smoother's on the series cut there.
lagged <- internal$grid_trend_exact(yk, 4, 0.5, init = "normal", initvar = 9, lag = 3)
for (s in c(2, 10, 19, 30, 57)) {
  cut <- stats::KalmanSmooth(yk[seq_len(s + 3)], mod)
  expect_equal(lagged$mean[s], cut$smooth[s], tolerance = 1e-7, info = s)
}

# Cauchy and mixture noise against an independent forward-backward pass on one dense lattice
# (transition matrix from the law's distribution function), with a gap and a jump.
brute_smooth <- function(y, obsvar, sysvar, cdf, h, lo, hi) {
  g <- seq(lo, hi, by = h)
  K <- outer(g, g, function(a, b) cdf(a - b + h / 2) - cdf(a - b - h / 2))
  r <- range(y, na.rm = TRUE)
  p0 <- pmax(pmin(g + h / 2, r[2L]) - pmax(g - h / 2, r[1L]), 0) / diff(r)
  e <- sapply(y, function(v) if (is.na(v)) rep(1, length(g)) else dnorm(v, g, sqrt(obsvar)))
  f <- matrix(0, length(g), length(y))
  p <- p0
  for (t in seq_along(y)) {
    p <- as.numeric(K %*% p) * e[, t]
    f[, t] <- p <- p / sum(p)
  }
  b <- rep(1, length(g))
  s <- f
  for (t in rev(seq_along(y))[-1L]) {
    b <- as.numeric(crossprod(K, b * e[, t + 1L]))
    b <- b / max(b)
    s[, t] <- f[, t] * b / sum(f[, t] * b)
  }
  list(mean = colSums(g * s), median = apply(s, 2, function(m) {
    c <- cumsum(m)
    i <- which(c >= 0.5)[1L]
    g[i] + h / 2 - (c[i] - 0.5) / m[i] * h
  }))
}
set.seed(8)
yc <- cumsum(rcauchy(40, scale = 0.3)) + rnorm(40)
yc[25:40] <- yc[25:40] + 12
yc[c(10, 11, 30)] <- NA
for (case in list(list("cauchy", 0.09, 1, 0, function(x) pcauchy(x, scale = 0.3)),
                  list("mixture", 0.01, 0.9, 9, function(x) 0.9 * pnorm(x, sd = 0.1) +
                         0.1 * pnorm(x, sd = 3)))) {
  want <- brute_smooth(yc, 1, case[[2L]], case[[5L]], h = 0.02,
                       lo = min(yc, na.rm = TRUE) - 12, hi = max(yc, na.rm = TRUE) + 12)
  got <- internal$grid_trend_exact(yc, 1, case[[2L]], case[[1L]], case[[3L]], case[[4L]])
  expect_equal(got$mean, want$mean, tolerance = 2e-3, scale = 1, info = case[[1L]])
  expect_equal(got$quantiles[, 4], want$median, tolerance = 2e-2, scale = 1, info = case[[1L]])
}

# ---- the estimation ---------------------------------------------------------------------------

# The reported log-likelihood is the grid's at the estimates, and no step of a tenth of a unit
# in any searched coordinate raises it: the search stops at a maximum. Deterministic: no seed
# enters it.
at_maximum <- function(fit, y) {
  p <- coef(fit)
  ll <- function(p) grid(y, p[["obsvar"]], p[["sysvar"]], fit$noise,
                         if (fit$noise == "mixture") p[["mixprob"]] else 1,
                         if (fit$noise == "mixture") p[["mixvar"]] else 0)
  expect_equal(fit$loglik, ll(p), tolerance = 1e-9, scale = 1)
  for (nm in names(fit$estimation$estimates)) {
    for (step in c(-0.1, 0.1)) {
      q <- p
      q[[nm]] <- if (nm == "mixprob") plogis(qlogis(p[[nm]]) + step) else p[[nm]] * exp(step)
      expect_true(ll(q) < fit$loglik + 1e-3, info = paste(fit$noise, nm, step))
    }
  }
}
set.seed(26)
yc <- cumsum(rcauchy(60, scale = 0.3)) + rnorm(60, sd = 2)
cauchy <- pf_trend(yc, noise = "cauchy", npart = 200, lag = 0, seed = 3)
expect_identical(cauchy$estimation$method, "grid")
expect_identical(cauchy$loglik_method, "exact")
at_maximum(cauchy, yc)
expect_identical(coef(pf_trend(yc, noise = "cauchy", npart = 100, lag = 0, seed = 9)),
                 coef(cauchy))
# A jump of hundreds of observation sd, which few particles follow: the estimate is at the
# maximum all the same.
set.seed(21)
jumpy <- cumsum(rcauchy(60)) + rnorm(60, sd = 2)
jumpy[30:60] <- jumpy[30:60] + 500
at_maximum(suppressWarnings(pf_trend(jumpy, noise = "cauchy", npart = 200, lag = 0, seed = 3)),
           jumpy)

# The mixture nests the normal model (mixvar = sysvar): its fit is never below the normal
# fit's exact likelihood under the same initial law, on Gaussian series and on the series whose
# normal obsvar estimate is near 0.
for (series in list(cumsum(rnorm(60)) + rnorm(60, sd = 2), as.numeric(LakeHuron))) {
  mixture <- suppressWarnings(pf_trend(series, noise = "mixture", npart = 200, lag = 0,
                                       seed = 1))
  normal <- suppressWarnings(pf_trend(series, npart = 100, lag = 0, seed = 1))
  expect_true(mixture$loglik > normal$loglik - 2e-3)
  at_maximum(mixture, series)
}
# Any subset of the mixture's parameters may be free.
mixture <- pf_trend(yc, obsvar = 4, sysvar = 0.5, noise = "mixture", mixvar = 100, npart = 200,
                    lag = 0, seed = 2)
expect_identical(names(mixture$estimation$estimates), "mixprob")
expect_true(mixture$mixprob > 0 && mixture$mixprob < 1)
at_maximum(mixture, yc)
# With everything given the reported log-likelihood is still the grid's; pf_trend takes no
# search particles.
given <- pf_trend(yc, 4, 0.1, noise = "cauchy", npart = 200, lag = 0, seed = 1)
expect_equal(given$loglik, grid(yc, 4, 0.1, "cauchy"), tolerance = 1e-12)
expect_error(pf_trend(yc, 4, 0.1, noise = "cauchy", npart = 200, lag = 0, seed = 1,
                      search_npart = 50), "unused argument")

# Unit-free: the estimates scale with the data's variance and the log-likelihood shifts by
# n log(scale), at 1e-150 and 1e150 too (a bound of the search that took the data to be near
# unit scale once made every start there infinite).
nile <- pf_trend(Nile, noise = "cauchy", npart = 100, lag = 0, seed = 1)
for (k in c(1e-150, 1e150)) {
  scaled <- pf_trend(Nile * k, noise = "cauchy", npart = 100, lag = 0, seed = 1)
  expect_equal(unname(coef(scaled) / coef(nile)), rep(k^2, 2), tolerance = 0.05, info = k)
  expect_equal(scaled$loglik + 100 * log(k), nile$loglik, tolerance = 1e-3, scale = 1, info = k)
}
# A uniform start far narrower than a cell is a point (its cells' masses would cancel to 0).
expect_equal(grid(c(1, 1 + 1e-12, 1), 1, 1, "cauchy"), grid(c(1, 1, 1), 1, 1, "cauchy"),
             tolerance = 1e-9)
