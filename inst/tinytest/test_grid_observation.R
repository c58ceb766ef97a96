# The grid likelihood under heavy-tailed and mixture observation laws, against a dense lattice
# that shares no code with the filter, and under the normal law against stats::KalmanLike.
library(Quavlen)
internal <- asNamespace("Quavlen")
grid <- internal$grid_trend_loglik

# A level walking from x(0) = 0 on one fixed lattice of width h over [-12, 20], the kernel
# sampled from stats' density of the system noise (`step`), a full matrix product a step.
brute <- function(y, step, density, h = 0.04) {
  x <- seq(-12, 20, by = h)
  kernel <- h * step(outer(x, x, "-"))
  f <- as.numeric(abs(x) < h / 2)
  ll <- 0
  for (v in y) {
    f <- as.numeric(kernel %*% f)
    if (is.na(v)) next
    w <- f * density(v - x)
    ll <- ll + log(sum(w))
    f <- w / sum(w)
  }
  ll
}
set.seed(3)
y <- cumsum(rnorm(40, sd = 0.3)) + rnorm(40)
y[c(10, 25)] <- y[c(10, 25)] + c(7, -6)   # two outliers
y[18] <- NA
laws <- list(
  cauchy = list(args = list(obsnoise = "cauchy", obsvar = 0.5),
                density = function(e) dcauchy(e, scale = sqrt(0.5))),
  t = list(args = list(obsnoise = "t", obsvar = 0.7, obsdf = 3.5),
           density = function(e) dt(e / sqrt(0.7), df = 3.5) / sqrt(0.7)),
  t_wide = list(args = list(obsnoise = "t", obsvar = 1, obsdf = 60),
                density = function(e) dt(e, df = 60)),
  mixture = list(args = list(obsnoise = "mixture", obsvar = 0.6, obsmixprob = 0.9,
                             obsmixvar = 20),
                 density = function(e) 0.9 * dnorm(e, sd = sqrt(0.6)) +
                   0.1 * dnorm(e, sd = sqrt(20))))
# System noises of squared scale 0.09 (t: with 4 degrees of freedom, and across the missing
# value, two steps of it).
noises <- list(normal = list(args = list(noise = "normal"),
                             step = function(u) dnorm(u, sd = 0.3)),
               cauchy = list(args = list(noise = "cauchy"),
                             step = function(u) dcauchy(u, scale = 0.3)),
               t = list(args = list(noise = "t", sysdf = 4),
                        step = function(u) dt(u / 0.3, df = 4) / 0.3))
for (noise in names(noises)) {
  for (law in names(laws)) {
    got <- do.call(grid, c(list(y, sysvar = 0.09, init = "zero"), noises[[noise]]$args,
                           laws[[law]]$args))
    want <- brute(y, noises[[noise]]$step, laws[[law]]$density)
    expect_equal(got, want, tolerance = 1e-4, scale = 1, info = paste(noise, law))
  }
}

# Heavy-tailed observations and a mixture noise whose wide component refills the lattice; the
# heavy law's windows still hold the level after a jump of 40 scales (no -Inf).
jumpy <- c(y[1:20], y[21:40] + 40)
for (law in names(laws)) {
  got <- do.call(grid, c(list(jumpy, sysvar = 0.05, noise = "mixture", mixprob = 0.95,
                              mixvar = 400, init = "zero"), laws[[law]]$args))
  expect_true(is.finite(got), info = law)
}

# The normal law: the Kalman filter of the local level model from a normal start (Pn, the
# first prediction's variance, is the start's plus a step's). KalmanLike reports the likelihood
# with the variance scale concentrated out: Lik = (log s2 + sum(log F) / n) / 2, s2 = ssq / n.
kalman <- function(y, obsvar, sysvar, initvar) {
  k <- stats::KalmanLike(y, list(T = matrix(1), Z = 1, h = obsvar, V = matrix(sysvar),
                                 a = 0, P = matrix(initvar), Pn = matrix(initvar + sysvar)))
  n <- sum(!is.na(y))
  -0.5 * n * (2 * k$Lik - log(k$s2) + k$s2 + log(2 * pi))
}
for (v in list(c(1, 0.09, 4), c(0.3, 2, 0.5))) {
  expect_equal(grid(y, v[1L], v[2L], init = "normal", initvar = v[3L]),
               kalman(y, v[1L], v[2L], v[3L]), tolerance = 1e-7, scale = 1,
               info = paste(v, collapse = " "))
}

# Out of the domain: -Inf with the reason.
for (bad in list(list(obsnoise = "t", obsdf = 0), list(obsnoise = "t", obsdf = Inf),
                 list(obsnoise = "mixture", obsmixprob = 1.5, obsmixvar = 4),
                 list(obsnoise = "mixture", obsmixprob = 0.5, obsmixvar = 0))) {
  got <- do.call(grid, c(list(y, 1, 0.1), bad))
  expect_identical(attr(got, "reason"), "parameters outside the model's domain",
                   info = paste(unlist(bad), collapse = " "))
}
