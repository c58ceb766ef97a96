\name{predict.pf_trend}
\alias{predict.pf_trend}
\alias{predict.pf_nonlinear}
\alias{print.quavlen_prediction}
\alias{as.data.frame.quavlen_prediction}
\title{Predictions from the Particle Filters}
\description{
  Forecasts one to \code{n.ahead} steps after the last observation of a \code{\link{pf_trend}}
  or \code{\link{pf_nonlinear}} fit: the predictive mean and standard error of the observation
  (as \code{\link{predict.StructTS}} gives them), interval bounds at the given levels, and
  predictive quantiles of the state and of the observation.
}
\usage{
\method{predict}{pf_trend}(object, n.ahead = 1, npaths = 10000, level = c(80, 95),
        h = NULL, seed = NULL, \dots)
\method{predict}{pf_nonlinear}(object, n.ahead = 1, npaths = 10000, level = c(80, 95),
        h = NULL, seed = NULL, \dots)
}
\arguments{
  \item{object}{a \code{pf_trend} or \code{pf_nonlinear} result.}
  \item{n.ahead}{number of steps ahead, a whole number from 1.}
  \item{npaths}{number of simulated paths, from 2; the paths' storage (six doubles each) goes
    through the memory check of \code{getOption("quavlen.max_cells")}
    (\link[=Quavlen-package]{Memory}).}
  \item{level}{levels of the intervals in per cent, numbers between 0 and 100 (all between 0
    and 1 are read as fractions), as the \pkg{forecast} package takes them.}
  \item{h}{the number of steps ahead under the \pkg{forecast} package's name; when given it
    is used instead of \code{n.ahead}.}
  \item{seed}{the seed of the simulated paths, a whole number; \code{NULL} (the default)
    derives one from the fit's seed, so that the same fit always gives the same forecasts.}
  \item{\dots}{not used: any argument given here is an error that names it.}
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
  at the times \eqn{T + h}{T + h} and \eqn{y = x^2/20 + e}{y = x^2 / 20 + e}. The paths draw
  from R's generator seeded by \code{seed}; R's generator is then put back exactly as it was
  (its \code{.Random.seed}, or none when there was none), so a forecast neither depends on nor
  changes the state of the user's random numbers.

  For \code{pf_trend} with normal or mixture noise, \code{pred} and \code{se} are exact for that
  distribution of the last state: the mean of the level stays where it is (a random walk's
  forecast is flat) and its variance grows by the variance of the system noise at each step, to
  which the observation variance is added. Otherwise \code{pred} and \code{se} are the mean and
  standard deviation of the simulated observations. For normal noise (and an initial
  distribution other than Cauchy) the forecast law of the observation is normal, and
  \code{lower} and \code{upper} are \code{pred} -+ \code{qnorm((1 + l/100)/2) * se} for each
  level l, with the moments taken from the fit's exact filtered distribution
  (\code{object$exact}) where it has one; they then agree with the exact Kalman forecast
  (\code{predict(StructTS(y, "level"))} with the same variances) up to the lattice's
  resolution, and widen with h without Monte Carlo wobble. Otherwise \code{lower} and
  \code{upper} are the simulated observations' quantiles at \eqn{(1 - l/100)/2}{(1 -
  l/100) / 2} and \eqn{(1 + l/100)/2}{(1 + l/100) / 2}. On the
  Nile the standard errors are within 0.1 per cent of the Kalman forecast's. Cauchy system noise has
  no mean or variance: for it \code{pred} is the median and \code{se} half the width of the
  central 68.27 per cent (which equals the sd for a normal law), as \code{centre} says.

  After a fit whose weights all underflowed, predict warns that the forecasts do not describe
  the state.
}
\value{
  A list of class \code{"quavlen_prediction"} (with \code{print} and \code{as.data.frame}
  methods, one row per step, and \code{autoplot} when \pkg{ggplot2} is installed) with
  \item{pred}{the predictive mean of the observation, a \code{ts} that continues the time base
    of the series (a plain series is continued at times \code{n + 1}, \dots), or for a
    \code{zoo} or \code{xts} series an object of its class whose index continues the series'
    at the median spacing of its index (on the next weekdays when the index holds business
    days: dates, or daily times, from Monday to Friday only).}
  \item{se}{its standard error, on the same time base.}
  \item{lower, upper}{matrices of \code{n.ahead} rows and one column per level (named as
    \code{"80\%"}), the bounds of the observation's intervals.}
  \item{level}{the levels, in per cent.}
  \item{state_pred, state_se}{the predictive mean and sd of the state.}
  \item{centre}{\code{"mean"}, or \code{"median"} for Cauchy noise (see Details).}
  \item{state, observation}{matrices of \code{n.ahead} rows and the seven quantiles of the
    predicted state and observation, for the probabilities of the fit, on the same time base as
    \code{pred}.}
  \item{probabilities, npaths, seed}{the probabilities, the number of paths and their seed.}
}
\seealso{\code{\link{pf_trend}}, \code{\link{pf_nonlinear}}, \code{\link{predict.ar}},
  \code{\link{forecast.pf_trend}} for objects of the \pkg{forecast} package}
\examples{
fit <- pf_trend(Nile, obsvar = 15000, sysvar = 1500, npart = 2000, seed = 1)
p <- predict(fit, h = 10)
p
head(as.data.frame(p), 3)
p$observation[, c("q2.27", "median", "q97.73")]
}
\keyword{ts}
