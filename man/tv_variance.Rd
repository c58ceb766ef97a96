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
\alias{nobs.tv_variance}
\alias{predict.tv_variance}
\alias{as.data.frame.tv_variance}
\alias{tidy.tv_variance}
\alias{glance.tv_variance}
\title{Time-Varying Variance}
\description{
  Estimates a slowly changing variance of a zero-mean series. Each pair of consecutive values is
  reduced to the logarithm of its mean square; a trend model of order 1, 2 or 3 is fitted to
  that log series by a Kalman filter whose observation noise has the variance
  \eqn{\pi^2/6}{pi^2 / 6} of the log of a unit exponential variable, the system noise variance
  \eqn{\tau^2}{tau2} being chosen among 19 candidates by maximum likelihood (and on grids shifted
  by decades when an end of the built-in grid wins); the smoothed trend plus Euler's constant is
  the log variance of each pair.
}
\usage{
tv_variance(y, trend = 1, grid = NULL, demean = FALSE, decades = 6,
            zeros = c("missing", "floor"))

\method{print}{tv_variance}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{tv_variance}(object, digits = NULL, \dots)
\method{print}{summary.tv_variance}(x, digits = NULL, \dots)
\method{plot}{tv_variance}(x, main = NULL, col = "steelblue", \dots)
\method{logLik}{tv_variance}(object, \dots)
\method{nobs}{tv_variance}(object, \dots)
\method{coef}{tv_variance}(object, \dots)
\method{fitted}{tv_variance}(object, type = c("sd", "variance", "log_ms"), \dots)
\method{residuals}{tv_variance}(object, type = c("standardized", "log_ms"), \dots)
\method{predict}{tv_variance}(object, n.ahead = 1, level = c(80, 95), h = NULL, \dots)
\method{as.data.frame}{tv_variance}(x, row.names = NULL, optional = FALSE, \dots)
\method{tidy}{tv_variance}(x, \dots)
\method{glance}{tv_variance}(x, \dots)
}
\arguments{
  \item{y}{the series, centred (for instance returns or differences): a numeric vector, a
    univariate \code{ts}, or a \code{zoo} or \code{xts} series with one column (the results
    keep its time base or index), of at least 20 values, so that the initial window, the first
    \code{length(y) \%/\% 20} pairs, is not empty. Missing values are allowed except in that
    window, which sets the initial state; a pair with a missing value is skipped by the filter
    (and not counted by \code{nobs}). Infinite values are not allowed. The results are in the
    units of \code{y}: the series is divided by its root mean square before the routine is
    called, so that \code{tau2}, the log-likelihood and the standardised series do not depend
    on those units.}
  \item{trend}{the trend order: 1, 2 or 3.}
  \item{grid}{the candidate values of \eqn{\tau^2}{tau2}: \code{NULL} for the powers of two
    \eqn{2^{-1}, \dots, 2^{-19}}{2^-1, ..., 2^-19} (trend 1) or
    \eqn{2^{-6}, \dots, 2^{-24}}{2^-6, ..., 2^-24} (trend 2 or 3), or \code{c(base, step)} for
    the 19 values \code{base + (-8:10) * step}, all of which must be non-negative. The built-in
    grid is searched on past an end that wins (see Details); a given grid is searched as it is,
    with a warning when one of its ends wins.}
  \item{demean}{whether to remove the mean of \code{y} first. The model assumes a series of
    mean zero: the mean squares of an uncentred series include its squared mean, so its
    "standard deviation" is its root mean square. A series whose squared mean exceeds a tenth of
    its variance gives a warning when \code{demean = FALSE}.}
  \item{decades}{the most decades that the search goes beyond an end of the built-in grid, a
    whole number from 0 (the built-in grid only) to 30. Each decade searched costs one more call
    of the routine, about as much as (\code{tv_variance}) or twice as much as (\code{tv_ar})
    the built-in search.}
  \item{zeros}{what a pair of zeros (a mean square of 0, whose logarithm is minus infinity)
    becomes: \code{"missing"} (the default) skips it like a pair with a missing value, since it
    carries no information about the log variance; \code{"floor"} sets its log mean square to
    the log of half the smallest positive mean square, as the routine itself does (the results
    of earlier versions). Pairs of zeros in the initial window always get the floor, since the
    window must be complete. Print and summary count the pairs of zeros.}
  \item{n.ahead, h}{the number of observations to forecast; \code{h}, the name the
    \pkg{forecast} package uses, wins when both are given.}
  \item{level}{levels of the forecast intervals for \code{y} in per cent, numbers between 0 and
    100 (all between 0 and 1 are read as fractions), as in the other models; from \code{1e-6}
    to \code{100 - 1e-10} per cent (beyond them the interval's ends are not resolved in double
    precision).}
  \item{type}{what \code{fitted} and \code{residuals} return: per observation the estimated
    \code{"sd"} or \code{"variance"} (the pair's value for both of its values), and the
    \code{"standardized"} series; per pair the trend of the log mean squares and the log mean
    squares minus it (\code{"log_ms"}).}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}: \code{row.names} is
    \code{NULL} or one distinct name per row.}
  \item{x, object}{a \code{tv_variance} result (or its summary).}
  \item{digits}{number of significant digits to print; for \code{summary} and the print of a
    summary, \code{NULL} takes those given to \code{summary}, else
    \code{max(3, getOption("digits") - 3)}.}
  \item{main}{the titles: three, one per panel, or a single one for the first panel.}
  \item{col}{colour of the standard deviation and its band.}
  \item{\dots}{graphics arguments for the plot method (\code{xlim}, \code{ylim}, \code{xlab},
    \code{ylab}, \code{type}, \code{lwd}, \code{las}, \dots), which replace the package's
    defaults in every panel; a list gives one value per panel, for instance
    \code{ylim = list(NULL, c(0, 3), c(-5, 5))}, and for the print methods. The other methods
    take no further arguments: one given is an error that names it.}
}
\details{
  A series whose pairs all have a mean square of zero (a constant zero series) is refused: its
  log series would be a constant floor. Single pairs of zeros are skipped, or floored with
  \code{zeros = "floor"}. A constant series that is not zero gives a warning: its "variance"
  is its squared value.

  The estimate of the log variance subtracts the mean of the log of a unit exponential
  variable, which holds for normal data. For heavy-tailed data (returns, for instance) the
  variance of the standardised series then exceeds 1 and \code{sigma2}, the mean squared
  standardised innovation of the log series, exceeds 1 as well.

  With the built-in grid, a best candidate at an end of it starts a search beyond that end, one
  decade per call of the routine: below an end \eqn{e}{e} the 19 values from \eqn{e/10}{e/10}
  to \eqn{e}{e}, above it those from \eqn{e}{e} to \eqn{10 e}{10 e}. The search goes on while
  the far end wins, until the log-likelihood levels off (a gain below 0.01) or after
  \code{decades} decades; every grid searched is recorded in \code{search}, and \code{summary}
  says when the best candidate is an end of the last grid searched (with \code{decades = 0},
  an end of the built-in grid), where a larger or smaller \eqn{\tau^2}{tau2} might fit better.
  Long series often need a \eqn{\tau^2}{tau2} far below the built-in grid, particularly with
  trend order 2 or 3.

  The band and the forecasts carry the uncertainty of \eqn{\tau^2}{tau2}: the routine is
  called once more with each candidate of the grids searched alone (\code{sigma2} estimated
  at each), and the candidates are weighted by their likelihood times their share of the
  \eqn{\sqrt{\tau^2}}{sqrt(tau2)} axis, which integrates over the profile likelihood of
  \eqn{\tau^2}{tau2} with a flat prior on the system noise's standard deviation. At each
  pair the trend is then a mixture of the candidates' normal laws; the band stays centred on
  the trend of the selected \code{tau2} (as the variance, sd and standardised series, which
  are those of the selected \code{tau2}), with the root mean square distance of that mixture
  from it as its half-width. The forecasts mix the candidates' laws in the same way. In
  simulations of the model at n = 500 (\code{native/bench/tvvar_band_coverage.R}, 400
  replications of a random-walk log variance with steps of sd 0.05, 0.1, 0.2 and 0.4 per pair)
  the 95 per cent band covered the true log variance 0.949, 0.940, 0.943 and 0.943 of the time
  (standard errors 0.002 to 0.004) and the one-se band 0.71, 0.69, 0.69 and 0.68, where the
  band of the selected \code{tau2} alone covered 0.87, 0.89 and 0.93 (steps 0.05 to 0.2) and
  0.61 to 0.66; with a constant variance the band is conservative (0.995).

  The AIC is \eqn{-2 \log L + 2(m + 2)}{-2 log L + 2 (m + 2)} for trend order m, so
  \code{logLik} reports \code{trend + 2} degrees of freedom and \code{AIC(fit)} equals
  \code{fit$aic}. The plot shows the series, the estimated standard deviation with the band of
  one standard error of the smoothed trend, and the standardised series (on a calendar axis for a
  \code{Date} or \code{POSIXct} index unless \code{xaxt} is given).
}
\section{Interrupts and progress}{
  Ctrl-C stops a long call within a fraction of a second through R's interrupt condition, and
  long work reports its progress through \pkg{progressr}; the decade extensions report one progress step per grid. See
  \code{\link{Quavlen-package}}, section \dQuote{Interrupts, progress and future workers}.
}
\value{
  An object of class \code{"tv_variance"}, a list with
  \item{call, y, trend_order, grid, demean, decades}{the call, the series and the settings.}
  \item{mean}{the mean removed (0 when \code{demean = FALSE}).}
  \item{scale}{the root mean square of the (centred) series, by which it was divided before
    the call.}
  \item{zeros, zero_pairs, zero_pairs_floored, missing_pairs}{the treatment of pairs of
    zeros, their number, the number of them set to the floor, and the number of pairs with a
    missing value.}
  \item{npairs}{the number of pairs, \code{length(y) \%/\% 2}.}
  \item{variance, sd}{the estimated variance and standard deviation of each observation (the
    pair's value for both of its values; \code{NA} for the last value of a series of odd
    length), on the time base of \code{y}: \code{y / sd} is the standardised series.}
  \item{pair_variance, pair_sd}{the same, one value per pair.}
  \item{standardized}{the series divided by the standard deviation of its pair (\code{NA} for a
    missing value and for the last value of a series of odd length, which belongs to no pair).}
  \item{log_ms}{the log mean squares of the pairs (\code{NA} for a pair with a missing value
    and a skipped pair of zeros).}
  \item{bands}{a matrix of the smoothed trend of \code{log_ms} (column \code{"trend"}) and the
    trend minus and plus one standard error (\code{"lower"}, \code{"upper"}), with the
    uncertainty of \code{tau2} carried in (see Details).}
  \item{tau2_candidates}{a data frame of the candidates of every grid searched: \code{tau2},
    \code{loglik}, \code{weight} (see Details), \code{sigma2}, and the trend and standard error
    of the last pair (\code{trend_last}, \code{se_last}), from which \code{predict} forms the
    forecasts.}
  \item{log_ms_residuals}{\code{log_ms} minus the trend, one value per pair.}
  \item{tau2}{the selected system noise variance.}
  \item{sigma2}{the mean squared standardised innovation of the selected model.}
  \item{loglik, aic}{the log-likelihood of the log mean squares and the AIC.}
  \item{search, bound_reached, search_flat}{a data frame with one row per grid searched (its
    lowest and highest candidate, the best candidate on it and its log-likelihood), whether the
    best candidate is the outer end of the last grid searched (the built-in grid's end when
    \code{decades = 0}), and whether the search stopped where the log-likelihood levelled off.}
  \item{time_base}{the time base of \code{y}, from which the per-time and per-block results, the
    data frame and the forecasts take their times.}
  \item{method}{the model's name, such as \code{"tv_variance (trend order 1)"}, which the forecast
    package shows (the title of \code{checkresiduals}, say).}
  The per-pair results are \code{ts} objects whose times are those of the first value of each
  pair (frequency halved), or \code{zoo}/\code{xts} series indexed by them. \code{coef} returns
  \code{tau2}; \code{fitted} the estimated sd of every observation (see \code{type});
  \code{residuals} the standardised series; \code{nobs} the number of pairs in the likelihood
  (those without a missing value, and not skipped as zeros).

  \code{predict} gives the variance of the observations after the end of the series: the
  smoothed level of the last pair's log mean square is carried forward (a slope of a trend of
  order 2 or 3 is not extrapolated), and its standard error grows from the last pair's by the
  variance that the trend model's noise accumulates over the pairs ahead (\eqn{h \tau^2}{h tau2}
  for a random walk, with squared weights \eqn{1, 4, 9, \dots}{1, 4, 9, ...} for order 2), scaled
  by \code{sigma2} as the bands are. Observations \eqn{n + 1}{n + 1} and \eqn{n + 2}{n + 2}
  share a pair when \eqn{n}{n} is even. As for every model, it returns (with class
  \code{"quavlen_prediction"}, which prints as a table) \code{pred}, the mean of \code{y} (the
  removed mean, 0 without \code{demean}), \code{se}, its standard deviation, \code{lower} and
  \code{upper}, matrices of the intervals for \code{y} with one column per level (named as
  \code{"80\%"}), and \code{level}; and for the variance: \code{variance} and \code{sd}, the
  forecasts, \code{log_var_se}, the standard error of the log variance, and \code{sd_lower}
  and \code{sd_upper}, the sd at the log variance minus and plus one standard error. Each is a
  \code{ts} continuing the time base of \code{y} (or \code{zoo}/\code{xts} continuing its index
  at its median spacing). The interval for \code{y} carries the uncertainty of the log
  variance: \code{y} is taken as the removed mean plus the sd times a standard normal
  variable, with the log variance normal around its forecast with standard error
  \code{log_var_se}, a scale mixture of normals whose central interval is wider than
  \eqn{\pm}{+-}\code{qnorm((1 + level / 100) / 2) * sd}, and \code{se} is
  \eqn{\sqrt{E[sd^2]}}{sqrt(E[sd^2])} under that law. In simulations of the model
  (\code{native/bench/tvvar_coverage.R}: 400 replications of a random-walk log variance with
  a step sd of 0.1 per observation, 20 steps ahead from 10 origins each) it covered 0.807 and
  0.951 at levels 0.8 and 0.95 (expected coverage 0.804 and 0.952), with standard errors of
  0.002 and 0.001 over the replications, where the normal interval of the forecast sd covered
  0.796 and 0.931; with a step sd of 0.03 it covered 0.803 and 0.950 (the normal one 0.800 and
  0.945), with a constant variance 0.800 and 0.9505. A few dozen
  replications do not tell such differences apart: the forecasts of one replication share its
  variance path and its fit, and blocks of 40 replications scatter by about 0.008.

  \code{as.data.frame} gives one row per observation: \code{time}, \code{y}, \code{pair}, and
  the pair's \code{variance}, \code{sd}, \code{standardized} (the observation's own),
  \code{log_ms}, \code{trend}, \code{lower}, \code{upper} and \code{residual}. \code{tidy} gives
  one row per pair (\code{time}, \code{pair}, \code{variance}, \code{estimate} = the sd,
  \code{conf.low}, \code{conf.high} = the sd band) and \code{glance} one row with the fit's
  summary; they are methods for the generics of the \pkg{generics} package (used by
  \pkg{broom}), registered when that package is installed.
}
\seealso{\code{\link{tv_ar}}, \code{\link{Quavlen-package}}}
\examples{
# Daily log returns of the DAX, in per cent. The AIC prefers the random walk (trend 1).
r <- 100 * diff(log(EuStockMarkets[, "DAX"]))
sapply(1:3, function(m) AIC(tv_variance(r, trend = m)))
fit <- tv_variance(r)
summary(fit)
plot(fit, main = "DAX daily log returns (\%)")
fc <- predict(fit, h = 5)
fc  # the mean return with 80\% and 95\% intervals
fc$sd
var(fit$standardized, na.rm = TRUE)  # above 1: the returns have heavy tails

# The FTSE has pairs of zero returns on holidays: skipped, and counted by print.
ftse <- tv_variance(100 * diff(log(EuStockMarkets[, "FTSE"])))
ftse

# A series whose standard deviation doubles half way.
set.seed(4)
y <- rnorm(400, sd = rep(c(1, 2), each = 200))
fit2 <- tv_variance(y)
plot(fit2, ylim = list(NULL, c(0, 3), NULL))

# A level series is not centred: tv_variance(Nile) warns that its mean is large against its
# sd; demean = TRUE removes the mean.
fit_nile <- tv_variance(Nile, demean = TRUE)
median(fit_nile$sd)
}
\keyword{ts}
\keyword{models}
