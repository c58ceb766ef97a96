\name{Quavlen-package}
\alias{Quavlen-package}
\alias{Quavlen}
\docType{package}
\title{State-Space Models for Univariate Time Series}
\description{
  Quavlen fits four state-space models to a univariate series, each through one function:
  \describe{
    \item{\code{\link{pf_trend}}}{particle filter with fixed-lag smoothing for a first-order
      trend model whose system noise is normal, Cauchy or a two-component normal mixture;}
    \item{\code{\link{pf_nonlinear}}}{the same kind of filter for the nonlinear benchmark model
      \eqn{x_t = 0.5 x_{t-1} + 25 x_{t-1}/(1 + x_{t-1}^2) + 8\cos(1.2 t) + v_t},
      \eqn{y_t = x_t^2/20 + e_t};}
    \item{\code{\link{tv_ar}}}{time-varying autoregressive model with block-wise coefficients
      that follow a trend model, with its time-varying spectrum and PARCOR paths;}
    \item{\code{\link{tv_variance}}}{slowly changing variance, estimated from the log mean
      squares of consecutive pairs.}
  }
  Every function accepts a numeric vector, a \code{ts} object, or a \code{zoo} or \code{xts}
  series with one column, and every result that has one value per time (or per block) keeps the
  time base of a \code{ts} or the index of a \code{zoo} or \code{xts} series; forecasts continue
  it (an index of business days on the next weekdays). The models take consecutive values as
  one step apart, so an index with gaps well beyond its usual spacing (in business days for
  such an index) gives a warning: put \code{NA} at the missing times. The results have
  \code{print}, \code{summary}, \code{plot}, \code{logLik} (so \code{AIC()} and \code{BIC()}
  work), \code{nobs}, \code{coef}, \code{fitted}, \code{residuals} (standardised one-step
  innovations by default), \code{predict} (\code{pred} the mean of y, \code{lower} and
  \code{upper} its intervals at \code{level} per cent, in every model), \code{simulate},
  \code{tsdiag}, \code{confint}, \code{vcov} and \code{as.data.frame} methods;
  \code{tidy}, \code{glance} and \code{augment} methods for the generics of the
  \pkg{generics} package (used by \pkg{broom}), and \code{forecast} and \code{accuracy}
  methods for the \pkg{forecast} package (see \code{\link{forecast.pf_trend}}), registered
  when those packages are installed. The noise variances of the particle filters that
  are not given are estimated by maximum likelihood; the system noise variance of \code{tv_ar}
  and \code{tv_variance} is chosen by maximum likelihood on a grid. The plots take the usual graphics arguments and draw
  calendar axes for a \code{Date} or \code{POSIXct} index.

  With \pkg{ggplot2} loaded, \code{autoplot()} draws what \code{plot()} draws, and
  \code{\link{tv_ar_spectrum}} gives the time-varying spectrum of a \code{tv_ar} fit as a data
  frame.

  Run \code{demo("tour", package = "Quavlen")} for a tour of all four models, and read
  \code{vignette("getting-started", package = "Quavlen")} for a walk through them on R's own
  data sets.
}
\section{Computation}{
  The numerical work is done by a compiled library with OpenMP. Each call uses at most the
  smallest of the OpenMP run time's limits, the CPUs the process may use (its affinity mask,
  cgroup quota and Slurm allocation), a parallel worker's cores, \env{QUAVLEN_NUM_THREADS} and
  the setting of \code{\link{quavlen_threads}}, which reports the limit and which bound sets
  it. Small work runs on the calling thread alone, and a forked child (as made by
  \code{parallel::mclapply}) runs every routine on one thread, whenever the package was
  loaded. Results for the same arguments
  and seed do not depend on the number of threads.
}
\section{Random numbers}{
  The particle filters use their own 64-bit Mersenne Twister, seeded at the start of every call.
  With \code{seed = NULL} the seed is taken from R's generator, so \code{set.seed()} makes a run
  repeatable; an explicit seed is used as given, and a negative one means a seed from the clock.
  The library's normal variates come in pairs and a waiting second value survives between calls;
  the R functions keep track of it and use it up when needed, so that the same seed always gives
  the same result through them. Calling the compiled routines directly with \code{.Fortran}
  bypasses that bookkeeping. A call leaves the session's own generator as it found it: its
  kinds (\code{RNGkind()}) and, for a call with a seed, its stream, with or without a
  \code{.Random.seed}.
}
\section{Interrupts, progress and future workers}{
  A call of the compiled library checks for a user interrupt (Ctrl-C, or \code{SIGINT}) on the
  calling thread every few hundredths of a second of its work, between steps, candidates and
  blocks. An interrupted call stops within a fraction of a second, releases its memory, leaves
  the generator and its waiting normal variate as they were before the call, and R raises its
  ordinary interrupt condition (caught by \code{tryCatch(..., interrupt = )}); the next seeded
  call gives the same result as in a fresh session.

  Long work reports its progress through \pkg{progressr} when that package is installed:
  \code{replicates} (one step per further run), the variance search of \code{\link{pf_nonlinear}} (one
  step per evaluation of the exact log-likelihood), the decade extensions of
  \code{\link{tv_ar}} and \code{\link{tv_variance}} (one step per grid) and every single call of
  the library that lasts longer than \code{getOption("quavlen.progress_after", 1)} seconds (in
  percent of its work). The reports are silent unless handlers are set, by
  \code{progressr::handlers(global = TRUE)} or by wrapping a call in
  \code{progressr::with_progress()}. A progress handler (or a finaliser that runs meanwhile)
  must not call the package's functions: the running call holds the generator and the threads,
  so such a call is refused with an error, which the handler may catch; the running call then
  goes on unchanged.

  When \pkg{future} and \pkg{future.apply} are installed and a plan other than sequential is
  set (\code{future::plan(future::multisession, workers = 4)}, a cluster or a scheduler
  backend), the replicate runs go to the plan's workers. The results are the same bits as without a plan, because every
  run's seed is fixed before it is dispatched and every run starts from an empty normal cache.
  In a worker the library uses at most \code{parallelly::availableCores()} threads, the cores
  the worker was given. A failing worker gives an error with the worker's message; a plan
  without \pkg{future.apply} installed runs the work in the session, with a message. An
  interrupt under a plan waits for the runs already sent (at most one per worker) and discards
  them before the interrupt condition is raised, so that the workers are free and the next call
  works as without the interrupt; a second interrupt during that wait leaves them, with a
  warning that says to set the plan again with \code{future::plan()} if a later call fails, and
  a worker lost meanwhile gives an error that says the same. Many
  series can be fitted on a cluster with no change to the package's code, for instance with
  \code{future.apply::future_lapply(series, tv_variance)}.
}
\section{Memory}{
  Sizes are checked before the library is entered. A call whose storage (the library's working
  arrays for the current number of threads, and the copies of the arguments that the call
  makes) would exceed \code{getOption("quavlen.max_cells", 2^28)} double values (2 GiB) is
  refused with an error; set the option to allow larger runs (a single positive number, or
  \code{Inf} for no limit; any other value is an error about the option). The lattices of
  the exact quantiles (\code{$exact}) and the paths of \code{predict} (\code{npaths}) are
  checked too. A routine that could not
  obtain its scratch memory all the same returns without running, and the function says so in
  an error. For the particle filters the
  figure is the worst case, lineages that never merge; where they merge, less of the history
  becomes resident.
}
\seealso{\code{\link{pf_trend}}, \code{\link{pf_nonlinear}}, \code{\link{tv_ar}},
  \code{\link{tv_variance}}, \code{\link{quavlen_threads}}}
\examples{
# The level of the Nile, smoothed by a particle filter with normal system noise
fit <- pf_trend(Nile, obsvar = 15000, sysvar = 1400, npart = 2000, lag = 20, seed = 1)
fit
predict(fit, n.ahead = 3)$pred

# The slowly changing volatility of the DAX returns
vol <- tv_variance(100 * diff(log(EuStockMarkets[, "DAX"])))
plot(vol)

# Threads a call would use now (results do not depend on them)
quavlen_threads()
}
\keyword{package}
\keyword{ts}
