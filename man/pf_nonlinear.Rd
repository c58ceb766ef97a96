\name{pf_nonlinear}
\alias{pf_nonlinear}
\alias{print.pf_nonlinear}
\alias{summary.pf_nonlinear}
\alias{print.summary.pf_nonlinear}
\alias{plot.pf_nonlinear}
\alias{logLik.pf_nonlinear}
\alias{coef.pf_nonlinear}
\alias{fitted.pf_nonlinear}
\alias{residuals.pf_nonlinear}
\alias{nobs.pf_nonlinear}
\alias{as.data.frame.pf_nonlinear}
\alias{tidy.pf_nonlinear}
\alias{glance.pf_nonlinear}
\title{Particle Filter and Smoother for the Nonlinear Benchmark Model}
\description{
  Monte Carlo (particle) filtering with fixed-lag smoothing of the nonlinear benchmark model,
  checked against (or replaced by) its exact filter and smoother on a lattice
  \deqn{x_t = 0.5 x_{t-1} + \frac{25 x_{t-1}}{1 + x_{t-1}^2} + 8 \cos(1.2 t) + v_t, \qquad
    y_t = \frac{x_t^2}{20} + e_t,}{x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),  y(t) = x(t)^2 / 20 + e(t),}
  with \eqn{v_t \sim N(0, \mathrm{sysvar})}{v(t) ~ N(0, sysvar)},
  \eqn{e_t \sim N(0, \mathrm{obsvar})}{e(t) ~ N(0, obsvar)} and
  \eqn{x_0 \sim N(0, 5)}{x(0) ~ N(0, 5)}. Only the two variances are free; t counts the
  observations from 1.
}
\usage{
pf_nonlinear(y, obsvar = 1, sysvar = 10, npart = 10000, lag = NULL, range = NULL,
             seed = NULL, replicates = 1, search_npart = NULL,
             method = c("particle", "exact"), parallel = c("auto", "future", "session"))

\method{print}{pf_nonlinear}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{pf_nonlinear}(object, digits = NULL, \dots)
\method{print}{summary.pf_nonlinear}(x, digits = NULL, \dots)
\method{plot}{pf_nonlinear}(x, true_state = NULL, which = c("observations", "state"),
     main = NULL, xlab = NULL, ylab = NULL, xlim = NULL, ylim = NULL, type = "l",
     col = "steelblue", legend = "auto", \dots)
\method{logLik}{pf_nonlinear}(object, \dots)
\method{coef}{pf_nonlinear}(object, \dots)
\method{fitted}{pf_nonlinear}(object, \dots)
\method{residuals}{pf_nonlinear}(object, type = c("innovation", "response"), \dots)
\method{nobs}{pf_nonlinear}(object, \dots)
\method{as.data.frame}{pf_nonlinear}(x, row.names = NULL, optional = FALSE, \dots)
\method{tidy}{pf_nonlinear}(x, \dots)
\method{glance}{pf_nonlinear}(x, \dots)
}
\arguments{
  \item{y}{the series: a numeric vector, a univariate \code{ts}, or a \code{zoo} or \code{xts}
    series with one column (the results keep its time base or index), finite values and
    missing ones (\code{NA}), at least one not missing. A missing value is predicted over, as
    in \code{\link{pf_trend}}: it adds nothing to the log-likelihood and every particle keeps
    its trajectory. Infinite values are an error.}
  \item{obsvar}{variance of the observation noise, positive; 1 in the usual benchmark.
    \code{NULL}: estimated by maximising the exact log-likelihood of the grid filter (see
    Details): the best of a few starts about the benchmark values 1 and 10 and the data's
    spread, then Nelder-Mead (Brent's method for one free variance) over the log variances,
    within 25 units of the benchmark values' logarithms. Every evaluation is kept in
    \code{estimation$profile}.}
  \item{sysvar}{variance of the system noise, zero or positive; 10 in the usual benchmark.
    \code{NULL}: estimated.}
  \item{npart}{number of particles, a whole number from 1 to 2147483647.}
  \item{lag}{fixed lag of the smoother, from 0 (the filter) to \code{length(y)}; by default
    \code{min(20, length(y))}.}
  \item{range}{\code{c(lower, upper)}, the range of the 1000-bin quantile histogram: finite,
    increasing and of finite width. By default symmetric about 0 with bound
    \eqn{1.1\sqrt{20(\max y + 4\sqrt{\mathrm{obsvar}})}}{1.1 sqrt(20 (max(y) + 4
    sqrt(obsvar)))}, which covers the states that the data support.}
  \item{seed}{seed of the generator, as for \code{\link{pf_trend}}: \code{NULL} draws one from
    R's generator; a negative seed (the clock) cannot be repeated.}
  \item{replicates}{number of independent runs; the log-likelihood is their mean, with its
    Monte Carlo standard error, as for \code{\link{pf_trend}}.}
  \item{parallel}{where the replicate runs go under a \pkg{future} plan, as for \code{\link{pf_trend}}: \code{"auto"} (to the
    plan's workers only when they are processes on this machine), \code{"future"} or
    \code{"session"}.}
  \item{search_npart}{unused, kept so that older calls still run: the variances are estimated
    by the exact likelihood, which needs no particles.}
  \item{method}{\code{"particle"} (the default) reports the particle smoother's quantiles and
    checks their 95\% band against the exact quantiles, with a warning when it holds less than
    90\% of the exact law at more than 5\% of the times; \code{"exact"} reports the exact
    quantiles of the grid smoother (at the same \code{lag}) as the fit's own, which
    \code{fitted}, \code{plot} and \code{as.data.frame} then follow.}
  \item{x, object}{a \code{pf_nonlinear} result (or its summary).}
  \item{digits}{number of significant digits to print; for \code{summary} and the print of a
    summary, \code{NULL} takes those given to \code{summary}, else
    \code{max(3, getOption("digits") - 3)}.}
  \item{true_state}{optional: the true states of a simulated series, drawn over the bands.}
  \item{which}{the panels to draw: \code{"observations"}, \code{"state"} or both (the
    default, one above the other).}
  \item{main, ylab}{titles, one per panel drawn (a single one titles the first panel);
    \code{NULL} gives the defaults.}
  \item{xlab, xlim}{for every panel.}
  \item{ylim}{the range of the state panel, or a list of one range (or \code{NULL}) per panel
    drawn.}
  \item{type}{for \code{plot}, how the observations are drawn (\code{"l"} by default); for
    \code{residuals}, \code{"innovation"} or \code{"response"} (see Details).}
  \item{col}{colour of the median and its bands.}
  \item{legend}{where the state panel's legend goes: \code{"auto"} (where it covers the fewest
    points), a position as for \code{\link{legend}}, or \code{FALSE}.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{\dots}{further graphics arguments, passed to \code{\link{plot.default}} for every
    panel by the plot method (a \code{Date} or \code{POSIXct} index is shown on a calendar axis
    unless \code{xaxt} is given); \code{print} ignores them and the other methods refuse
    them with an error that names them.}
}
\details{
  The state is on another scale than the observations, so the plot has two panels: the
  observations, and the smoothed state with its median and bands. As the observation depends on
  \eqn{x_t^2}{x(t)^2}, the smoothed distribution is often bimodal, and its median then lies
  between the two modes.

  The state is one-dimensional, so its exact law is computed on a lattice (a point-mass, or
  grid, filter and smoother in the compiled library): the lattice is symmetric about 0 with half
  width the largest of \eqn{41 + 20\sqrt{\mathrm{sysvar}}}{41 + 20 sqrt(sysvar)} (which the
  dynamics cannot leave but by a noise beyond 10 sd), \eqn{10\sqrt 5}{10 sqrt(5)} and
  \eqn{\sqrt{20(\max y + 10\sqrt{\mathrm{obsvar}})}}{sqrt(20 (max(y) + 10 sqrt(obsvar)))}
  (the states the data point to), and its cells are a third of the narrowest scale of the
  laws; cells where the drift is steep are split further. The log-likelihood is within a few
  1e-4 of a brute-force lattice. \code{logLik} (and so \code{AIC}, \code{vcov} and
  \code{confint}) reports this exact log-likelihood, with 2 degrees of freedom when both
  variances were estimated; the particle estimate is kept in \code{loglik_particle}.
  The exact quantiles at the run's lag are in \code{$exact} when the lattice work (cells times
  the kernel's band times \code{lag + 1} times \code{length(y)}) is at most 2e10, and skipped
  with a note in \code{exact_note} otherwise (an error with \code{method = "exact"}).

  \code{fitted} is the smoothed mean of the observation's signal,
  \eqn{E[x_t^2 \mid y] / 20}{E[x(t)^2 | y] / 20}, under the distribution that each row of
  quantiles describes (its quantile function linear in the normal score between the seven
  quantiles, as in \code{\link{predict.pf_nonlinear}}; computed in closed form). The median of
  the state would not serve: for a distribution bimodal about 0 its square is near 0.
  \code{residuals(type = "response")} is the series minus \code{fitted}; both are \code{NA}
  where \code{y} is missing. \code{residuals} (\code{type = "innovation"}, the default) are the
  normal scores of the one-step predictive distribution function at each observation, standard
  normal under the model (see \code{\link{forecast.pf_trend}}).

  The run warns as \code{pf_trend} does (underflowed weights with the first such step, bins too
  coarse for the bands when a narrower \code{range} would help, quantiles at the ends of
  \code{range}, an unreliable particle log-likelihood), and so do the methods of a fit whose
  weights all underflowed.
}
\section{Interrupts and progress}{
  Ctrl-C stops a long call within a fraction of a second through R's interrupt condition, and
  long work reports its progress through \pkg{progressr} (one step per likelihood evaluation of
  the variance search); the replicate runs are spread over future workers when a plan is set. See
  \code{\link{Quavlen-package}}, section \dQuote{Interrupts, progress and future workers}.
}
\value{
  An object of class \code{"pf_nonlinear"}, a list with \code{call}, \code{y},
  \code{quantiles} (\code{length(y)} rows, 7 columns, as for \code{\link{pf_trend}}),
  \code{probabilities}, \code{loglik}, \code{loglik_method} (\code{"exact"}; \code{"particle"}
  when \code{sysvar} is 0 or the lattice cannot hold the model), \code{method}, \code{exact},
  \code{exact_note},
  \code{loglik_particle}, \code{loglik_se}, \code{loglik_runs}, \code{loglik_check},
  \code{collapsed_at}, \code{unresolved}, \code{bin_width}, \code{nobs},
  \code{npart}, \code{lag}, \code{obsvar}, \code{sysvar}, \code{range}, \code{seed} (the seed
  actually used), \code{seeds}, \code{estimation} and \code{time_base} (as for
  \code{\link{pf_trend}}); \code{y}, \code{quantiles}, \code{fitted} and \code{residuals} are
  on the time base of \code{y} (\code{ts}, \code{zoo} or \code{xts} when it was one).
  \code{coef} returns the two variances, \code{nobs} the number of observations that are not
  missing,
  \code{as.data.frame} one row per time with \code{time}, \code{y} and the quantiles, and
  \code{tidy} and \code{glance} (for the \pkg{generics} package) the parameters and the fit as
  for \code{\link{pf_trend}}, without its \code{noise} column.
}
\seealso{\code{\link{predict.pf_nonlinear}}, \code{\link{pf_trend}},
  \code{\link{Quavlen-package}}}
\examples{
# Simulate the benchmark model.
set.seed(2)
n <- 100
x <- numeric(n)
prev <- rnorm(1, sd = sqrt(5))
for (t in 1:n) {
  x[t] <- 0.5 * prev + 25 * prev / (1 + prev^2) + 8 * cos(1.2 * t) + rnorm(1, sd = sqrt(10))
  prev <- x[t]
}
y <- x^2 / 20 + rnorm(n)

fit <- pf_nonlinear(y, npart = 2000, lag = 10)
summary(fit)
plot(fit, true_state = x)

# The observation variance estimated by maximum likelihood.
est <- pf_nonlinear(y, obsvar = NULL, npart = 2000)
coef(est)
confint(est)

# The exact smoothed quantiles as the fit's own.
exact <- pf_nonlinear(y, npart = 500, lag = 10, method = "exact")
plot(exact, true_state = x)
}
\keyword{ts}
\keyword{models}
