\name{tv_ar}
\alias{tv_ar}
\alias{print.tv_ar}
\alias{summary.tv_ar}
\alias{print.summary.tv_ar}
\alias{plot.tv_ar}
\alias{logLik.tv_ar}
\alias{coef.tv_ar}
\alias{fitted.tv_ar}
\alias{residuals.tv_ar}
\title{Time-Varying Autoregressive Model}
\description{
  Fits an autoregressive model
  \eqn{y_t = a_1 y_{t-1} + \dots + a_k y_{t-k} + e_t}{y(t) = a1 y(t-1) + ... + ak y(t-k) + e(t)}
  whose coefficients are constant within consecutive blocks of \code{span} observations and
  follow a trend model of order 1 (random walk) or 2 from block to block. The variance ratio
  \eqn{\tau^2}{tau2} of the system noise to the observation noise is chosen on a grid by maximum
  likelihood with a Kalman filter; the coefficients are then smoothed over the blocks. Every
  block's PARCOR coefficients are limited to \eqn{\pm 0.95}{+-0.95}, so each reported AR model is
  stationary.
}
\usage{
tv_ar(y, order = 2, trend = 1, span = NULL, grid = NULL, marks = NULL)

\method{print}{tv_ar}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{tv_ar}(object, \dots)
\method{print}{summary.tv_ar}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{tv_ar}(x, which = c("both", "spectrum", "parcor"), nf = 201L, col = NULL,
     main = NULL, \dots)
\method{logLik}{tv_ar}(object, \dots)
\method{coef}{tv_ar}(object, \dots)
\method{fitted}{tv_ar}(object, \dots)
\method{residuals}{tv_ar}(object, \dots)
}
\arguments{
  \item{y}{the series: a numeric vector or a univariate \code{ts}, finite values only. Missing
    values are not allowed: each value is a lagged regressor of the values after it.}
  \item{order}{the AR order k, a whole number from 0.}
  \item{trend}{the trend order of each coefficient: 1 or 2.}
  \item{span}{the block length; by default \code{max(1, min(20, length(y) \%/\% 10))}. The
    series must hold at least one whole block after its first \code{order} values, that is
    \code{length(y) >= (order \%/\% span + 1) * span}, and the whole blocks must reach beyond
    the first \code{order * trend} values. The last \code{length(y) \%\% span} values belong to no
    block and are not used.}
  \item{grid}{the candidate values of \eqn{\tau^2}{tau2}: \code{NULL} for the nine powers of ten
    \eqn{10^{-1}, \dots, 10^{-9}}{1e-1, ..., 1e-9} (trend 1) or
    \eqn{10^{-2}, \dots, 10^{-10}}{1e-2, ..., 1e-10} (trend 2), or \code{c(base, step)} for the
    19 values \code{base + (-8:10) * step}, which must all be non-negative
    (\code{c(tau2, 0)} fits one given value).}
  \item{marks}{observation indices (from 1 to the end of the last whole block) at which the
    coefficients may change abruptly: the block that contains each marked observation starts
    from a diffuse state. Marks in the blocks before the first filtered one have no effect.}
  \item{x, object}{a \code{tv_ar} result (or its summary).}
  \item{digits}{number of significant digits to print.}
  \item{which}{what to plot: \code{"both"}, \code{"spectrum"} or \code{"parcor"}.}
  \item{nf}{number of frequencies from 0 to 0.5 at which the spectrum is drawn.}
  \item{col}{colours of the spectrum image (default: a yellow-to-red palette).}
  \item{main}{title of the spectrum panel.}
  \item{\dots}{further arguments, passed to \code{\link{image}} by the plot method and ignored
    by the others.}
}
\details{
  The plot shows the time-varying power spectrum,
  \eqn{\log_{10} \sigma^2 / |1 - \sum_l a_l e^{-2\pi i l f}|^2}{log10 of sigma2 / |1 - sum_l a_l
  exp(-2 pi i l f)|^2}, of every block as an image over time and frequency (in cycles per
  observation), and the PARCOR coefficients of every block.

  The AIC is \eqn{-2 \log L + 2(k + 2)}{-2 log L + 2 (k + 2)}, so \code{logLik} reports
  \code{order + 2} degrees of freedom and \code{AIC(fit)} equals \code{fit$aic}.

  When no candidate gives a usable log-likelihood, a warning is given and the coefficients are
  not numbers.
}
\value{
  An object of class \code{"tv_ar"}, a list with
  \item{call, y, order, trend, span, grid}{the call and the settings.}
  \item{nblocks}{the number of blocks, \code{length(y) \%/\% span}.}
  \item{marks}{the marked observations.}
  \item{tau2}{the selected variance ratio.}
  \item{sigma2}{the estimated observation-noise variance.}
  \item{loglik, aic}{the log-likelihood and the AIC.}
  \item{arcoef, parcor}{the AR and PARCOR coefficients, one row per block and one column per
    lag, as a \code{ts} whose times are the starts of the blocks (on the time base of \code{y}
    when it is a \code{ts}; the frequency is that of \code{y} divided by \code{span}).}
  \code{coef} returns \code{arcoef}; \code{fitted} the one-step predictions with each block's
  coefficients (\code{NA} for the first \code{order} values and the values after the last
  block); \code{residuals} the series minus them.
}
\seealso{\code{\link{tv_variance}}, \code{\link{Quavlen-package}}}
\examples{
# An AR(2) series whose spectral peak moves from frequency 0.1 to 0.3.
set.seed(3)
n <- 600
freq <- seq(0.1, 0.3, length.out = n)
y <- numeric(n)
for (t in 3:n) y[t] <- 2 * 0.95 * cos(2 * pi * freq[t]) * y[t - 1] - 0.95^2 * y[t - 2] + rnorm(1)
fit <- tv_ar(y, order = 2, span = 20)
summary(fit)
plot(fit)
AIC(fit)

# A series that ships with R.
fit_lh <- tv_ar(lh, order = 1, span = 4)
coef(fit_lh)
}
\keyword{ts}
\keyword{models}
