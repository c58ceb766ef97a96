# tvvaromp against an independent Kalman smoother: for the random-walk trend (m = 1) the smoothed
# trend must agree with stats::KalmanSmooth of the same local level model, fitted to the same log
# series with the selected system variance, the fixed observation variance and the same initial
# state.
invisible(loadNamespace("Quavlen"))

tvv <- function(y, m = 1L, tau0 = 0, igrid = 0L, dtau = 0) {
  n <- length(y)
  nh <- n %/% 2L
  .Fortran("tvvaromp", y = as.double(y), n = as.integer(n), m = as.integer(m),
           tau0 = as.double(tau0), igrid = as.integer(igrid), dtau = as.double(dtau),
           varest = double(nh), ystd = double(n), zlog = double(nh), nh = integer(1),
           bands = double(3L * nh), resid = double(nh), tau2 = double(1), sigma2 = double(1),
           loglik = double(1), aic = double(1), NAOK = TRUE, PACKAGE = "Quavlen")
}

obs_var <- 1.6449340630890041

set.seed(20240601)
n <- 1200L
y <- rnorm(n, sd = exp(sin(seq_len(n) / 150)))
y[701L] <- Inf  # one pair counts as missing

fit <- tvv(y)
nh <- fit$nh
c0 <- n %/% 20L
expect_equal(nh, n %/% 2L)
expect_true(fit$loglik > Quavlen:::failed_loglik)
expect_equal(fit$aic, 6 - 2 * fit$loglik)

# The same model in the stats package: a (the state) and Pn (its variance) describe the first
# prediction, since nit = 0 makes the filter take Pn as the predicted variance of time 1 instead
# of propagating P.
z <- fit$zlog
expect_equal(z[351L], Inf)
z[!is.finite(z)] <- NA
win <- z[seq_len(c0)]
m0 <- sum(win) / c0
v0 <- sum((win - m0)^2) / c0
mod <- list(T = matrix(1), Z = 1, h = obs_var, V = matrix(fit$tau2),
            a = m0, P = matrix(v0), Pn = matrix(v0 + fit$tau2))
sm <- stats::KalmanSmooth(z, mod, nit = 0L)
bands <- matrix(fit$bands, ncol = 3L)

expect_equal(bands[, 2L], sm$smooth[, 1L], tolerance = 1e-9)
expect_equal(bands[, 3L] - bands[, 2L], sqrt(sm$var[, 1L, 1L] * fit$sigma2), tolerance = 1e-9)
expect_equal(fit$resid[-351L], (z - sm$smooth[, 1L])[-351L], tolerance = 1e-9)
expect_equal(fit$varest, exp(sm$smooth[, 1L] + 0.57721), tolerance = 1e-9)

# The selected candidate's likelihood: KalmanLike gives the mean squared standardised innovation
# and the concentrated likelihood 0.5 (log s2 + sum(log d) / nu) over the nu used points.
kl <- stats::KalmanLike(z, mod, nit = 0L)
nu <- sum(!is.na(z))
sumlog <- 2 * nu * kl$Lik - nu * log(kl$s2)
expect_equal(fit$sigma2, kl$s2, tolerance = 1e-9)
expect_equal(fit$loglik, -0.5 * ((kl$s2 + 1.8378770663807635) * nu + sumlog), tolerance = 1e-9)

# The selection is the best of the 19 powers of two.
grid <- 2^-(1:19)
loglik_of <- function(tau2) {
  mod$V[] <- tau2
  mod$Pn[] <- v0 + tau2
  r <- stats::KalmanLike(z, mod, nit = 0L)
  -0.5 * ((r$s2 + 1.8378770663807635) * nu + 2 * nu * r$Lik - nu * log(r$s2))
}
expect_equal(fit$tau2, grid[which.max(vapply(grid, loglik_of, 0))])

# Standardised series: both values of a pair share its variance; the odd last value uses the
# last pair.
fit_odd <- tvv(c(y, 2))
expect_equal(fit_odd$ystd[seq_len(n)], fit$ystd)
expect_equal(fit_odd$ystd[n + 1L], 2 / sqrt(fit$varest[nh]))
expect_equal(fit$ystd[1:4], y[1:4] / sqrt(rep(fit$varest[1:2], each = 2L)))

# The fits at given variances in one call are the routine's fits for a grid of each variance
# alone, bit for bit, for every trend order, on one thread and two (the fits are shared among the
# threads); a variance with no fit (NaN) comes back as the routine reports it.
fits_call <- function(y, m, tau2) {
  .Call(Quavlen:::C_quavlen_tvvar_fits, as.double(y), as.integer(m), as.double(tau2))
}
y_fits <- y[seq_len(600L)]
y_fits[101L] <- NA
for (m in 1:3) {
  tau2 <- c(2^-(4 + 2 * m), 0, 2^-3, NaN, 2^-(4 + 2 * m))
  alone <- lapply(tau2, function(t) tvv(y_fits, m, tau0 = t, igrid = 1L))
  saved <- Quavlen::quavlen_threads(1)
  one <- fits_call(y_fits, m, tau2)
  Quavlen::quavlen_threads(2)
  two <- fits_call(y_fits, m, tau2)
  Quavlen::quavlen_threads(saved)
  expect_identical(two, one, info = paste("m", m))
  nh_fits <- length(y_fits) %/% 2L
  for (i in seq_along(tau2)) {
    info <- paste("m", m, "candidate", i)
    expect_identical(one$loglik[i], alone[[i]]$loglik, info = info)
    expect_identical(one$aic[i], alone[[i]]$aic, info = info)
    if (is.nan(tau2[i])) {
      expect_identical(one$loglik[i], Quavlen:::failed_loglik, info = info)
      expect_true(all(is.nan(c(one$sigma2[i], one$trend[, i], one$upper[, i]))), info = info)
      next
    }
    expect_identical(one$sigma2[i], alone[[i]]$sigma2, info = info)
    expect_identical(one$trend[, i], alone[[i]]$bands[nh_fits + seq_len(nh_fits)], info = info)
    expect_identical(one$upper[, i], alone[[i]]$bands[2L * nh_fits + seq_len(nh_fits)],
                     info = info)
  }
}

# The mixture of the bands: the sums of R's own matrix product of the terms, bit for bit, over a
# subset of the columns in the order given, with a zero weight, a NaN term (its row only is NaN)
# and a team of two.
set.seed(7)
trend_m <- matrix(rnorm(3000L, sd = 3), 1000L)
upper_m <- trend_m + rexp(3000L)
trend_m[17L, 2L] <- NaN
centre_m <- rnorm(1000L)
used_m <- c(1L, 3L, 2L)
weight_m <- c(0.25, 0, 0.75)
saved <- Quavlen::quavlen_threads(2)
sums <- .Call(Quavlen:::C_quavlen_tvvar_mixture, trend_m, upper_m, used_m, centre_m, weight_m)
Quavlen::quavlen_threads(saved)
se_m <- upper_m[, used_m] - trend_m[, used_m]
expect_identical(sums, as.numeric((se_m^2 + (trend_m[, used_m] - centre_m)^2) %*% weight_m))
expect_true(is.nan(sums[17L]) && all(is.finite(sums[-17L])))
