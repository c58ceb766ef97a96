\name{fit_many}
\alias{fit_many}
\alias{print.quavlen_many}
\alias{summary.quavlen_many}
\alias{print.summary.quavlen_many}
\alias{as.data.frame.quavlen_many}
\alias{$.quavlen_many}
\alias{[[.quavlen_many}
\alias{length.quavlen_many}
\alias{names.quavlen_many}
\alias{as.list.quavlen_many}
\title{One Fit for Each of Many Series, on the Workers of a Future Plan}
\description{
  Fits the same model to each of many series through \pkg{future.apply}, on whatever
  \code{future::plan()} the session has set (the session itself, multisession workers, a PSOCK
  cluster over SSH, a scheduler through \pkg{future.batchtools}), keeping each series' error
  apart, so that one failing series never loses the others.
}
\usage{
fit_many(series, fit = pf_trend, \dots, chunk_size = NULL)

\method{print}{quavlen_many}(x, \dots)
\method{summary}{quavlen_many}(object, \dots)
\method{print}{summary.quavlen_many}(x, \dots)
\method{as.data.frame}{quavlen_many}(x, row.names = NULL, optional = FALSE, \dots)
\method{$}{quavlen_many}(x, name)
\method{[[}{quavlen_many}(x, i, \dots)
\method{length}{quavlen_many}(x)
\method{names}{quavlen_many}(x)
\method{as.list}{quavlen_many}(x, \dots)
}
\arguments{
  \item{series}{a list of series (numeric vectors, \code{ts}, \code{zoo} or \code{xts}), a
    matrix or data frame (its columns), or a multi-column \code{ts}, \code{zoo} or \code{xts}
    object. The names (or column names) name the fits; unnamed series are called
    \code{series1}, \code{series2}, \ldots}
  \item{fit}{the function that fits one series: \code{\link{pf_trend}},
    \code{\link{pf_nonlinear}}, \code{\link{tv_ar}}, \code{\link{tv_variance}} or any function
    whose first argument is the series.}
  \item{\dots}{further arguments of \code{fit}, the same for every series. In
    \code{summary} and the print methods: ignored (\code{summary} and \code{as.list} refuse
    them).}
  \item{chunk_size}{the number of series per future (\code{future.chunk.size} of
    \code{future.apply::future_lapply}); \code{NULL}, the default, makes one chunk per worker.
    Larger chunks cost less per series; smaller ones balance uneven series better and report
    progress more often.}
  \item{x, object}{a \code{fit_many} result (or its summary, for its print method).}
  \item{name, i}{a series, by name (or for \code{[[} by position), or a part of the result:
    \code{"fits"}, \code{"errors"}, \code{"warnings"}, \code{"names"}, \code{"call"}.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}; \code{optional} is ignored.}
}
\details{
  Each series gets its own parallel random stream (\code{future.seed = TRUE}), so fits that
  draw their seed from R's generator (the particle filters with \code{seed = NULL}) give the
  same results on every plan and in the session, for the same \code{set.seed()} before the
  call. In a worker the compiled library uses at most the worker's cores
  (\code{parallelly::availableCores()}: one on a multisession worker, \env{SLURM_CPUS_PER_TASK}
  in a Slurm job; see \code{\link{quavlen_threads}}), and the replicates of a particle fit stay
  in the worker.

  The warnings of a fit are recorded (and not signalled) with its series; an error is kept as
  its condition object, with its class and message. Progress is reported through
  \pkg{progressr}, one step per series, from the workers as they finish (with
  \code{progressr::handlers(global = TRUE)} or \code{progressr::with_progress()}).

  A worker that is lost (its process died, a job was cancelled) stops the call with an error
  that says to set the plan again with \code{future::plan()}.
}
\value{
  An object of class \code{"quavlen_many"}: a list with \code{fits}, the fits of the series
  that succeeded, named as the input; \code{errors}, the conditions of the series that failed,
  named likewise; \code{warnings}, the messages of the warnings of every series; \code{names},
  the names of all series in input order; and \code{call}. \code{as.data.frame} gives one row
  per series: \code{series}, \code{ok}, the estimates (the \code{coef} of a particle fit;
  \code{order}, \code{tau2} and \code{sigma2} of a time-varying model), \code{logLik},
  \code{df}, \code{AIC}, \code{nobs}, the number of warnings with their distinct messages in
  \code{warning}, and the message of a failed series' \code{error}. \code{summary} prints that
  table with the errors.

  The result also reads as its series: \code{x$DAX} and \code{x[["DAX"]]} (or \code{x[[1]]}) give
  the fit of series DAX, an error that names \code{$errors} when that fit failed, and an error
  that names \code{$fits} for a name that is no series; \code{length(x)} and \code{names(x)} are
  the number and names of all series; \code{as.list(x)} is the list of the series by name, each
  fit or, for a series whose fit failed, its error (a condition object), so that
  \code{lapply(x, AIC)}, \code{sapply(x, ...)} and \code{vapply} walk the series. The parts above keep their names, so a series called
  \code{fits}, \code{errors}, \code{warnings}, \code{names} or \code{call} is reached through
  \code{x$fits} (or \code{x$errors}).
}
\seealso{\code{\link{quavlen_threads}}; the README's section on many series for plans
  (multisession, PSOCK over SSH, Slurm with the template in
  \code{system.file("batchtools", "slurm.tmpl", package = "Quavlen")}).}
\examples{
set.seed(1)
prices <- EuStockMarkets[1:400, ]
returns <- 100 * diff(log(prices))
vols <- fit_many(returns, tv_variance)
summary(vols)

# Many series on two local worker processes, one chunk of series per worker:
# future::plan(future::multisession, workers = 2)
# fits <- fit_many(returns, pf_trend, noise = "cauchy", npart = 2000)
# future::plan(future::sequential)
}
\keyword{ts}
