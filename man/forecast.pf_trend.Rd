\name{forecast.pf_trend}
\alias{forecast.pf_trend}
\alias{forecast.pf_nonlinear}
\alias{forecast.tv_ar}
\alias{forecast.tv_variance}
\alias{forecast.pf_components}
\alias{accuracy.pf_trend}
\alias{accuracy.pf_nonlinear}
\alias{accuracy.tv_ar}
\alias{accuracy.tv_variance}
\alias{accuracy.pf_components}
\alias{modeldf.pf_trend}
\alias{modeldf.pf_nonlinear}
\alias{modeldf.tv_ar}
\alias{modeldf.tv_variance}
\alias{modeldf.pf_components}
\alias{tsdiag.pf_trend}
\alias{tsdiag.pf_nonlinear}
\alias{tsdiag.tv_ar}
\alias{tsdiag.tv_variance}
\alias{tsdiag.pf_components}
\alias{simulate.pf_trend}
\alias{simulate.pf_nonlinear}
\alias{simulate.tv_ar}
\alias{simulate.tv_variance}
\alias{simulate.pf_components}
\alias{augment.pf_trend}
\alias{augment.pf_nonlinear}
\alias{augment.tv_ar}
\alias{augment.tv_variance}
\alias{autoplot.quavlen_prediction}
\alias{confint.pf_trend}
\alias{confint.pf_nonlinear}
\alias{confint.tv_ar}
\alias{confint.tv_variance}
\alias{confint.pf_components}
\alias{vcov.pf_trend}
\alias{vcov.pf_nonlinear}
\alias{vcov.tv_ar}
\alias{vcov.tv_variance}
\alias{vcov.pf_components}
\title{Forecast Objects, Diagnostics, Inference and Simulation for Every Model}
\description{
  \code{forecast()} turns the forecasts of a fit into an object of class \code{"forecast"} as
  the \pkg{forecast} package builds them, so that its \code{print}, \code{plot},
  \code{autoplot}, \code{as.data.frame} and \code{accuracy} work on them; \code{accuracy()} of
  a fit gives the training-set measures of its one-step predictions, and
  \code{checkresiduals()} finds the fit's degrees of freedom. \code{tsdiag()} plots the
  innovation residuals as \code{\link{tsdiag}} does for \code{arima} fits, \code{simulate()}
  draws series from the fitted model and \code{augment()} gives one row per observation.
  \code{vcov()} and \code{confint()} give the covariance and intervals of the estimated
  parameters from the exact likelihood.
}
\usage{
\method{forecast}{pf_trend}(object, h = 10, level = c(80, 95), fan = FALSE, \dots)
\method{forecast}{pf_nonlinear}(object, h = 10, level = c(80, 95), fan = FALSE, \dots)
\method{forecast}{tv_ar}(object, h = 10, level = c(80, 95), fan = FALSE, \dots)
\method{forecast}{tv_variance}(object, h = 10, level = c(80, 95), fan = FALSE, \dots)
\method{forecast}{pf_components}(object, h = 10, level = c(80, 95), fan = FALSE, \dots)
\method{accuracy}{pf_trend}(object, \dots)
\method{tsdiag}{pf_trend}(object, gof.lag = 10, \dots)
\method{simulate}{pf_trend}(object, nsim = 1, seed = NULL, \dots)
\method{simulate}{pf_nonlinear}(object, nsim = 1, seed = NULL, \dots)
\method{simulate}{tv_ar}(object, nsim = 1, seed = NULL, \dots)
\method{simulate}{tv_variance}(object, nsim = 1, seed = NULL, \dots)
\method{simulate}{pf_components}(object, nsim = 1, seed = NULL, \dots)
\method{augment}{pf_trend}(x, \dots)
\method{augment}{tv_ar}(x, \dots)
\method{augment}{tv_variance}(x, \dots)
\method{autoplot}{quavlen_prediction}(object, col = "steelblue", \dots)
\method{vcov}{pf_trend}(object, \dots)
\method{confint}{pf_trend}(object, parm, level = 0.95, \dots)
}
\arguments{
  \item{object, x}{a fit of \code{\link{pf_trend}}, \code{\link{pf_nonlinear}},
    \code{\link{pf_components}}, \code{\link{tv_ar}} or \code{\link{tv_variance}}; for \code{autoplot} a result of
    \code{predict}.}
  \item{h}{number of steps ahead.}
  \item{level}{levels of the intervals in per cent (all between 0 and 1: fractions).}
  \item{fan}{\code{TRUE} for the levels 51, 54, \dots, 99 of a fan chart.}
  \item{gof.lag}{the largest lag of the Ljung-Box tests.}
  \item{nsim}{number of series.}
  \item{seed}{\code{NULL} (R's generator as it is) or a seed for \code{set.seed}, after which
    R's generator is put back as it was.}
  \item{col}{colour of the forecast and its intervals.}
  \item{parm}{names or positions of estimated parameters; all of them by default.}
  \item{\dots}{for \code{forecast}, further arguments of the fit's \code{predict} method
    (\code{npaths}, \code{seed}); for \code{accuracy}, those of
    \code{forecast::accuracy}; for \code{tsdiag}, graphics arguments of the first panel;
    otherwise not used (an error that names them).}
}
\details{
  The forecast object holds \code{mean} (the mean of y, or its median for Cauchy noise),
  \code{lower} and \code{upper} (the intervals for y from \code{predict}, columns named
  \code{"80\%"}, \code{"95\%"}), \code{level}, \code{x} (the series), \code{fitted} and
  \code{residuals}, \code{method}, \code{series} and \code{model} (the fit). The forecast
  package works with \code{ts} only: a \code{zoo} or \code{xts} series is given the times 1,
  2, \dots there (\code{predict} keeps its index); the forecast then also holds
  \code{index}, the dates of the forecasts, and has class \code{"quavlen_forecast"} before
  \code{"forecast"}, whose \code{as.data.frame} (and so \code{print}) names the rows by them.

  \code{fitted} holds the one-step predictions of the observations, the means of their one-step
  predictive laws (the law of y(t) given the observations before it): for \code{pf_trend} with
  normal noise the exact Kalman filter's from a diffuse start; with Cauchy or mixture noise that
  of a point-mass filter on a fixed lattice (the cell width and kernels of the grid filter
  behind the exact log-likelihood, which this filter reproduces; the mass its kernels carry off
  the lattice counts as below or above the observation), from the run's initial distribution,
  where the lattice has at most 20000 cells and the work 2e7 cell-steps; otherwise, and for
  \code{pf_nonlinear}, the filtered distribution of the state at the time before (from a run
  with lag 0 and the same parameters, particles and seed, described by its seven quantiles as in
  \code{\link{predict.pf_trend}}) carried one step through the model by quadrature; for
  \code{tv_ar} the predictions with each block's coefficients; for \code{tv_variance} the mean of
  the series; for \code{pf_components} with normal laws the exact Kalman filter's from
  StructTS's start (the innovations are those of \code{residuals(StructTS())}), with other laws
  the particle filter's, the mixture over the cloud of each particle's Kalman predictive normal
  given the variances it drew (its centre, the mean of the particles' predictive means, is the
  one-step prediction). The innovation residuals (\code{residuals(fit)}, \code{augment}'s \code{.innov},
  \code{tsdiag}) are \code{(y - mean) / sd} of a normal one-step law and otherwise the normal
  scores \code{qnorm(u)} of its distribution function u at the observation (the probability
  integral transform), standard normal when the model holds. The first observation of the trend
  model (diffuse start) and missing ones have none; \code{pf_components}, as \code{StructTS},
  gives the first ones (near 0 under the diffuse start) too.

  The degrees of freedom that \code{checkresiduals} reads (\code{modeldf}) count the parameters
  estimated from the data: the free variances of a particle or component fit, the AR order of a
  \code{tv_ar} fit, none for \code{tv_variance}. \code{accuracy(fit)} is
  \code{accuracy(forecast(fit, h = 1))}, the training set's measures.

  \code{simulate} draws series of the fit's length: for \code{pf_trend} the level from the
  smoothed distribution of the first time, then the random walk with the fit's system noise,
  observed with its observation noise; for \code{pf_nonlinear} the benchmark model from
  \eqn{x_0 \sim N(0, 5)}{x(0) ~ N(0, 5)}; for \code{tv_ar} each block's AR model in turn, from the
  first \code{order} observations, with the innovation variance of the fit; for
  \code{tv_variance} the mean plus the estimated sd of each value times standard normal
  variates; for \code{pf_components} the model from the smoothed state of the first time (level
  and slope drawn from their smoothed normal laws, the seasonal states \eqn{s(1), s(0), \ldots}{s(1), s(0), ...}
  those of the smoothed seasonal a period later, season by season), every noise from its law.

  \code{vcov} and \code{confint} concern the parameters estimated from the data, on the exact
  likelihood that the estimation maximised: for \code{pf_trend} with normal noise the Kalman
  filter's from a diffuse start, with Cauchy or mixture noise the grid filter's, for
  \code{tv_ar} and \code{tv_variance} the routine's at a fixed \code{tau2}. \code{vcov} is the
  inverse of the observed information (the numerical Hessian on the log scale of the variances,
  the logit of \code{mixprob}) carried to the parameters; it is \code{NA} with a warning where
  the Hessian is not negative definite, and warns where the log-likelihood levels off from the
  estimate towards a boundary. \code{confint} gives intervals on that scale (so they stay
  positive) where the quadratic holds (the log-likelihood falls by at least half of its
  \eqn{z^2/2}{z^2 / 2} at both ends), and profile-likelihood intervals otherwise (the
  likelihood maximised over the other parameters within \code{qchisq(level, 1) / 2} of its
  maximum; a side where it never falls that far reaches the boundary, 0 for a variance) and
  always for \code{tau2}, which the grids often place near 0; attribute \code{"method"} says
  which (the result prints as the plain matrix, without it); for \code{pf_nonlinear} the
  likelihood is the grid filter's exact one; for \code{pf_components} with normal laws the
  Kalman filter's that \code{StructTS} maximises. A \code{pf_components} fit with another law has
  no exact likelihood: its heavy-tailed variances come from a grid of the particle likelihood,
  whose Monte Carlo error hides the curvature, and \code{confint} and \code{vcov} are errors
  that say so and point to \code{tidy()}'s \code{mc.low} and \code{mc.high} (the grid points
  within two Monte Carlo sd of the best). A fit whose parameters were all given is an error
  that says so.

  \code{forecast}, \code{accuracy} and \code{augment} are methods for the generics of the
  \pkg{generics} package (and of \pkg{forecast}), registered when they are installed; so is
  \code{modeldf} for \pkg{forecast}, and \code{autoplot} for \pkg{ggplot2}.
}
\value{
  \code{forecast}: an object of class \code{"forecast"}. \code{accuracy}: a matrix with one row,
  \code{"Training set"}. \code{tsdiag}: invisibly, a data frame of the lags and the p-values of
  the Ljung-Box statistic (with the estimated parameters as \code{fitdf}). \code{simulate}: a
  matrix of \code{nsim} columns (\code{sim_1}, \dots; a \code{ts} matrix for a \code{ts}
  series) with the generator's state as attribute \code{"seed"}. \code{augment}: a data frame of
  \code{time}, \code{y}, \code{.fitted}, \code{.resid}, \code{.innov}, for the particle fits also
  \code{.lower} and \code{.upper} (the smoothed 2.27 and 97.73 per cent quantiles), for
  \code{tv_variance} \code{.sd}. \code{autoplot}: a ggplot. \code{vcov}: a matrix.
  \code{confint}: a matrix of one row per parameter and the columns \code{"2.5 \%"} and
  \code{"97.5 \%"} (for \code{level = 0.95}).
}
\seealso{\code{\link{predict.pf_trend}}, \code{\link{tv_ar}}, \code{\link{tv_variance}}}
\examples{
fit <- pf_trend(Nile, npart = 2000, seed = 1)
if (requireNamespace("forecast", quietly = TRUE)) {
  fc <- forecast::forecast(fit, h = 5)
  print(fc)
  print(forecast::accuracy(fit))
}
r <- residuals(fit)  # standardised one-step innovations
c(mean = mean(r, na.rm = TRUE), sd = sd(r, na.rm = TRUE))
tsdiag(fit)
dim(simulate(fit, nsim = 3, seed = 1))
vcov(fit)
confint(fit)
}
\keyword{ts}
