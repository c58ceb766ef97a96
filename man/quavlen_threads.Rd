\name{quavlen_threads}
\alias{quavlen_threads}
\title{Number of Threads of the Compiled Routines}
\description{
  Reports or sets the largest number of threads that the compiled routines use, from within a
  running session.
}
\usage{
quavlen_threads(n)
}
\arguments{
  \item{n}{a positive whole number: use at most \code{n} threads from now on; \code{NULL}:
    remove the setting. Omit it to ask how many threads a call would use now.}
}
\details{
  Every routine reads the environment variable \env{QUAVLEN_NUM_THREADS} at each call and, when
  it holds a positive integer, uses at most that many threads; otherwise it uses the OpenMP run
  time's default. \code{quavlen_threads(n)} sets that variable with \code{\link{Sys.setenv}}, so
  it takes effect at the next call. Setting \env{OMP_NUM_THREADS} with \code{Sys.setenv} has no
  effect once the package is loaded: the run time reads it only when it starts.

  The setting is an upper bound. A loop whose work is too small to pay for more threads uses
  fewer, down to the calling thread alone, and in a process forked from the one that loaded the
  package (for instance by \code{parallel::mclapply}) every routine runs on one thread. Results
  do not depend on the number of threads.
}
\value{
  Without \code{n}: the number of threads a call would use now (before the size of its work is
  considered), as an integer. With \code{n}: the previous value of \env{QUAVLEN_NUM_THREADS} as a
  character string, or \code{NULL} if it was unset, invisibly.
}
\examples{
old <- quavlen_threads(1)
quavlen_threads()
quavlen_threads(old)
}
\keyword{utilities}
