# Exact references for the trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t) with a uniform
# start over the range of the data, for the tests of the estimation and the log-likelihood:
# a grid filter on `points` cells (the noise law's cell probabilities from its distribution
# function, so a noise narrower than a cell keeps its mass), and its maximum by Nelder-Mead.
grid_trend_loglik <- function(y, obsvar, sysvar, noise = "normal", mixprob = 1, mixvar = 1,
                              points = 600L) {
  pad <- max(0.25 * diff(range(y)), 4 * sqrt(obsvar))
  g <- seq(min(y) - pad, max(y) + pad, length.out = points)
  d <- g[2L] - g[1L]
  cdf <- switch(noise,
    normal = function(x) pnorm(x, sd = sqrt(sysvar)),
    cauchy = function(x) pcauchy(x, scale = sqrt(sysvar)),
    mixture = function(x) mixprob * pnorm(x, sd = sqrt(sysvar)) +
      (1 - mixprob) * pnorm(x, sd = sqrt(mixvar)))
  # move[i, j]: from cell j to cell i; the laws are symmetric, so lower tails keep the digits.
  offset <- -abs(outer(g, g, "-"))
  move <- cdf(offset + d / 2) - cdf(offset - d / 2)
  p <- as.numeric(g >= min(y) & g <= max(y))
  p <- p / sum(p)
  ll <- 0
  for (t in seq_along(y)) {
    w <- as.numeric(move %*% p) * dnorm(y[t], g, sqrt(obsvar))
    ll <- ll + log(sum(w))
    p <- w / sum(w)
  }
  ll
}

grid_trend_maximum <- function(y, noise, start) {
  f <- function(u) {
    p <- as.list(exp(u))
    -grid_trend_loglik(y, p$obsvar, p$sysvar, noise)
  }
  -optim(log(start), f, control = list(reltol = 1e-9))$value
}
