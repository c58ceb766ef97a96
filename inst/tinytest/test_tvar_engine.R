# The time-varying AR engine called the way the package's R code calls it.
invisible(loadNamespace("Quavlen"))

tvar_engine <- function(y, k, m = 1L, nspan = 1L, igrid = 0L, mark = integer(0),
                        tau0 = 0, dtau = 0, tau2 = 0) {
  n <- length(y)
  nb <- n %/% nspan
  .Fortran("tvaromp", as.double(y), as.integer(n), as.integer(k), as.integer(m),
           as.integer(nspan), as.integer(igrid), as.integer(length(mark)),
           as.integer(if (length(mark)) mark else 0L), as.double(tau0), as.double(dtau),
           tau2 = as.double(tau2), sigma2 = double(1), loglik = double(1), aic = double(1),
           arcoef = matrix(0, k, nb), parcor = matrix(0, k, nb), PACKAGE = "Quavlen")
}

# Each block's PARCOR output is the partial autocorrelation function of its AR output, as R
# computes it; this holds for limited blocks too, whose AR model is rebuilt from the limited
# PARCOR. The series has coefficients that move through the sample and ends as a random walk,
# so some blocks reach the limit.
set.seed(42)
n <- 1200
a1 <- seq(0.2, 0.9, length.out = n)
e <- rnorm(n)
y <- numeric(n)
for (t in 4:900) y[t] <- a1[t] * y[t - 1] - 0.2 * y[t - 2] + 0.15 * y[t - 3] + e[t]
for (t in 901:n) y[t] <- y[t - 1] + e[t]
fit <- tvar_engine(y, k = 3L, m = 1L, nspan = 20L)
expect_true(all(abs(fit$parcor) <= 0.95))
expect_true(any(fit$parcor == 0.95))
pacf_of_ar <- apply(fit$arcoef, 2, function(a) ARMAacf(ar = a, lag.max = 3, pacf = TRUE))
expect_equal(pacf_of_ar, fit$parcor, tolerance = 1e-8, check.attributes = FALSE)
expect_equal(fit$aic, 2 * (3 + 2) - 2 * fit$loglik)

# A long stationary AR(2) series: with both trend orders every block's smoothed coefficients
# lie close to the least-squares estimates of a constant AR(2) model.
set.seed(7)
x <- as.numeric(arima.sim(list(ar = c(0.6, -0.3)), n = 4000))
ols <- ar.ols(x, aic = FALSE, order.max = 2, demean = FALSE, intercept = FALSE)
for (m in 1:2) {
  fit <- tvar_engine(x, k = 2L, m = m, nspan = 20L)
  expect_equal(dim(fit$arcoef), c(2L, 200L))
  # The random walk with the smallest tau2 is nearly one constant model; the second-order trend
  # still bends a little.
  tolerance <- if (m == 1) 1e-3 else 0.05
  expect_true(max(abs(fit$arcoef - as.vector(ols$ar))) < tolerance, info = paste("m =", m))
  expect_true(abs(fit$sigma2 - ols$var.pred) < 0.05 * ols$var.pred, info = paste("m =", m))
}

# Out of domain (block length 0): NaN results, tau2 and the coefficient arrays untouched.
bad <- .Fortran("tvaromp", as.double(x[1:50]), 50L, 2L, 1L, 0L, 0L, 0L, 0L, 0, 0,
                tau2 = 0.3, sigma2 = 0, loglik = 0, aic = 0, arcoef = rep(5, 4),
                parcor = rep(5, 4), PACKAGE = "Quavlen")
expect_true(is.nan(bad$sigma2) || is.na(bad$sigma2))
expect_true(is.na(bad$loglik) && is.na(bad$aic))
expect_identical(bad$tau2, 0.3)
expect_identical(bad$arcoef, rep(5, 4))
