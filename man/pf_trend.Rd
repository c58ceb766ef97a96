\name{pf_trend}
\alias{pf_trend}
\alias{print.pf_trend}
\alias{summary.pf_trend}
\alias{print.summary.pf_trend}
\alias{plot.pf_trend}
\alias{logLik.pf_trend}
\alias{coef.pf_trend}
\alias{fitted.pf_trend}
\alias{residuals.pf_trend}
\title{Particle Filter and Smoother for the Trend Model}
\description{
  Monte Carlo (particle) filtering with fixed-lag smoothing of the first-order trend model
  \deqn{x_t = x_{t-1} + v_t, \qquad y_t = x_t + e_t, \qquad e_t \sim N(0, \mathrm{obsvar}),}{x(t) = x(t-1) + v(t),  y(t) = x(t) + e(t),  e(t) ~ N(0, obsvar),}
  whose system noise \eqn{v_t}{v(t)} is normal, Cauchy or a two-component normal mixture. The
  result holds the particle estimate of the log-likelihood and, for every time point, seven
  quantiles of the smoothed distribution of the level.
}
\usage{
pf_trend(y, obsvar, sysvar, noise = c("normal", "cauchy", "mixture"),
         mixprob = NULL, mixvar = NULL,
         init = c("uniform", "normal", "cauchy", "zero"), initvar = NULL,
         npart = 10000, lag = NULL, range = NULL, seed = NULL)

\method{print}{pf_trend}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{pf_trend}(object, \dots)
\method{print}{summary.pf_trend}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{pf_trend}(x, main = NULL, xlab = "Time", ylab = "", col = "steelblue", \dots)
\method{logLik}{pf_trend}(object, \dots)
\method{coef}{pf_trend}(object, \dots)
\method{fitted}{pf_trend}(object, \dots)
\method{residuals}{pf_trend}(object, \dots)
}
\arguments{
  \item{y}{the series: a numeric vector or a univariate \code{ts}, at least one value, all
    finite. Missing values are not allowed: the filter has no treatment for them.}
  \item{obsvar}{variance of the observation noise, a positive number.}
  \item{sysvar}{variance of the normal system noise; for Cauchy noise the square of its scale;
    for the mixture the variance of its first component. Zero or positive.}
  \item{noise}{distribution of the system noise: \code{"normal"}, \code{"cauchy"} or
    \code{"mixture"}.}
  \item{mixprob}{for \code{noise = "mixture"}: the probability of the first component (variance
    \code{sysvar}), from 0 to 1.}
  \item{mixvar}{for \code{noise = "mixture"}: the variance of the second component.}
  \item{init}{initial distribution of the particles: \code{"uniform"} over the range of the
    data, \code{"normal"} with mean 0 and variance \code{initvar}, \code{"cauchy"} centred at 0
    with scale \code{sqrt(initvar)}, or \code{"zero"} (every particle at 0).}
  \item{initvar}{variance (or squared Cauchy scale) of the initial distribution; needed for
    \code{init = "normal"} and \code{"cauchy"}.}
  \item{npart}{number of particles, a whole number from 1 to 2147483647.}
  \item{lag}{fixed lag of the smoother, from 0 (the filter) to \code{length(y)}; by default
    \code{min(20, length(y))}.}
  \item{range}{\code{c(lower, upper)}: the range of the 1000-bin histogram from which the
    quantiles are read. By default the data range widened by a quarter of its width, and by at
    least three observation-noise standard deviations, on each side. Particles outside the range
    are counted in the first or last bin.}
  \item{seed}{seed of the generator: \code{NULL} (default) takes one from R's generator, so that
    \code{set.seed()} makes a run repeatable; a whole number is used as given; a negative number
    seeds from the clock.}
  \item{x, object}{a \code{pf_trend} result (or its summary, for the print method of a summary).}
  \item{digits}{number of significant digits to print.}
  \item{main, xlab, ylab}{titles of the plot.}
  \item{col}{colour of the median and its bands.}
  \item{\dots}{further arguments, passed to \code{\link{plot.default}} by the plot method and
    ignored by the others.}
}
\details{
  The log-likelihood is the particle estimate \eqn{\sum_t \log(S_t / \mathrm{npart})}{sum over t
  of log(S(t) / npart)}, where \eqn{S_t}{S(t)} is the sum of the particles' observation densities
  at time t. It is a random quantity: maximise it over the variances with a large number of
  particles and a fixed seed.

  \code{logLik} reports as degrees of freedom the number of parameters that are chosen by
  maximising that log-likelihood: the two variances, and in addition \code{mixprob} and
  \code{mixvar} for mixture noise. The initial distribution is not counted.
}
\value{
  \code{pf_trend} returns an object of class \code{"pf_trend"}, a list with
  \item{call}{the call.}
  \item{y}{the series (a \code{ts} when \code{y} was one).}
  \item{quantiles}{a matrix (a \code{ts} on the time base of \code{y} when it was one) of
    \code{length(y)} rows and 7 columns: the quantiles for the probabilities 0.0013, 0.0227,
    0.1587, 0.5, 0.8413, 0.9773 and 0.9987 of the level at each time given the observations up to
    \code{lag} steps later (the median and the \eqn{\pm 1, 2, 3}{+-1, 2, 3} standard-deviation
    bands of a normal distribution).}
  \item{probabilities}{the seven probabilities of the columns of \code{quantiles}.}
  \item{loglik}{the log-likelihood.}
  \item{nobs, npart, lag, noise, init, obsvar, sysvar, mixprob, mixvar, initvar, range, seed}{
    the settings used (\code{seed} is the seed actually passed, also when it was drawn from R's
    generator).}
  \code{summary} returns an object of class \code{"summary.pf_trend"}; \code{coef} the vector of
  variances (and mixture parameters); \code{fitted} the smoothed median of the level;
  \code{residuals} the series minus it; \code{logLik} an object of class \code{"logLik"}.
}
\seealso{\code{\link{pf_nonlinear}}, \code{\link{Quavlen-package}}}
\examples{
set.seed(1)
fit <- pf_trend(Nile, obsvar = 15000, sysvar = 1500, npart = 2000)
fit
summary(fit)
plot(fit)
AIC(fit)

# Cauchy system noise lets the level drop at 1899 in one step and stay flat elsewhere.
fit_c <- pf_trend(Nile, obsvar = 15000, sysvar = 4, noise = "cauchy", npart = 2000,
                  seed = 11)
plot(fit_c)
c(normal = logLik(fit), cauchy = logLik(fit_c))
}
\keyword{ts}
\keyword{models}
