# The exact likelihood of the trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t), with a
# uniform start over the range of the data (init = "uniform"), by a grid filter: the level's
# distribution is held as the probabilities of `points` equal cells, the system noise moves
# them by a convolution with the noise law's cell probabilities (differences of its
# distribution function, so a noise narrower than a cell is still exact in its mass), and each
# observation weighs them by its normal density. Sourced by the accuracy benchmark.

noise_cdf <- function(noise, sysvar, mixprob, mixvar) {
  switch(noise,
    normal = function(x) stats::pnorm(x, sd = sqrt(sysvar)),
    cauchy = function(x) stats::pcauchy(x, scale = sqrt(sysvar)),
    mixture = function(x) mixprob * stats::pnorm(x, sd = sqrt(sysvar)) +
      (1 - mixprob) * stats::pnorm(x, sd = sqrt(mixvar)))
}

# A grid over the data range widened by a quarter of its width and four observation sd.
grid_setup <- function(y, points = 4000L, pad_sd = 4, obsvar = stats::var(y)) {
  pad <- max(0.25 * diff(range(y)), pad_sd * sqrt(obsvar))
  g <- seq(min(y) - pad, max(y) + pad, length.out = points)
  size <- 2L^ceiling(log2(3L * points))
  list(g = g, d = g[2L] - g[1L], n = points, size = size)
}

# `dense`: the convolution as a matrix product instead of by FFT, whose round-off (about 1e-16
# of the largest cell) hides predictive tails that an observation far out in them needs, as
# after a jump of ten system-noise sd.
grid_loglik <- function(y, obsvar, sysvar, noise = "normal", mixprob = 1, mixvar = 1,
                        grid = grid_setup(y), dense = FALSE) {
  if (!all(is.finite(c(obsvar, sysvar, mixprob, mixvar))) || obsvar <= 0 || sysvar <= 0 ||
      mixvar <= 0 || mixprob < 0 || mixprob > 1) return(-Inf)
  n <- grid$n
  d <- grid$d
  size <- grid$size
  offsets <- (-(n - 1L)):(n - 1L)
  cdf <- noise_cdf(noise, sysvar, mixprob, mixvar)
  # Every law is symmetric: cell probabilities from lower tails, which keep their digits far
  # out where differences of values near 1 would cancel.
  far <- -abs(offsets)
  kernel <- cdf((far + 0.5) * d) - cdf((far - 0.5) * d)
  kfft <- stats::fft(c(kernel, rep(0, size - length(kernel))))
  convolve_step <- function(p) {
    full <- Re(stats::fft(stats::fft(c(p, rep(0, size - n))) * kfft, inverse = TRUE)) / size
    pmax(full[n:(2L * n - 1L)], 0)
  }
  if (dense) {
    move <- matrix(kernel[outer(seq_len(n), seq_len(n), "-") + n], n, n)
    convolve_step <- function(p) as.numeric(move %*% p)
  }
  p <- as.numeric(grid$g >= min(y) & grid$g <= max(y))
  p <- p / sum(p)
  ll <- 0
  sdobs <- sqrt(obsvar)
  for (t in seq_along(y)) {
    p <- convolve_step(p)
    w <- p * stats::dnorm(y[t], grid$g, sdobs)
    s <- sum(w)
    if (!(s > 0)) return(-Inf)
    ll <- ll + log(s)
    p <- w / s
  }
  ll
}

# The maximum of grid_loglik over the free parameters (log variances, logit probability), by
# Nelder-Mead from each of `starts` (named vectors on the parameters' own scale).
grid_maximum <- function(y, noise, starts, grid = grid_setup(y), maxit = 400L) {
  free <- names(starts[[1L]])
  to <- function(p) ifelse(free == "mixprob", stats::qlogis(p), log(p))
  from <- function(u) stats::setNames(ifelse(free == "mixprob", stats::plogis(u), exp(u)), free)
  f <- function(u) {
    p <- as.list(from(u))
    -grid_loglik(y, p$obsvar, p$sysvar, noise,
                 mixprob = if (is.null(p$mixprob)) 1 else p$mixprob,
                 mixvar = if (is.null(p$mixvar)) 1 else p$mixvar, grid = grid)
  }
  values <- vapply(starts, function(s) f(to(s)), numeric(1))
  o <- stats::optim(to(starts[[which.min(values)]]), f,
                    control = list(maxit = maxit, reltol = 1e-10))
  o <- stats::optim(o$par, f, control = list(maxit = maxit %/% 2L, reltol = 1e-12))
  list(par = from(o$par), loglik = -o$value)
}
