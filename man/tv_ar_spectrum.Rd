\name{tv_ar_spectrum}
\alias{tv_ar_spectrum}
\alias{autoplot.pf_trend}
\alias{autoplot.pf_nonlinear}
\alias{autoplot.tv_ar}
\alias{autoplot.tv_variance}
\title{Time-Varying Spectrum as a Data Frame, and ggplot2 Plots of the Fits}
\description{
  \code{tv_ar_spectrum} gives the time-varying log power spectrum of a \code{\link{tv_ar}} fit,
  the one that \code{plot()} draws as an image, as a data frame for plotting it in other ways.
  When \pkg{ggplot2} is loaded, \code{ggplot2::autoplot()} draws every fit of this package as
  \code{plot()} does, returning a \code{ggplot} object.
}
\usage{
tv_ar_spectrum(object, nf = 201L)
}
\arguments{
  \item{object}{a \code{tv_ar} fit.}
  \item{nf}{the number of frequencies, equally spaced from 0 to 0.5 cycles per observation (at
    least 2).}
}
\value{
  A data frame with one row per block and frequency, blocks varying fastest:
  \item{time}{the time of the block's first observation, as in \code{as.data.frame()} of the
    fit (the index class for \code{zoo} or \code{xts} input);}
  \item{block}{the block's number;}
  \item{frequency}{in cycles per observation;}
  \item{log_power}{\eqn{\log_{10}} of the block's AR spectrum,
    \eqn{\sigma^2 / |1 - \sum_l a_l e^{-2\pi i l f}|^2}, with the block's smoothed AR
    coefficients \eqn{a_l} and the noise variance \eqn{\sigma^2} in the units of the series:
    \code{sigma2} of the whole series (a relative spectrum), or with \code{variance = "tv"} the
    block's mean of \eqn{\sigma^2(t)}{sigma2(t)} (a power spectrum).}
  Blocks within the first \code{order} observations hold no usable observation and have no
  rows.
}
\section{ggplot2}{
  The \code{autoplot} methods are registered for the generic of \pkg{ggplot2} when that package
  is loaded (it is suggested, not required). They draw the panels of \code{plot()} as facets with
  free y scales: the data with the smoothed median and the central 68/95/99.7 per cent bands
  (\code{pf_trend}); the observations and the smoothed state (\code{pf_nonlinear}, with
  \code{true_state} and \code{which} as in its \code{plot} method); the spectrum as tiles with
  contours and the PARCOR paths (\code{tv_ar}, with \code{which}, \code{nf} and a palette
  \code{col}); the series, the standard deviation with its band and the standardised series
  (\code{tv_variance}). \code{col} sets the colour of the bands; \code{main}, \code{xlab} and
  \code{ylab} set the title and the axis labels, as in \code{plot()} (for \code{tv_ar} the y label
  names the panels' quantities, "frequency / PARCOR", by default). A \code{Date} or
  \code{POSIXct} index gives a date scale with the ticks of the base plots' calendar axis. Any
  other argument is an error. The spectrum's title says whether it is relative (a
  \code{tv_ar} fit with a constant innovation variance) or in power units
  (\code{variance = "tv"}).
}
\seealso{\code{\link{tv_ar}}, \code{\link{plot.tv_ar}}}
\examples{
set.seed(2)
peak <- seq(0.1, 0.3, length.out = 400)
sim <- numeric(400)
for (i in 3:400) {
  sim[i] <- 2 * 0.9 * cos(2 * pi * peak[i]) * sim[i - 1] - 0.81 * sim[i - 2] + rnorm(1)
}
fit <- tv_ar(sim, order = 2, span = 20)
s <- tv_ar_spectrum(fit)
# The frequency of the largest power in each block: the peak moves from 0.1 to 0.3
sapply(split(s, s$block), function(b) b$frequency[which.max(b$log_power)])

if (requireNamespace("ggplot2", quietly = TRUE)) {
  ggplot2::autoplot(fit)
}
}
\keyword{ts}
