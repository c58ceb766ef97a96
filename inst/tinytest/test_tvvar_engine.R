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
