\name{predict.pf_trend}
\alias{predict.pf_trend}
\alias{predict.pf_nonlinear}
\title{Predictions from the Particle Filters}
\description{
  Predictive quantiles of the state and of the observation one to \code{n.ahead} steps after
  the last observation of a \code{\link{pf_trend}} or \code{\link{pf_nonlinear}} fit.
}
\usage{
\method{predict}{pf_trend}(object, n.ahead = 1, npaths = 10000, \dots)
\method{predict}{pf_nonlinear}(object, n.ahead = 1, npaths = 10000, \dots)
}
\arguments{
  \item{object}{a \code{pf_trend} or \code{pf_nonlinear} result.}
  \item{n.ahead}{number of steps ahead, a whole number from 1.}
  \item{npaths}{number of simulated paths, from 2.}
  \item{\dots}{ignored.}
}
\details{
  The last row of \code{object$quantiles} describes the filtered distribution of the state at
  the last time given all observations. The particles themselves are not returned, so
  \code{npaths} states are drawn from the distribution that those seven quantiles describe: its
  quantile function is linear in the normal score \code{qnorm(p)} between the seven points and
  continues with the outer slopes beyond them (a normal distribution is reproduced exactly;
  the tails beyond the 0.0013 and 0.9987 quantiles are normal in shape). Each path is then
  carried forward through the model with the fit's parameters and system noise, and observed
  with its observation noise: for \code{pf_trend} \eqn{x_{T+h} = x_{T+h-1} + v}{x(T+h) =
  x(T+h-1) + v} and \eqn{y = x + e}{y = x + e}; for \code{pf_nonlinear} the benchmark recursion
  at the times \eqn{T + h}{T + h} and \eqn{y = x^2/20 + e}{y = x^2 / 20 + e}. The random numbers
  come from R's generator, so \code{set.seed()} makes a prediction repeatable.
}
\value{
  A list with
  \item{pred}{the median of the predicted observation, a \code{ts} that continues the time base
    of the series (a plain series is continued at times \code{n + 1}, \dots), or for a
    \code{zoo} or \code{xts} series an object of its class whose index continues the series'
    at the median spacing of its index.}
  \item{state, observation}{matrices of \code{n.ahead} rows and the seven quantiles of the
    predicted state and observation, for the probabilities of the fit, on the same time base as
    \code{pred}.}
  \item{probabilities, npaths}{the probabilities and the number of paths.}
}
\seealso{\code{\link{pf_trend}}, \code{\link{pf_nonlinear}}, \code{\link{predict.ar}}}
\examples{
set.seed(1)
fit <- pf_trend(Nile, obsvar = 15000, sysvar = 1500, npart = 2000)
p <- predict(fit, n.ahead = 10)
p$observation[, c("q2.27", "median", "q97.73")]
}
\keyword{ts}
