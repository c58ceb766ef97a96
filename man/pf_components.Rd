\name{pf_components}
\alias{pf_components}
\alias{print.pf_components}
\alias{summary.pf_components}
\alias{print.summary.pf_components}
\alias{plot.pf_components}
\alias{logLik.pf_components}
\alias{coef.pf_components}
\alias{fitted.pf_components}
\alias{residuals.pf_components}
\alias{nobs.pf_components}
\alias{predict.pf_components}
\alias{as.data.frame.pf_components}
\alias{tidy.pf_components}
\alias{glance.pf_components}
\alias{augment.pf_components}
\alias{autoplot.pf_components}
\title{Structural Component Models with Heavy-Tailed Noise}
\description{
  The basic structural model: a level (\code{trend = 1}) or a local linear trend
  (\code{trend = 2}), plus, for \code{period > 1}, the dummy seasonal component of
  \code{\link[stats]{StructTS}(type = "BSM")},
  \deqn{\mu_t = \mu_{t-1} + \beta_{t-1} + \eta_t, \quad \beta_t = \beta_{t-1} + \zeta_t, \quad
    \gamma_t = -\sum_{j=1}^{p-1} \gamma_{t-j} + \omega_t, \quad y_t = \mu_t + \gamma_t + e_t,}{
    level(t) = level(t-1) + slope(t-1) + v_level(t), slope(t) = slope(t-1) + v_slope(t),
    s(t) = -(s(t-1) + ... + s(t-p+1)) + v_seasonal(t), y(t) = level(t) + s(t) + e(t),}
  where each noise has its own law: normal, Cauchy, Student t or a two-component normal
  mixture. Every law is a scale mixture of normals, so the filter is Rao-Blackwellised: each
  particle draws the variances of a step from the laws and carries the exact Kalman filter of
  the state given them (a mixture Kalman filter). With normal laws this is the Kalman filter
  itself, and the fit is StructTS's: the same estimates, log-likelihood and smoothed
  components as \code{\link[stats]{tsSmooth}}.
}
\usage{
pf_components(y, trend = 1, period = stats::frequency(y), obsvar = NULL, sysvar = NULL,
              noise = "normal", obsnoise = "normal", df = 4, mixprob = 0.95,
              mixratio = 100, npart = 1000, lag = NULL, seed = NULL, nsmooth = 50,
              level = 0.95, estimate = c("auto", "normal", "particle"),
              grid = 10^seq(-3, 0.5, by = 0.5))

\method{print}{pf_components}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{pf_components}(object, \dots)
\method{print}{summary.pf_components}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{plot}{pf_components}(x, \dots)
\method{logLik}{pf_components}(object, \dots)
\method{coef}{pf_components}(object, \dots)
\method{fitted}{pf_components}(object, component = NULL, bands = FALSE, \dots)
\method{residuals}{pf_components}(object, type = c("innovation", "response"), \dots)
\method{nobs}{pf_components}(object, \dots)
\method{predict}{pf_components}(object, n.ahead = 1, npaths = 10000, level = c(80, 95),
        h = NULL, seed = NULL, \dots)
\method{as.data.frame}{pf_components}(x, row.names = NULL, optional = FALSE, \dots)
\method{tidy}{pf_components}(x, \dots)
\method{glance}{pf_components}(x, \dots)
\method{augment}{pf_components}(x, \dots)
\method{autoplot}{pf_components}(object, col = "steelblue", main = NULL, xlab = "Time",
         ylab = NULL, \dots)
}
\arguments{
  \item{y}{a numeric vector or univariate time series; missing values (not the first) are
    predicted over.}
  \item{trend}{1 for a level, 2 for a level and a slope.}
  \item{period}{the seasonal period; 1 for no seasonal component.}
  \item{obsvar}{the variance (for a heavy-tailed law the squared scale) of the observation
    error, at most \eqn{10^{100}}; \code{NULL} is estimated.}
  \item{sysvar}{\code{NULL}, or a vector named by the model's components (\code{"level"},
    \code{"slope"}, \code{"seasonal"}, as far as the model has them) of their variances
    (squared scales); a component not named, or \code{NA}, is estimated.}
  \item{noise}{the law of the system noise: one of \code{"normal"}, \code{"cauchy"},
    \code{"t"}, \code{"mixture"} for every component, or a vector named by component (the
    others normal).}
  \item{obsnoise}{the law of the observation error, one of the same.}
  \item{df}{the degrees of freedom of every \code{"t"} law, from 0.1 to \eqn{10^6}.}
  \item{mixprob, mixratio}{a mixture law is \eqn{N(0, v)} with probability \code{mixprob},
    else \eqn{N(0, \code{mixratio}\, v)}, \eqn{v} its variance (\code{mixratio} at most
    \eqn{10^6}).}
  \item{npart}{particles (with normal laws one is enough and one is run: the filter is
    exact).}
  \item{lag}{\code{NULL} smooths over the whole series; a whole number \eqn{L \ge 0} gives
    fixed-lag smoothing: the components at \eqn{t} given the data up to \eqn{t + L} (the
    last \eqn{L} times given all data; 0 gives the filtered components).}
  \item{seed}{the generator's seed (for \code{predict}, R's generator's); \code{NULL} takes
    one from R's generator (for \code{predict}, one derived from the fit).}
  \item{nsmooth}{lineages smoothed by the Kalman smoother at each window (at most
    \code{npart}).}
  \item{level}{for the fit, the probability of the smoothed bands; for \code{predict}, the
    levels of the forecast intervals in per cent.}
  \item{estimate}{how free variances are estimated: \code{"normal"} by the exact Kalman
    likelihood of the model with normal laws; \code{"particle"} besides, the free variances of
    heavy-tailed noises (all free variances when every law is normal) by the particle
    likelihood over a grid; \code{"auto"} is \code{"particle"} when a heavy-tailed noise has
    a free variance, \code{"normal"} otherwise.}
  \item{grid}{the multipliers of the grid search (at least 3, increasing): each searched
    variance takes the values \code{grid} times its normal estimate (times
    \code{var(y) / 10^4} where that estimate is 0).}
  \item{x, object}{a fit.}
  \item{digits}{significant digits printed.}
  \item{component}{\code{NULL} (the signal: level plus seasonal) or a component name.}
  \item{bands}{whether \code{fitted} returns the mean with its lower and upper band.}
  \item{type}{\code{"innovation"}: the standardised one-step innovations (with normal laws
    those of the exact Kalman filter, equal to \code{residuals(StructTS())}; with other laws the
    normal scores \code{qnorm(u)} of the distribution function u of the particle filter's
    one-step predictive law at the observation, see \code{\link{forecast.pf_components}});
    \code{"response"}: y minus the smoothed signal (level plus seasonal).}
  \item{n.ahead, h}{forecast horizon (\code{h} as the forecast package names it).}
  \item{npaths}{simulated paths of the forecast.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{col}{the colour of the bands and means of \code{autoplot}.}
  \item{main, xlab, ylab}{the title and axis labels of \code{autoplot}, as in \code{plot()}.}
  \item{\dots}{passed to \code{\link{plot}}; for the other methods any argument is an
    error.}
}
\details{
  \strong{Estimation.} Variances not given are estimated by maximising the exact Kalman
  likelihood of the model with normal laws (\code{\link[stats]{KalmanLike}} on the model built
  as \code{StructTS} builds it, variances scaled by \code{var(y) / 100}, the state before the
  first observation at \code{y[1]} with covariance \eqn{10^6} \code{var(y) / 100} in every
  entry). The variance (squared scale) of a heavy-tailed noise left free is then estimated by
  maximising the particle log-likelihood over the product grid of \code{grid} times the
  normal estimates, every grid point run with the same \code{seed} (common random numbers:
  the differences between points carry much less Monte Carlo error than the values), with
  \code{npart} particles; the free variances of normal noises keep their normal estimates. A
  normal estimate absorbs the tails and is too large for a heavy-tailed law, hence a grid
  reaching a thousand times below it. An optimum at the edge of the grid gives a warning
  (widen \code{grid} or give the variance). The Monte Carlo error is reported by
  \code{print} and \code{summary}: the standard deviation of the best point's log-likelihood
  over the grid seed and four other seeds (five runs), and the range of each estimate over the grid points within
  two such standard deviations of the best (\code{fit$grid_search} holds the grid, every
  point's log-likelihood and these). A grid search needs a \code{seed} of at least 0, and
  refuses more than 4096 points. (The exact likelihood of a lattice is not available for a
  state of several dimensions.) A Cauchy level with a small squared scale follows a level shift within
  one step, where the normal model spreads it over several.

  \strong{Log-likelihood.} With normal laws \code{logLik} is the exact Kalman log-likelihood
  (StructTS's); otherwise it is the particle estimate, the log of the mean predictive density
  of each step. \code{pf_trend}'s log-likelihood includes the first observation under the run's
  initial distribution (\code{init}), while \code{pf_components} and \code{StructTS} condition
  on a diffuse start, so their AICs are not comparable with each other, even for the same local
  level model; they are comparable among the fits of each function.

  \strong{Smoothing.} The lineages of \code{nsmooth} particles spread over the final cloud are
  traced back; given each lineage's variances the Kalman smoother gives a normal law of every
  component and time, and the fit reports the mean and the quantiles of their mixture. Lineages
  traced back over a long series share few ancestors near its start, so there the bands of a
  heavy-tailed fit leave out part of the spread of the drawn variances (not of the state given
  them); more particles delay the coalescence.

  With a \code{lag} \eqn{L}, smoothing is fixed-lag and Rao-Blackwellised, not a resampling of
  states along the particle lineage: for each time \eqn{t} the lineages of \code{nsmooth}
  particles of the cloud at \eqn{t + L} are traced back over the \eqn{L + 1} steps to
  \eqn{t}, and each runs the Kalman filter and smoother over that window given its drawn
  variances, started from the exact filtered law its particle carried at \eqn{t - 1}: the
  mixture of the normal laws at \eqn{t} is the smoothed law given the data up to \eqn{t + L}.
  Short lineages keep more distinct ancestors than the whole-series ones (less coalescence),
  at the price of a Kalman smoother over \eqn{L + 1} steps per lineage and time and the
  filtered clouds of \eqn{L + 1} steps in memory. With normal laws the result is the exact
  fixed-lag Kalman smoother (the \eqn{t}-th row of \code{\link[stats]{KalmanSmooth}} on
  the series cut after \eqn{t + L}). Heavy-tailed fits start from a covariance of
  \eqn{10^6} \code{var(y) / 100} times the identity, so that a heavy-tailed level does not take up
  the seasonal pattern before the seasonal states are learnt. The results are the same for every
  number of threads.

  \strong{Forecasts.} With normal laws \code{predict} gives the exact Kalman forecasts from the
  filtered state after the last observation (\code{\link[stats]{KalmanForecast}}, the
  \code{pred} and \code{se} of \code{predict(StructTS())}) and normal intervals;
  \code{npaths} and \code{seed} are not used. Otherwise it starts each path from a particle of
  the final filtered cloud (its Kalman mean and covariance, the joint law of the state) and
  runs the model forward with every noise drawn from its law, with R's generator seeded by
  \code{seed}, so that a forecast is the same each time it is asked for; \code{pred} and
  \code{se} are the paths' median and half their 15.87--84.13\% range. Both return the
  interval bounds \code{lower} and \code{upper}, as the other fits' \code{predict}, and
  \code{\link{forecast.pf_components}}, \code{accuracy}, \code{checkresiduals},
  \code{tsdiag}, \code{simulate}, \code{confint} and \code{vcov} work as for the other
  fits.
}
\section{Tidy summaries and ggplot2}{
  Registered for the generics of \pkg{generics} (as \pkg{broom} uses them) and of
  \pkg{ggplot2} when those packages are installed. \code{tidy}: one row per variance with
  \code{term}, \code{estimate}, \code{law}, \code{estimated}, \code{method}
  (\code{"given"}, \code{"normal likelihood"} or \code{"particle grid"}) and, for a grid
  estimate, \code{mc.low} and \code{mc.high}, the range of the grid points within two Monte
  Carlo standard deviations of the best. \code{glance}: one row with \code{nobs},
  \code{trend}, \code{period}, \code{npart}, \code{lag}, \code{logLik}, \code{logLik.se}
  (0 for the exact likelihood, the grid search's Monte Carlo sd for a particle one, \code{NA}
  when no grid search measured it), \code{logLik.method}, \code{AIC}, \code{BIC},
  \code{grid_points}, \code{noise} (the system law, or \code{"level=cauchy, seasonal=normal"}
  when the components' laws differ) and \code{obsnoise}, the columns that
  \code{\link{pf_trend}}'s \code{glance} names alike. \code{augment}: per time the observation, \code{.fitted} (level plus
  seasonal), \code{.resid} (y minus \code{.fitted}), \code{.innov} (the innovation
  residuals) and each component's mean and band (\code{.level},
  \code{.level_lower}, \code{.level_upper}, \ldots). \code{autoplot}: the panels of
  \code{plot()} as facets, each component's smoothed mean in its band (the data beside the
  level of a model without seasonal), on the time base of \code{y}, titled
  \code{"Smoothed components"} with the laws and the bands as subtitle (\code{main} replaces
  both).
}
\value{
  An object of class \code{"pf_components"} with, among others, \code{variances},
  \code{loglik}, \code{loglik_method} (\code{"exact"} or \code{"particle"}), \code{components}
  (a matrix per component: \code{mean}, \code{lower}, \code{upper}, \code{sd}), \code{final}
  (the final cloud's means and covariances) and \code{grid_search} (\code{NULL} without one).
}
\seealso{\code{\link[stats]{StructTS}}, \code{\link{pf_trend}}}
\examples{
fit <- pf_components(log10(UKgas), trend = 2)
coef(fit)
head(fitted(fit, "level", bands = TRUE))
head(residuals(fit))          # the innovations, as residuals(StructTS(log10(UKgas), "BSM"))
predict(fit, n.ahead = 4)     # the Kalman forecasts, as predict.StructTS
# A level shift in a seasonal series, followed by a Cauchy level.
set.seed(3)
y <- ts(c(rep(0, 48), rep(5, 48)) + rep(c(2, 1, -1, -2), 24) + rnorm(96, sd = 0.3),
        frequency = 4)
heavy <- pf_components(y, noise = c(level = "cauchy"), obsvar = 0.09,
                       sysvar = c(level = 0.001, seasonal = 0.001), npart = 500, seed = 1)
fitted(heavy, "level")[46:51]
}
\keyword{ts}
