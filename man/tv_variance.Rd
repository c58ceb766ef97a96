\name{tv_variance}
\alias{tv_variance}
\alias{print.tv_variance}
\alias{summary.tv_variance}
\alias{print.summary.tv_variance}
\alias{plot.tv_variance}
\alias{logLik.tv_variance}
\alias{coef.tv_variance}
\alias{fitted.tv_variance}
\alias{residuals.tv_variance}
\title{Time-Varying Variance}
\description{
  Estimates a slowly changing variance of a zero-mean series. Each pair of consecutive values is
  reduced to the logarithm of its mean square; a trend model of order 1, 2 or 3 is fitted to
  that log series by a Kalman filter whose observation noise has the variance
  \eqn{\pi^2/6}{pi^2 / 6} of the log of a unit exponential variable, the system noise variance
  \eqn{\tau^2}{tau2} being chosen among 19 candidates by maximum likelihood; the smoothed trend
  plus Euler's constant is the log variance of each pair.
}
\usage{
tv_variance(y, trend = 1, grid = NULL)

\method{print}{tv_variance}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{tv_variance}(object, \dots)
\method{print}{summary.tv_variance}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{tv_variance}(x, main = NULL, col = "steelblue", \dots)
\method{logLik}{tv_variance}(object, \dots)
\method{coef}{tv_variance}(object, \dots)
\method{fitted}{tv_variance}(object, \dots)
\method{residuals}{tv_variance}(object, \dots)
}
\arguments{
  \item{y}{the series, centred (for instance returns or differences): a numeric vector or a
    univariate \code{ts} of at least 20 values, so that the initial window, the first
    \code{length(y) \%/\% 20} pairs, is not empty. Missing values are allowed except in that
    window, which sets the initial state; a pair with a missing value is skipped by the filter.
    Infinite values are not allowed.}
  \item{trend}{the trend order: 1, 2 or 3.}
  \item{grid}{the candidate values of \eqn{\tau^2}{tau2}: \code{NULL} for the powers of two
    \eqn{2^{-1}, \dots, 2^{-19}}{2^-1, ..., 2^-19} (trend 1) or
    \eqn{2^{-6}, \dots, 2^{-24}}{2^-6, ..., 2^-24} (trend 2 or 3), or \code{c(base, step)} for
    the 19 values \code{base + (-8:10) * step}, all of which must be non-negative.}
  \item{x, object}{a \code{tv_variance} result (or its summary).}
  \item{digits}{number of significant digits to print.}
  \item{main}{title of the first panel.}
  \item{col}{colour of the standard deviation and its band.}
  \item{\dots}{further arguments, passed to \code{\link{plot.default}} by the plot method and
    ignored by the others.}
}
\details{
  The AIC is \eqn{-2 \log L + 2(m + 2)}{-2 log L + 2 (m + 2)} for trend order m, so
  \code{logLik} reports \code{trend + 2} degrees of freedom and \code{AIC(fit)} equals
  \code{fit$aic}. The plot shows the series, the estimated standard deviation with the band of
  one standard error of the smoothed trend, and the standardised series.
}
\value{
  An object of class \code{"tv_variance"}, a list with
  \item{call, y, trend_order, grid}{the call, the series and the settings.}
  \item{npairs}{the number of pairs, \code{length(y) \%/\% 2}.}
  \item{variance, sd}{the estimated variance and standard deviation of each pair.}
  \item{standardized}{the series divided by the standard deviation of its pair (\code{NA} for a
    missing value and for the last value of a series of odd length, which belongs to no pair).}
  \item{log_ms}{the log mean squares of the pairs (\code{NA} for a pair with a missing value).}
  \item{bands}{a matrix of the smoothed trend of \code{log_ms} (column \code{"trend"}) and the
    trend minus and plus one standard error (\code{"lower"}, \code{"upper"}).}
  \item{residuals}{\code{log_ms} minus the trend.}
  \item{tau2}{the selected system noise variance.}
  \item{sigma2}{the mean squared standardised innovation of the selected model.}
  \item{loglik, aic}{the log-likelihood and the AIC.}
  The per-pair results are \code{ts} objects whose times are those of the first value of each
  pair (frequency halved). \code{coef} returns \code{tau2}; \code{fitted} the smoothed trend
  of the log mean squares; \code{residuals} the log mean squares minus it.
}
\seealso{\code{\link{tv_ar}}, \code{\link{Quavlen-package}}}
\examples{
# Daily log returns of the DAX.
r <- diff(log(EuStockMarkets[, "DAX"]))
fit <- tv_variance(r)
summary(fit)
plot(fit)
AIC(fit)

# A series whose standard deviation doubles half way.
set.seed(4)
y <- rnorm(400, sd = rep(c(1, 2), each = 200))
fit2 <- tv_variance(y, trend = 2)
plot(fit2)
}
\keyword{ts}
\keyword{models}
