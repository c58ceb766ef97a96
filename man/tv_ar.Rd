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
\alias{nobs.tv_ar}
\alias{predict.tv_ar}
\alias{as.data.frame.tv_ar}
\alias{tidy.tv_ar}
\alias{glance.tv_ar}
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
tv_ar(y, order = 2, trend = 1, span = NULL, grid = NULL, marks = NULL,
      demean = TRUE, decades = 6, order.max = NULL, ncond = NULL,
      variance = c("constant", "tv"))

\method{print}{tv_ar}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{tv_ar}(object, digits = NULL, \dots)
\method{print}{summary.tv_ar}(x, digits = NULL, \dots)
\method{plot}{tv_ar}(x, which = c("both", "spectrum", "parcor"), nf = 201L, col = NULL,
     main = NULL, legend = "auto", key = TRUE, \dots)
\method{logLik}{tv_ar}(object, \dots)
\method{nobs}{tv_ar}(object, \dots)
\method{coef}{tv_ar}(object, \dots)
\method{fitted}{tv_ar}(object, \dots)
\method{residuals}{tv_ar}(object, type = c("innovation", "response"), \dots)
\method{predict}{tv_ar}(object, n.ahead = 1, se.fit = TRUE, level = c(80, 95), h = NULL,
        \dots)
\method{as.data.frame}{tv_ar}(x, row.names = NULL, optional = FALSE, \dots)
\method{tidy}{tv_ar}(x, \dots)
\method{glance}{tv_ar}(x, \dots)
}
\arguments{
  \item{y}{the series: a numeric vector, a univariate \code{ts}, or a \code{zoo} or \code{xts}
    series with one column, finite values only (the results keep the time base or index of
    \code{y}). Missing values are not allowed: each value is a lagged regressor of the values
    after it, and the routine, which skips a missing observation, would still use it as a
    regressor of the next ones.}
  \item{order}{the AR order k, a whole number from 1 (order 0, white noise, has no
    coefficients to vary), or \code{NULL} to select it by AIC among the orders 1 to
    \code{order.max} (see Details).}
  \item{trend}{the trend order of each coefficient: 1 or 2.}
  \item{span}{the block length; by default \code{max(1, min(20, length(y) \%/\% 10))}. The
    series must hold at least one whole block after its first \code{order} values, that is
    \code{length(y) >= (order \%/\% span + 1) * span}, and the whole blocks must reach beyond
    the first \code{order * trend} values. The last \code{length(y) \%\% span} values belong to no
    block and are not used.}
  \item{grid}{the candidate values of \eqn{\tau^2}{tau2}: \code{NULL} for the nine powers of ten
    \eqn{10^{-1}, \dots, 10^{-9}}{1e-1, ..., 1e-9} (trend 1) or
    \eqn{10^{-2}, \dots, 10^{-10}}{1e-2, ..., 1e-10} (trend 2), searched on past an end that
    wins (see Details), or \code{c(base, step)} for the 19 values
    \code{base + (-8:10) * step}, which must all be non-negative (\code{c(tau2, 0)} fits one
    given value). A given grid is searched as it is, with a warning when one of its ends wins.
    \eqn{\tau^2}{tau2} is relative to the variance of the scaled series, so it does not depend
    on the units of \code{y}.}
  \item{marks}{observation indices (from 1 to the end of the last whole block) at which the
    coefficients may change abruptly: the block that contains each marked observation starts
    from a diffuse state. Marks in the blocks before the first filtered one have no effect.}
  \item{demean}{whether to remove the mean of \code{y} before fitting, as \code{\link{ar}}
    does. The model has no mean of its own, so an uncentred series makes the coefficients
    describe its level rather than its dynamics. The mean is kept in the result and added back
    by \code{fitted}, \code{residuals} and \code{predict}.}
  \item{decades}{the most decades that the search goes beyond an end of the built-in grid, a
    whole number from 0 (the built-in grid only) to 30. Each decade searched costs one more call
    of the routine, about as much as (\code{tv_variance}) or twice as much as (\code{tv_ar})
    the built-in search.}
  \item{order.max}{the largest order: with \code{order = NULL} the orders 1 to
    \code{order.max} are fitted (by default \code{floor(10 * log10(length(y)))} as in
    \code{\link{ar}}, lowered until the largest fit keeps more observations in the likelihood
    than parameters); with a given order, the likelihood conditions on the first
    \code{order.max * trend} observations (an order above \code{order.max} is an error), so
    that the fit is comparable with the others of that table. Selecting costs one fit per order, and a fit of order k about k^2 times the
    work of order 1, so the whole selection grows with the cube of \code{order.max}.}
  \item{ncond}{the number of first observations that the likelihood conditions on, from
    \code{order * trend} (the default, or \code{order.max * trend} when \code{order.max} is
    given) to the end of the whole blocks minus one. Fits to be compared by their AIC must
    share it.}
  \item{variance}{the innovation variance: \code{"constant"} (one \code{sigma2}, the routine's
    model; the spectrum is then relative, its level that of the whole series in every block,
    as print and the plot title say) or \code{"tv"}: \eqn{\sigma^2(t)}{sigma2(t)} estimated by
    \code{\link{tv_variance}} from the one-step prediction errors of the fit (kept as
    \code{variance_fit}, the path as \code{sigma2_t}, each block's mean as
    \code{block_sigma2}), so that each block's spectrum is in power units of \code{y}, the
    forecasts' standard errors follow the last block's variance, \code{simulate} and the
    innovation residuals use \eqn{\sigma^2(t)}{sigma2(t)}. The coefficients, \code{sigma2}, the
    log-likelihood and the AIC stay those of the constant-variance fit.}
  \item{x, object}{a \code{tv_ar} result (or its summary).}
  \item{digits}{number of significant digits to print; for \code{summary} and the print of a
    summary, \code{NULL} takes those given to \code{summary}, else
    \code{max(3, getOption("digits") - 3)}.}
  \item{which}{what to plot: \code{"both"}, \code{"spectrum"} or \code{"parcor"}.}
  \item{nf}{number of frequencies from 0 to 0.5 at which the spectrum is drawn.}
  \item{col}{colours of the spectrum image, at least one (\code{NULL}, the default: a
    yellow-to-red palette).}
  \item{main}{the titles: one per panel drawn, or a single one for the first panel.}
  \item{legend}{where the PARCOR legend goes: \code{"auto"} (the corner or side where it covers
    the fewest points of the curves; beyond ten lags each curve is labelled at its right end
    instead), a position that \code{\link{legend}} accepts, or \code{FALSE} for none.}
  \item{key}{whether to draw a colour key for the spectrum in the right margin. With
    \code{which = "spectrum"} a right margin narrower than 5.5 lines is widened to 5.5 and left
    so, so that \code{lines()} or \code{points()} added afterwards fall on the image.}
  \item{n.ahead, h}{the number of steps to forecast; \code{h}, the name the \pkg{forecast}
    package uses, wins when both are given.}
  \item{type}{for \code{residuals}: \code{"innovation"} (standardised) or \code{"response"}.}
  \item{se.fit}{whether to return standard errors and intervals with the forecasts.}
  \item{level}{levels of the forecast intervals in per cent, numbers between 0 and 100 (all
    between 0 and 1 are read as fractions).}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}: \code{row.names} is
    \code{NULL} or one distinct name per block.}
  \item{\dots}{graphics arguments for the plot method (\code{xlim}, \code{ylim}, \code{xlab},
    \code{ylab}, \code{las}, \code{cex.axis}, \dots), which replace the package's defaults in
    every panel; a list gives one value per panel, for instance
    \code{ylim = list(c(0, 0.25), c(-1, 1))}. \code{type}, \code{lty}, \code{lwd} and
    \code{pch} apply to the PARCOR lines only, \code{zlim} to the image; and for the print
    methods. The other methods take no further arguments: one given is an error that names
    it.}
}
\details{
  \emph{Centring and units.} The series is centred (when \code{demean = TRUE}) and divided by
  its root mean square before the compiled routine is called, since the routine's prior (a
  coefficient variance 100 times the noise variance), its unit observation variance and its grid
  are all relative to the scale of the series. The coefficients, PARCOR coefficients and
  \eqn{\tau^2}{tau2} are therefore the same at any scale of \code{y}, while \code{sigma2}, the
  log-likelihood and the AIC are reported in the units of \code{y}: the log-likelihood includes
  the Jacobian \eqn{-N \log s}{-N log(s)} of the scaling by \eqn{s}{s}.

  \emph{What the AIC compares.} The log-likelihood is that of the \code{nobs(fit)} =
  \code{nblocks * span - ncond} observations after the first \code{ncond} ones, given those,
  with the coefficients integrated out under their prior (variance 100 times the noise variance
  on the first block) and their trend model, and \code{sigma2} concentrated out. It is the
  model's own marginal likelihood, so the AIC compares \code{tv_ar} fits of different orders,
  trends and spans on the same observations: the same series, \code{ncond} and number of
  observations in whole blocks (\code{nblocks * span}). \code{stats::AIC} warns when the
  numbers of observations differ. It is not comparable with the AIC of \code{\link{ar}} or
  \code{\link{arima}}, which maximise over the coefficients: integrating a coefficient out
  under a prior of variance 100 costs about \eqn{\log(100 N)}{log(100 N)} in
  \eqn{-2 \log L}{-2 log L} for a series of unit variance, a penalty like BIC's
  \eqn{\log N}{log N} rather than the AIC's 2, so this AIC picks smaller orders than
  \code{ar()}'s. For \code{lh} it selects order 1 and for
  \code{log10(lynx)} order 2 (BIC's choices), where \code{ar()} picks 3 and 11. With
  \code{order = NULL} every order from 1 to \code{order.max} is fitted with
  \code{ncond = order.max * trend}; the order of the smallest AIC is returned with the table
  of all of them (order 0, white noise, included; when it is the smallest a warning says so and
  the fit of order 1 is returned). \eqn{\tau^2}{tau2} is chosen by the likelihood of all
  observations after the first \code{order * trend}, and the likelihood reported is then
  evaluated at it. A fit with no more observations in the likelihood than parameters is
  refused.

  \emph{Observations and blocks.} Blocks that lie within the
  first \code{order} values hold no observation with \code{order} predecessors: their
  coefficients are \code{NA} and the plot leaves them out. PARCOR coefficients that reached the
  \eqn{\pm 0.95}{+-0.95} limit are flagged in \code{clipped}; \code{print} and \code{summary}
  count the blocks concerned. A coefficient at the limit in many blocks usually means a
  non-stationary series (difference it) or an order that is too low.

  \emph{The grid.} With the built-in grid, a best candidate at an end of it starts a search
  beyond that end, one decade per call of the routine: below an end \eqn{e}{e} the 19 values
  from \eqn{e/10}{e/10} to \eqn{e}{e}, above it the values from \eqn{e}{e} to \eqn{10 e}{10 e}.
  The search goes on while the far end of the last decade wins, and stops when the
  log-likelihood has levelled off (the far end wins by less than 0.01: as
  \eqn{\tau^2 \to 0}{tau2 -> 0} the model tends to constant coefficients) or after
  \code{decades} decades; every grid searched is recorded in \code{search}, and \code{summary}
  says when the best candidate is an end of the last grid searched (with \code{decades = 0},
  an end of the built-in grid).

  The plot shows the time-varying power spectrum,
  \eqn{\log_{10} \sigma^2 / |1 - \sum_l a_l e^{-2\pi i l f}|^2}{log10 of sigma2 / |1 - sum_l a_l
  exp(-2 pi i l f)|^2}, of every block as an image over time and frequency (in cycles per
  observation), with a colour key, and the PARCOR coefficients of every block; a \code{Date} or
  \code{POSIXct} index is shown on a calendar axis unless \code{xaxt} is given.

  The AIC is \eqn{-2 \log L + 2(k + 2 + d)}{-2 log L + 2 (k + 2 + d)}, with \eqn{d = 1}{d = 1}
  when the mean was removed: \code{logLik} reports \code{order + 2 + demean} degrees of freedom
  and \code{AIC(fit)} equals \code{fit$aic}.

  When no candidate gives a usable log-likelihood, a warning is given and the coefficients are
  not numbers.
}
\section{Interrupts and progress}{
  Ctrl-C stops a long call within a fraction of a second through R's interrupt condition, and
  long work reports its progress through \pkg{progressr}; the decade extensions report one progress step per grid. See
  \code{\link{Quavlen-package}}, section \dQuote{Interrupts, progress and future workers}.
}
\value{
  An object of class \code{"tv_ar"}, a list with
  \item{call, y, order, trend, span, grid, demean, decades}{the call and the settings.}
  \item{nblocks}{the number of blocks, \code{length(y) \%/\% span}.}
  \item{first_block}{the first block with a usable observation, \code{order \%/\% span + 1}.}
  \item{marks}{the marked observations.}
  \item{x.mean, scale}{the mean removed (0 when \code{demean = FALSE}) and the root mean square
    by which the centred series was divided.}
  \item{tau2}{the selected variance ratio.}
  \item{sigma2}{the estimated observation-noise variance, in the units of \code{y} squared.}
  \item{loglik, aic, df, nobs, ncond}{the log-likelihood and the AIC in the units of
    \code{y}, the degrees of freedom, the number of observations in the likelihood and the
    number of first observations it conditions on.}
  \item{order.max, orders}{the largest order (\code{NULL} when not given) and, when the order
    was selected, a data frame with one row per order from 0: \code{order}, \code{tau2},
    \code{loglik}, \code{df}, \code{AIC} and \code{selected}.}
  \item{arcoef, parcor}{the AR and PARCOR coefficients, one row per block and one column per
    lag (\code{NA} for blocks without a usable observation), as a \code{ts} whose times are the
    starts of the blocks (on the time base of \code{y} when it is a \code{ts}; the frequency is
    that of \code{y} divided by \code{span}), or a \code{zoo} or \code{xts} series indexed by
    the blocks' first observations.}
  \item{clipped}{a logical matrix like \code{parcor}: \code{TRUE} where the PARCOR coefficient
    is at the \eqn{\pm 0.95}{+-0.95} limit.}
  \item{search, bound_reached, search_flat}{a data frame with one row per grid searched (its
    lowest and highest candidate, the best candidate on it and the log-likelihood of the
    observations after the first \code{order * trend}), whether the best candidate is the outer
    end of the last grid searched (the built-in grid's end when \code{decades = 0}), and
    whether the search stopped where the log-likelihood levelled off.}
  \item{time_base}{the time base of \code{y}, from which the per-time and per-block results, the
    data frame and the forecasts take their times.}
  \item{method}{the model's name, such as \code{"tv_ar (order 2)"}, which the forecast
    package shows (the title of \code{checkresiduals}, say).}
  \code{coef} returns \code{arcoef}; \code{fitted} the one-step predictions with each block's
  coefficients, mean added back (\code{NA} for the first \code{order} values, the values after
  the last block and the blocks without a usable observation); \code{residuals} the series
  minus them (\code{type = "response"}) or, by default, these one-step prediction errors
  divided by the innovation sd (\code{type = "innovation"}); \code{nobs} the number of observations in the likelihood.

  \code{predict} forecasts the \code{n.ahead} values after the end of the series from the last
  block's AR coefficients and the last \code{order} values, with the mean added back, as
  \code{\link{predict.ar}} does: \code{pred} alone without \code{se.fit}, else a list of class
  \code{"quavlen_prediction"} of \code{pred}, \code{se}, the
  standard errors \eqn{\sqrt{\sigma^2 \sum_{j<h} \psi_j^2}}{sqrt(sigma2 * sum psi_j^2)} from
  the MA weights of that AR model, the normal intervals \code{lower} and \code{upper} (one
  column per level) and \code{level}. They ignore the uncertainty of the coefficients and their
  further change. Both are \code{ts} continuing the time base of \code{y} (a plain vector's
  values are at times 1 to n), or \code{zoo}/\code{xts} whose index continues at its median
  spacing.

  \code{as.data.frame} gives one row per block: \code{time} (of its first observation),
  \code{block}, \code{first}, \code{last} (its observations), \code{ar1} \dots, \code{parcor1}
  \dots and \code{clipped} (any PARCOR coefficient at the limit). \code{tidy} gives one row per
  block and lag (\code{time}, \code{block}, \code{term}, \code{estimate}, \code{parcor},
  \code{clipped}) and \code{glance} one row with the fit's settings, \code{tau2},
  \code{sigma2}, \code{logLik}, \code{AIC}, \code{BIC}, \code{nobs}, the number of blocks with
  clipped coefficients and \code{bound_reached}; they are methods for the generics of the
  \pkg{generics} package (used by \pkg{broom}), registered when that package is installed.
}
\seealso{\code{\link{tv_variance}}, \code{\link{Quavlen-package}}}
\examples{
# An AR(2) series whose spectral peak moves from frequency 0.1 to 0.3.
set.seed(3)
n <- 600
freq <- seq(0.1, 0.3, length.out = n)
y <- numeric(n)
for (i in 3:n) y[i] <- 2 * 0.95 * cos(2 * pi * freq[i]) * y[i - 1] - 0.95^2 * y[i - 2] + rnorm(1)
# The order selected by AIC, with the table of the orders compared:
tv_ar(y, order = NULL, order.max = 6, span = 20)$orders
# For order 2, the AIC prefers a smooth (second-order) trend of the coefficients to a random
# walk; both fits condition on the first 4 observations, so they use the same ones.
sapply(1:2, function(m) AIC(tv_ar(y, order = 2, trend = m, span = 20, ncond = 4)))
fit <- tv_ar(y, order = 2, trend = 2, span = 20)
summary(fit)
plot(fit)
plot(fit, which = "spectrum")
lines(seq_len(n), freq, lty = 2, lwd = 2, col = "blue3")  # the simulated peak
predict(fit, h = 4)

# A series that ships with R: order 1 is selected, where ar()'s AIC picks 3 (this AIC penalises
# coefficients like BIC); the coefficient hardly changes (tau2 far below the built-in grid),
# and centred, it agrees with ar().
summary(tv_ar(lh, order = NULL, span = 4))
ar(lh)$order
fit_lh <- tv_ar(lh, order = 1, span = 4)
fit_lh$search
coef(fit_lh)[1:3, ]
ar(lh, order.max = 1, aic = FALSE)$ar
head(as.data.frame(fit_lh))
}
\keyword{ts}
\keyword{models}
