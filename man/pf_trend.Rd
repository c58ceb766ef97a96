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
\alias{nobs.pf_trend}
\alias{as.data.frame.pf_trend}
\alias{tidy.pf_trend}
\alias{glance.pf_trend}
\alias{print.pf_logLik}
\title{Particle Filter and Smoother for the Trend Model}
\description{
  Monte Carlo (particle) filtering with fixed-lag smoothing of the first-order trend model
  \deqn{x_t = x_{t-1} + v_t, \qquad y_t = x_t + e_t,}{x(t) = x(t-1) + v(t),  y(t) = x(t) + e(t),}
  whose system noise \eqn{v_t}{v(t)} is normal, Cauchy, a two-component normal mixture or
  Student-t and
  whose observation noise \eqn{e_t}{e(t)} is normal (variance \code{obsvar}), Cauchy, Student-t
  or a two-component normal mixture. The
  result holds the exact log-likelihood (computed by the Kalman filter or by a grid filter), the
  particle estimate beside it and, for every time point, seven quantiles of the smoothed
  distribution of the level. Variances that are not given are estimated by maximum likelihood.
}
\usage{
pf_trend(y, obsvar, sysvar, noise = c("normal", "cauchy", "mixture", "t"),
         mixprob = NULL, mixvar = NULL, sysdf = NULL,
         obsnoise = c("normal", "cauchy", "t", "mixture"), obsdf = NULL,
         obsmixprob = NULL, obsmixvar = NULL,
         init = c("uniform", "normal", "cauchy", "zero"), initvar = NULL,
         initmean = NULL, npart = 10000, lag = NULL, range = NULL, seed = NULL,
         replicates = 1, method = c("particle", "exact"),
         parallel = c("auto", "future", "session"))

\method{print}{pf_trend}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{pf_trend}(object, digits = NULL, \dots)
\method{print}{summary.pf_trend}(x, digits = NULL, \dots)
\method{plot}{pf_trend}(x, which = "level", main = NULL, xlab = NULL, ylab = NULL,
     xlim = NULL, ylim = NULL, type = "p", col = "steelblue", legend = "auto", \dots)
\method{logLik}{pf_trend}(object, \dots)
\method{print}{pf_logLik}(x, digits = getOption("digits"), \dots)
\method{coef}{pf_trend}(object, \dots)
\method{fitted}{pf_trend}(object, \dots)
\method{residuals}{pf_trend}(object, type = c("innovation", "response"), \dots)
\method{nobs}{pf_trend}(object, \dots)
\method{as.data.frame}{pf_trend}(x, row.names = NULL, optional = FALSE, \dots)
\method{tidy}{pf_trend}(x, \dots)
\method{glance}{pf_trend}(x, \dots)
}
\arguments{
  \item{y}{the series: a numeric vector, a univariate \code{ts}, or a \code{zoo} or \code{xts}
    series with one column (the results keep its time base or index), finite values and
    missing ones (\code{NA}), at least one not missing. The filter predicts over a missing
    value: the step adds nothing to the log-likelihood and every particle keeps its own
    trajectory; the row of \code{quantiles} for that time is the prediction, smoothed by the
    observations that follow within the lag. Infinite values are an error.}
  \item{obsvar}{variance of the observation noise, a positive number. Missing or \code{NULL}:
    estimated (see Estimation).}
  \item{sysvar}{variance of the normal system noise; for Cauchy and t noise the square of its
    scale; for the mixture the variance of its first component. Zero or positive (with no system noise
    at all every law is the normal one, and the exact log-likelihood is the Kalman filter's);
    missing or \code{NULL}: estimated. Estimation needs a series whose squared spread is a
    normal double, and every fit one whose squared spread is finite: rescale \code{y}
    otherwise.}
  \item{noise}{distribution of the system noise: \code{"normal"}, \code{"cauchy"} (scale
    \code{sqrt(sysvar)}), \code{"mixture"} (variance \code{sysvar} with probability
    \code{mixprob}, \code{mixvar} otherwise) or \code{"t"} (Student-t with \code{sysdf} degrees
    of freedom and scale \code{sqrt(sysvar)}). See \sQuote{Outliers and level shifts}.}
  \item{mixprob}{for \code{noise = "mixture"}: the probability of the first component (variance
    \code{sysvar}), from 0 to 1; \code{NULL}: estimated. Ignored, with a warning, for the other
    noises.}
  \item{mixvar}{for \code{noise = "mixture"}: the variance of the second component;
    \code{NULL}: estimated. Ignored, with a warning, for the other noises.}
  \item{sysdf}{for \code{noise = "t"}: the degrees of freedom, a positive number; \code{NULL}:
    estimated (between 0.02 and 50). Ignored, with a warning, for the other noises.}
  \item{obsnoise}{distribution of the observation noise: \code{"normal"} (variance
    \code{obsvar}), \code{"cauchy"} (scale \code{sqrt(obsvar)}), \code{"t"} (Student-t with
    \code{obsdf} degrees of freedom and scale \code{sqrt(obsvar)}) or \code{"mixture"}
    (variance \code{obsvar} with probability \code{obsmixprob}, \code{obsmixvar} otherwise).
    See \sQuote{Outliers and level shifts}.}
  \item{obsdf}{for \code{obsnoise = "t"}: the degrees of freedom, a positive number;
    \code{NULL}: estimated (between 0.02 and 50). Ignored, with a warning, otherwise.}
  \item{obsmixprob}{for \code{obsnoise = "mixture"}: the probability of the first component
    (variance \code{obsvar}), from 0 to 1; \code{NULL}: estimated. Ignored, with a warning,
    otherwise.}
  \item{obsmixvar}{for \code{obsnoise = "mixture"}: the variance of the second component (the
    outliers'), positive; \code{NULL}: estimated. Ignored, with a warning, otherwise.}
  \item{init}{initial distribution of the particles: \code{"uniform"} over the range of the
    data, \code{"normal"} with mean \code{initmean} and variance \code{initvar},
    \code{"cauchy"} centred at \code{initmean} with scale \code{sqrt(initvar)}, or
    \code{"zero"}: every particle at \code{initmean}.}
  \item{initvar}{variance (or squared Cauchy scale) of the initial distribution; needed for
    \code{init = "normal"} and \code{"cauchy"}, ignored with a warning otherwise.}
  \item{initmean}{centre of the normal, Cauchy and point initial distributions; by default
    (\code{NULL}) the first observation that is not missing. Ignored, with a warning, for \code{init = "uniform"}.
    \code{initmean = 0} gives the centring at 0 of earlier versions.}
  \item{npart}{number of particles, a whole number from 1 to 2147483647.}
  \item{lag}{fixed lag of the smoother, from 0 (the filter) to \code{length(y)}; by default
    \code{min(20, length(y))}.}
  \item{range}{\code{c(lower, upper)}: the range of the 1000-bin histogram from which the
    quantiles are read: finite, increasing and of finite width, with bins wide enough to be
    resolved in double precision (at least the smallest normal double, and 64 steps between
    doubles at its ends). Particles outside the range are
    counted in the first or last bin. By default it is taken from a cheap pilot so that it holds
    every band of the level with a margin: for normal noise the exact Kalman filter and
    smoother, four standard deviations about the filtered and the smoothed means with a margin
    of a fifth of their extent; otherwise a run of \code{min(npart, 1000)} particles over the
    data range widened by a quarter of its width (and at least three observation sd), whose
    outer quantiles and the data range (heavy tails can reach any observation) are held with a
    margin of 0.15 of their extent.}
  \item{seed}{seed of the generator: \code{NULL} (default) takes one from R's generator, so that
    \code{set.seed()} makes a run repeatable; a whole number from 0 is used as given. A negative
    number seeds the library's generator from the clock: such a run cannot be repeated (the seed
    actually used is not reported).}
  \item{replicates}{number of independent runs, from 1 to 10000. The first run uses \code{seed};
    the others use seeds drawn from R's generator started at \code{seed} (the session's own
    random stream is left as it was). The log-likelihood is the mean over the runs, with its
    Monte Carlo standard error; the quantiles come from the first run. The extra runs are runs
    of the filter alone (lag 0), which give the same log-likelihood as a smoother run.}
  \item{method}{\code{"particle"} (default): the quantiles are the particle smoother's, and
    they are compared with the exact ones afterwards: a warning gives the measured figure and
    the fixes when the particle 95\% band holds less than 90\% of the exact law at more than
    5\% of the times, or when the particles collapsed. \code{"exact"}: the fit's quantiles
    (and so \code{fitted}, \code{plot}, \code{predict} and \code{as.data.frame}) are the
    exact ones of the grid (point-mass) filter and smoother, at the same \code{lag}; an error
    when the lattice cannot be built or its work is beyond the bound given under \code{exact}
    below.}
  \item{parallel}{where the further replicate runs go when a \pkg{future} plan other than
    sequential is set (with \pkg{future.apply} installed): \code{"auto"} sends them to the
    plan's workers only when these are processes on this machine (multisession, multicore,
    callr, a cluster of \code{localhost} nodes) and otherwise runs them here, so that a
    scheduler's plan (\pkg{future.batchtools}) does not submit a job per run;
    \code{"future"} sends them to any plan; \code{"session"} always runs them here. The
    results are the same bits wherever the runs go. A run that fails on a worker is reported
    with its own condition (class and message); several failures come as one error of class
    \code{"quavlen_worker_errors"} that lists them all and keeps them in \code{$errors}. After
    Ctrl-C the runs already sent are collected before the call returns (a second Ctrl-C
    leaves them, with a warning), so the next call finds the workers free.}
  \item{x, object}{a \code{pf_trend} result (or its summary, for the print method of a
    summary; a \code{"pf_logLik"} object for its print method).}
  \item{digits}{number of significant digits to print; for \code{summary} and the print of a
    summary, \code{NULL} takes those given to \code{summary}, else
    \code{max(3, getOption("digits") - 3)}.}
  \item{which}{the panels of \code{plot}: \code{"level"} (the data over the smoothed level and
    its bands) and \code{"innovations"} (the standardised one-step innovations with lines at
    \eqn{\pm 2}{+-2}), one or both.}
  \item{main, xlab, ylab, xlim, ylim}{the usual graphics arguments (\code{main} and \code{ylab}
    one entry per panel drawn); \code{NULL} gives the package's defaults (\code{ylab} the name
    of the series; \code{ylim} then leaves room above the data for the legend).}
  \item{type}{for \code{plot}, how the data are drawn: \code{"p"} (points, the default),
    \code{"l"}, \code{"b"}, \code{"o"} or \code{"n"} (not drawn, and no legend); for
    \code{residuals}, \code{"innovation"} or \code{"response"} (see Value).}
  \item{col}{colour of the median and its bands.}
  \item{legend}{where the legend goes: \code{"auto"} (default) picks, among the corners and the
    middles of the top and bottom edges, the place that covers the fewest data points and band
    edges; any position that \code{\link{legend}} accepts; \code{FALSE} for none.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{row.names} is passed to
    \code{\link{data.frame}}.}
  \item{\dots}{further arguments: graphics parameters for the plot method (\code{pch},
    \code{cex}, \code{lty} and \code{lwd} style the data, the others go to
    \code{\link{plot.default}}; a \code{Date} or \code{POSIXct} index is shown on a calendar
    axis unless \code{xaxt} is given); \code{print} ignores them and the other methods refuse
    them with an error that names them.}
}
\details{
  With normal system noise the log-likelihood reported (\code{loglik}, \code{logLik},
  \code{AIC}) is the exact one of the model, with the initial distribution of the run: given
  the level before the first observation, the Kalman filter's innovations are linear in it, so
  the likelihood is a Gaussian function of it, integrated in closed form against a uniform,
  normal or point start (numerically against a Cauchy one). The particle estimate is kept
  beside it as \code{loglik_particle}. It is what AIC comparisons with the other noise laws
  need: on data with level jumps the particle estimate of a normal-noise fit can lie hundreds
  of units below the exact value. \code{pf_trend}'s log-likelihood includes the first observation under the run's
  initial distribution (\code{init}), while \code{pf_components} and \code{StructTS} condition
  on a diffuse start, so their AICs are not comparable with each other, even for the same local
  level model; they are comparable among the fits of each function.

  For Cauchy, mixture and t noise the log-likelihood reported is that of a grid (point-mass)
  filter: the level is one-dimensional, so its filtered distribution is held as masses on a
  lattice of cells, the system noise moves them by a discrete convolution with its law (for
  Cauchy noise the kernel whose Fourier transform is the law's up to the lattice's highest
  frequency, exact at any scale; normal components and the t law sampled when at least a cell
  wide, the t law's samples divided by their lattice sum), and
  each observation weighs them by its normal density. Only windows of the lattice are kept:
  where the filtered distribution holds all but a tiny tail of its mass, and where the next
  observation's density is not negligible (the hull of both after a jump beyond a normal
  kernel's reach). A missing observation adds a step to the next kernel (the k-step law of the
  noise is known in closed form; for t noise it is the lattice convolution of k steps within
  1024 cells and k times the one-step kernel beyond), so the windows do not grow over gaps. The cell width is half
  the smallest standard deviation that the filtered distribution reaches, or the width of a
  normal component when that is smaller (but not below a quarter of it). Halving the cells
  changes the log-likelihood by less than about 1e-4 on the series of the package's tests and
  benchmarks, and it equals the exact Kalman likelihood for normal noise within 1e-6; a
  mixture component narrower than a quarter of a cell is held on three cells with its exact
  variance, which is less accurate where the data lie far in the tails of the model (about
  1e-2 for a level that moves by a few percent of its filtered standard deviation per step).
  A window that would exceed 2e6 cells gives a log-likelihood of \code{-Inf}. The cost of one
  evaluation grows with \code{length(y)} times the window's width in cells (a few hundred):
  about 5 to 40 ms for the Nile's 100 observations. The filter runs in units of the
  observation sd, so the result does not depend on the scale of the data. The particle estimate
  \eqn{\sum_t \log(S_t / \mathrm{npart})}{sum over t of log(S(t) / npart)}, where
  \eqn{S_t}{S(t)} is the sum of the particles' observation densities at time t, is kept as
  \code{loglik_particle}: on data with level jumps it can lie far below the exact value.

  \code{logLik} reports as degrees of freedom the number of parameters estimated here by
  maximising that log-likelihood (those not given: none when every one was given). The initial
  distribution is not counted. With several runs of a heavy-tailed fit the \code{"logLik"}
  object carries the Monte Carlo standard error as attribute \code{"se"}, which its print
  method shows; for normal noise its \code{"method"} is \code{"exact"}, attribute
  \code{"particle"} holds the particle estimate and, with several runs, attribute
  \code{"particle_se"} its Monte Carlo standard error.

  A run costs time in proportion to \code{length(y) * npart}, and its smoother's trajectory
  copies grow with \code{lag}; each replicate adds a run of the filter alone. A heavy-tailed
  fit adds a pilot run with \code{min(npart, 1000)} particles for the default \code{range}
  and one evaluation of the grid likelihood; a normal one only the Kalman filter and smoother,
  in proportion to \code{length(y)}. The estimation's cost is given under
  Estimation.

  The trend model is unchanged by a shift of the series: the run with an initial distribution
  centred at \code{initmean} is the run on \code{y - initmean} centred at 0, shifted back.
}
\section{Outliers and level shifts}{
  A single observation far from its neighbours can be two things: an outlier (the level stays
  where it was and that one observation is off) or a level shift (the level moves there and
  stays). The observation law \code{obsnoise} describes the first, the system law \code{noise}
  the second. With normal observations a heavy-tailed system law can only explain an outlier as
  a jump there and back, so the smoothed level follows it; a heavy-tailed observation law
  (\code{"t"}, \code{"cauchy"} or \code{"mixture"}) leaves the level in place and discounts the
  observation. With normal system noise, on the other hand, a level shift is smeared over many
  steps (a normal step law cannot make one large move), where a heavy-tailed system law
  (\code{"cauchy"}, \code{"mixture"} or \code{"t"}) moves the level at once and keeps it
  there. Data with both kinds of event want heavy tails in both places. The t laws span the
  two ends: one degree of freedom is the Cauchy law, many are the normal one, and estimated
  degrees of freedom say how heavy the tails are. Every pair of laws has an exact
  log-likelihood (the grid filter's, or the Kalman filter's for two normal laws), so
  \code{AIC} compares the 4 x 4 pairs of \code{noise} and \code{obsnoise} on one scale.

  Normal observations run in the package's particle filter of this model; the others in the
  general particle engine, with the same initial laws and system noises. The parameters of the
  observation law are estimated with the others by maximising the grid likelihood.
  \code{fitted}, \code{predict} (whose observation intervals are drawn from the observation
  law) and \code{simulate} follow the fit's observation law; with Cauchy observations, or t
  observations of 2 degrees of freedom or fewer, \code{predict} centres on medians.
}
\section{Estimation}{
  Parameters that are missing (or \code{NULL}) are estimated by maximum likelihood before the
  run, and the run then uses the estimates:
  \itemize{
    \item With normal system noise the model is linear and Gaussian apart from its start, and
    the variances maximise the exact Kalman-filter likelihood of the local level model with a
    diffuse start (the likelihood of \code{y[2], ..., y[n]} given \code{y[1]}, as
    \code{\link{StructTS}(y, type = "level")} maximises it). With both variances free,
    \code{obsvar} is concentrated out; the ratio \code{sysvar / obsvar} (or the one free
    variance) is profiled on a grid of powers of ten in steps of 0.25 and refined by
    \code{\link{optimize}}. This takes milliseconds, and the initial distribution of the
    particle run plays no part in it. The profile's log-likelihoods are Kalman ones and do not
    include the first observation, so they are not on the scale of the particle estimate.
    \item With Cauchy, mixture or t noise the grid likelihood of the run's own initial
    distribution (see Details) is maximised, deterministically: the particles and the seed
    play no part. Variances and degrees of freedom are searched on the log scale and
    probabilities on the logit scale by Nelder-Mead (Brent's method for one free parameter) from the best of four starts:
    the normal-noise (Kalman) estimates with a quarter of the Kalman \code{sysvar} for the
    Cauchy scale and the first mixture component, ten times it for \code{mixvar} and
    probability 0.9, and variants of these at the data's scale; for the mixture one start is
    the nested normal model (both components at the Kalman \code{sysvar}); t noise starts as
    Cauchy noise does, at 4 degrees of freedom, with starts at 1, 1.5 and 20 besides. The first
    search runs on cells twice as wide to a looser tolerance, a second one from its end on the
    reported cells, and the result is never worse than its start, so a mixture fit is not
    below the nested normal model by more than the grid's error (about 2e-3). The cost is
    that of about 60 to 100 (Cauchy, two free parameters) or 150 to 400 (mixture, four)
    evaluations of the grid likelihood, each growing with \code{length(y)} a little faster
    than in proportion (the cells of a level that hardly moves narrow with its filtered sd, as
    \code{1/sqrt(length(y))}): for the 100 observations of the Nile about 0.5 to 1 (Cauchy)
    and 1.3 to 2 (mixture) seconds, for 1000 observations about 9 and 26 seconds. t system
    noise is sampled on cells of half its scale, so its fits cost more where that scale is
    small: about a second with normal observation noise on 300 observations, but tens of
    seconds to minutes with a heavy-tailed observation law; fixing \code{sysdf} shortens the
    search, and Cauchy noise (t with one degree of freedom) has an exact kernel at any cell
    width and costs a fraction of a second there.
    \code{npart} plays no part in it. A search in which no start gives
    a finite log-likelihood is an error that names the arguments to change.
  }
  At least three observations are needed. The estimates, the method and every evaluated point
  (the profile, best first) are stored in \code{estimation}; \code{print} names the estimated
  parameters and \code{summary} shows the best points of the profile.
}
\section{Warnings}{
  A run warns when its result does not describe the level:
  \itemize{
    \item when every particle weight of a step underflowed to 0: the particle estimate of the
    log-likelihood is then \code{-Inf} (for normal noise the exact log-likelihood reported is
    not affected) and all particles have collapsed onto one. The warning names the first such step
    and its time, found by runs of the filter on the first observations with the same seed
    (exact, or \dQuote{near} that step for \code{init = "uniform"}, whose start depends on the
    range of the whole series), and suggests a larger \code{obsvar}, Cauchy or mixture noise, or
    more particles;
    \item when over more than a tenth of the series the bins of the quantile histogram are wider
    than the 0.1587--0.8413 band, which is then too wide, and a narrower \code{range} that holds
    every band would cure it: the warning gives that range. When no range can (the band is
    below a thousandth of the path the level takes, as for a fit whose \code{obsvar} is near
    0), \code{print} and \code{summary} say instead that the bands there are good to a bin
    (\code{unresolved} rows, \code{bin_width});
    \item when quantiles reach the end bins of \code{range}, so that particles beyond it cut
    them off;
    \item when \code{mixprob}, \code{mixvar}, \code{sysdf}, \code{initvar} or \code{initmean}
    are given but
    the chosen \code{noise} or \code{init} does not use them.
  }
  After a run whose weights all underflowed, \code{predict}, \code{fitted},
  \code{residuals}, \code{logLik} (and so \code{AIC} and \code{BIC}), \code{tidy} and
  \code{glance} warn once each time they are called. Every method except \code{print} and
  \code{plot} refuses an argument it does not know, with an error that names it.

  A call that the library could not run, most likely because it could not obtain its working
  memory, is an error; it leaves the generator's bookkeeping (see
  \code{\link{Quavlen-package}}) as it was, as does an interrupt.
}
\section{Interrupts and progress}{
  Ctrl-C stops a long call within a fraction of a second through R's interrupt condition, and
  long work reports its progress through \pkg{progressr}; the replicate runs are spread over
  future workers when a plan is set (the estimation of the variances runs in the calling
  process: each of its evaluations depends on the last). See
  \code{\link{Quavlen-package}}, section \dQuote{Interrupts, progress and future workers}.
}
\value{
  \code{pf_trend} returns an object of class \code{"pf_trend"}, a list with
  \item{call}{the call.}
  \item{y}{the series (a \code{ts}, \code{zoo} or \code{xts} when \code{y} was one).}
  \item{quantiles}{a matrix (a \code{ts}, \code{zoo} or \code{xts} on the time base of
    \code{y} when it was one) of
    \code{length(y)} rows and 7 columns: the quantiles for the probabilities 0.0013, 0.0227,
    0.1587, 0.5, 0.8413, 0.9773 and 0.9987 of the level at each time given the observations up to
    \code{lag} steps later (the median and the \eqn{\pm 1, 2, 3}{+-1, 2, 3} standard-deviation
    bands of a normal distribution).}
  \item{probabilities}{the seven probabilities of the columns of \code{quantiles}.}
  \item{loglik}{the log-likelihood reported: the exact one, by the Kalman filter for normal
    noise and by the grid filter otherwise (see Details).}
  \item{loglik_method}{\code{"exact"}.}
  \item{loglik_particle}{the particle estimate (the mean over the runs).}
  \item{loglik_se}{its Monte Carlo standard error, \code{NA} for one run (or when a run gave
    \code{-Inf}).}
  \item{loglik_runs}{the particle log-likelihood of each run.}
  \item{collapsed_at}{the step at which every weight underflowed, \code{NULL} if none did.}
  \item{unresolved, bin_width}{the number of rows whose band is narrower than a bin that no
    range could resolve, and the bin width.}
  \item{nobs, npart, lag, noise, init, obsvar, sysvar, mixprob, mixvar, sysdf, initvar,
    initmean, range}{the settings used, estimated variances included (\code{initmean} is \code{NULL} for
    a uniform start; \code{range} on the scale of the data).}
  \item{seed}{the seed actually passed to the library, also when it was drawn from R's
    generator, so that \code{seed = fit$seed} repeats the run.}
  \item{seeds}{the seeds of all runs.}
  \item{method}{the \code{method} argument.}
  \item{exact}{the exact quantiles of the level (same layout as \code{quantiles}) from the
    grid filter and smoother of the compiled library: the law of x(t) given y(1..t + lag) on a
    lattice of cells, deterministic, with the log-likelihood within about 1e-4 of its limit
    (1e-8 of the Kalman likelihood for normal noise) and quantiles within about 5\% of an sd.
    \code{NULL} when skipped: when its work (products of lattice cells, about the squared
    cells per step times \code{nobs} times \code{lag} + 1) exceeds 2e10, or when the lattice
    cannot hold the model; \code{exact_note} then says why. A lattice that would exceed the
    memory limit (\code{options(quavlen.max_cells =)}) is an error naming \code{method}.}
  \item{exact_note}{\code{NULL}, or why \code{exact} was skipped.}
  \item{time_base}{the time base of \code{y}, from which the per-time results, the data frame
    and the forecasts take their times.}
  \item{estimation}{\code{NULL} when everything was given; otherwise a list with
    \code{estimates}, \code{method} (\code{"kalman"} or \code{"grid"}), \code{profile} (a
    data frame of the evaluated parameters and their log-likelihood, best first; for the grid
    search also \code{cells}, \code{"reported"} or \code{"double"} for the first search's
    wider cells, the reported ones first) and, for the grid search, \code{loglik} (that of the
    estimates) and \code{evaluations}.}
  \code{summary} returns an object of class \code{"summary.pf_trend"}; \code{coef} the vector of
  variances (and mixture parameters); \code{fitted} the smoothed median of the level and
  \code{residuals(type = "response")} the series minus it, both on the time base of \code{y}
  and \code{NA} where \code{y} is missing; \code{residuals} (\code{type = "innovation"}, the
  default) the standardised one-step innovations, standard normal under the model: for normal
  noise those of the exact Kalman filter from a diffuse start (as \code{residuals} of
  \code{\link{StructTS}}, \code{NA} at the first observation), for the other laws the normal
  scores \code{qnorm(u)} of the one-step predictive distribution function u at each
  observation, from a point-mass filter on a lattice started from the run's initial
  distribution (its log-likelihood is the exact one reported), or, where that lattice would be
  too large, from the particles (see \code{\link{forecast.pf_trend}}); \code{logLik} an object of class \code{c("pf_logLik", "logLik")};
  \code{nobs} the number of observations that are not missing (the ones the log-likelihood
  counts, so \code{BIC} uses it);
  \code{as.data.frame} one row per time with the columns \code{time} (the times of a
  \code{ts}, 1 to n for a plain vector, the index of a \code{zoo} or \code{xts} series),
  \code{y} and the seven quantiles. \code{\link{predict.pf_trend}} forecasts. \code{tidy}
  gives one row per parameter (\code{term}, \code{estimate}, and whether it was
  \code{estimated}) and \code{glance} one row with \code{nobs}, \code{npart}, \code{lag},
  the number of \code{replicates}, \code{logLik} with its Monte Carlo \code{logLik.se} (0 for
  the exact log-likelihood of normal noise), the particle estimate as \code{logLik.particle}
  with its own \code{logLik.particle.se}, \code{AIC}, \code{BIC}, \code{logLik.method}
  (\code{"exact"} or \code{"particle"}), the \code{noise} and the \code{obsnoise} (the
  columns that \code{\link{pf_components}}' \code{glance} names alike); they are methods for the generics of the
  \pkg{generics} package (used by \pkg{broom}), registered when that package is installed.
}
\seealso{\code{\link{predict.pf_trend}}, \code{\link{pf_nonlinear}},
  \code{\link{Quavlen-package}}}
\examples{
set.seed(1)
fit <- pf_trend(Nile, obsvar = 15000, sysvar = 1500, npart = 2000)
fit
plot(fit)

# Variances estimated (normal noise: the exact Kalman likelihood, as StructTS),
# the log-likelihood from five runs with its Monte Carlo error.
est <- pf_trend(Nile, npart = 2000, replicates = 5)
summary(est)
logLik(est)

# One outlier: heavy-tailed observation noise keeps the level near 0 at it, where Cauchy
# system noise makes it a jump there and back; AIC prefers the first.
set.seed(1)
y <- rnorm(100)
y[50] <- 8
outlier <- pf_trend(y, obsnoise = "t", npart = 2000, seed = 1)
shift <- pf_trend(y, noise = "cauchy", npart = 2000, seed = 1)
rbind(outlier = fitted(outlier)[49:51], shift = fitted(shift)[49:51])
AIC(outlier, shift)

# Cauchy system noise lets the level drop at 1899 in one step and stay flat elsewhere.
fit_c <- pf_trend(Nile, obsvar = 15000, sysvar = 4, noise = "cauchy", npart = 2000,
                  seed = 11)
plot(fit_c, legend = "bottomleft")
c(normal = AIC(fit), cauchy = AIC(fit_c))
head(as.data.frame(fit_c))
}
\keyword{ts}
\keyword{models}
