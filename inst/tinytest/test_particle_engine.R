# The particle filters through .Fortran, checked against the exact Kalman filter and smoother of
# the same local level model: y(t) = x(t) + e(t), x(t) = x(t-1) + v(t), x(0) ~ N(0, initvar).
invisible(loadNamespace("Quavlen"))

kalman_local_level <- function(y, obsvar, sysvar, initvar) {
  n <- length(y)
  xp <- pp <- xf <- pf <- numeric(n)
  x <- 0
  p <- initvar
  loglik <- 0
  for (t in seq_len(n)) {
    xp[t] <- x
    pp[t] <- p <- p + sysvar
    f <- p + obsvar
    e <- y[t] - x
    loglik <- loglik - 0.5 * (log(2 * pi * f) + e^2 / f)
    xf[t] <- x <- x + p / f * e
    pf[t] <- p <- p - p^2 / f
  }
  xs <- xf
  for (t in rev(seq_len(n - 1)))
    xs[t] <- xf[t] + pf[t] / pp[t + 1] * (xs[t + 1] - xp[t + 1])
  list(loglik = loglik, filtered = xf, smoothed = xs)
}

pfiltomp <- function(y, npart, lag, seed, noisetype = 0L, inittype = 0L, obsvar = 1,
                     sysvar = 0.3, initvar = 4, quant = matrix(-1, length(y), 8)) {
  .Fortran("pfiltomp", y = as.double(y), nobs = length(y), npart = as.integer(npart),
           noisetype = as.integer(noisetype), lag = as.integer(lag),
           inittype = as.integer(inittype), obsvar = obsvar, sysvar = sysvar, mixprob = 0.5,
           mixvar = 1, initvar = initvar, lower = -20, upper = 20, seed = as.integer(seed),
           quant = quant, loglik = 0, PACKAGE = "Quavlen")
}

set.seed(7)
n <- 60
x <- cumsum(c(rnorm(1, 0, 2), rnorm(n - 1, 0, sqrt(0.3))))
y <- x + rnorm(n)
exact <- kalman_local_level(y, obsvar = 1, sysvar = 0.3, initvar = 4)

# With 20000 particles the estimate's standard deviation is about 0.07.
filtered <- pfiltomp(y, npart = 20000, lag = 0, seed = 5)
expect_equal(filtered$loglik, exact$loglik, tolerance = 0.35, scale = 1)
# Row s is time s: a shift by one row would miss by about the size of a step, 0.5.
expect_true(max(abs(filtered$quant[, 4] - exact$filtered)) < 0.1)
smoothed <- pfiltomp(y, npart = 20000, lag = 8, seed = 5)
expect_true(max(abs(smoothed$quant[, 4] - exact$smoothed)) < 0.1)

# .Fortran hands back every argument: inputs unchanged, quant filled, column 8 zero only in the
# rows written during the pass, a negative seed unchanged.
r <- pfiltomp(y[1:12], npart = 500, lag = 3, seed = -4, noisetype = 2L, inittype = 1L)
expect_equal(length(r), 16L)
expect_identical(r$y, y[1:12])
expect_identical(r$seed, -4L)
expect_identical(r$npart, 500L)
expect_true(is.finite(r$loglik))
expect_equal(dim(r$quant), c(12L, 8L))
expect_identical(r$quant[, 8], c(rep(0, 9), rep(-1, 3)))
expect_true(all(apply(r$quant[, 1:7], 1, function(q) all(diff(q) >= 0))))

nl <- .Fortran("pftnlomp", y = y[1:20]^2 / 20, nobs = 20L, npart = 1000L, lag = 20L,
               obsvar = 1, sysvar = 10, lower = -30, upper = 30, seed = 11L,
               quant = matrix(-1, 20, 8), loglik = 0, PACKAGE = "Quavlen")
expect_equal(length(nl), 11L)
expect_true(is.finite(nl$loglik))
expect_identical(nl$quant[, 8], rep(-1, 20))
expect_true(all(nl$quant[, 1:7] >= -30 & nl$quant[, 1:7] <= 30))

# Out-of-domain sizes give NaN and leave quant as it was.
bad <- pfiltomp(y[1:5], npart = 10, lag = 6, seed = 1)
expect_true(is.nan(bad$loglik))
expect_identical(bad$quant, matrix(-1, 5, 8))
