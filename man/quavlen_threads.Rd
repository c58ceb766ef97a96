\name{quavlen_threads}
\alias{quavlen_threads}
\alias{print.quavlen_threads}
\title{Number of Threads of the Compiled Routines}
\description{
  Reports how many threads a call of the compiled routines would use now and which bound sets
  that number, or sets the package's own bound for the rest of the session.
}
\usage{
quavlen_threads(n)
\method{print}{quavlen_threads}(x, \dots)
}
\arguments{
  \item{n}{a positive whole number: use at most \code{n} threads from now on; \code{NULL} or
    \code{NA}: remove the setting. Omit it to ask how many threads a call would use now.}
  \item{x}{the value of \code{quavlen_threads()}.}
  \item{\dots}{ignored.}
}
\details{
  The compiled library decides at every call how many threads it may use: the smallest of
  \itemize{
    \item the setting of \code{quavlen_threads(n)};
    \item the environment variable \env{QUAVLEN_NUM_THREADS}, read at every call;
    \item in a worker of a parallel backend (a \pkg{future} multisession or cluster worker, a
      \pkg{batchtools} job), the worker's \code{parallelly::availableCores()}, which the package
      tells the library when it is loaded there;
    \item inside a Slurm job, \env{SLURM_CPUS_PER_TASK};
    \item the CPU quota of the process's cgroup (version 2 \file{cpu.max} of its group and their
      parents, or version 1 CFS quota), rounded up;
    \item the CPUs of the process's affinity mask (\command{taskset}, \command{numactl}, a
      scheduler's binding);
    \item OpenMP's limits: \env{OMP_THREAD_LIMIT} and the run time's default
      (\env{OMP_NUM_THREADS}, or the cores), both read by the run time once, when it is loaded,
      so setting them with \code{\link{Sys.setenv}} later has no effect.
  }
  A process forked from another (for instance by \code{parallel::mclapply}, \code{mcparallel}
  or \pkg{future}'s multicore plan) runs every call on one thread, whether the package was
  loaded before or after the fork: the OpenMP thread pool it inherits has no threads.

  \env{QUAVLEN_NUM_THREADS} and \env{SLURM_CPUS_PER_TASK} must hold a positive whole number
  (blanks around it allowed). Any other value (\code{"0"}, \code{"-3"}, \code{"abc"},
  \code{"4\\n"}) is ignored by every call, with a warning that names it, once per value in a
  session; an empty \env{QUAVLEN_NUM_THREADS} counts as unset.

  The limit is an upper bound. A loop whose work is too small to pay for more threads uses
  fewer, down to the calling thread alone. A parallel loop also takes no more threads than
  the CPUs that other processes leave free at the time (on Linux, from \file{/proc/stat} over
  the last second), since a thread that shares its core with another busy process holds up
  the whole team; the particle filters further adapt their team to the time their steps take.
  Setting the environment variable \env{QUAVLEN_FOLLOW_LOAD} to \code{"0"} turns the free-CPU
  rule off, so that loops take the limit whatever else runs. Results do not depend on the
  number of threads.
}
\value{
  Without \code{n}: the limit, an integer of class \code{"quavlen_threads"} with the attributes
  \code{binding}, the name of the bound that sets it (among equal bounds, the first in the list
  above), and \code{bounds}, a named integer vector of the bounds that apply; \code{print}
  shows them. With \code{n}: the previous setting of \code{quavlen_threads(n)}, an integer
  (\code{NA} when there was none), invisibly, so that it can be passed back to restore it.
}
\examples{
quavlen_threads()
old <- quavlen_threads(1)
quavlen_threads()
quavlen_threads(old)
}
\keyword{utilities}
