# Threads of the compiled routines. The policy lives in the library (src/core/threads.cpp): the
# smallest of its own setting (quavlen_threads(n)), QUAVLEN_NUM_THREADS, a worker's cores, the
# Slurm allocation, the cgroup CPU quota, the affinity mask and OpenMP's limits, with one thread
# in a forked child. R only asks for the report and sets the two bounds that R knows about.

thread_state <- new.env(parent = emptyenv())
thread_state$warned <- character(0)

# The library's report: list(limit, binding, bounds, malformed). A malformed setting that the
# library ignored gets one warning per distinct text in a session.
thread_report <- function() {
  report <- .Call(C_quavlen_thread_report)
  malformed <- report$malformed
  if (length(malformed)) {
    said <- paste0(names(malformed), "=", malformed)
    new <- !said %in% thread_state$warned
    if (any(new)) {
      thread_state$warned <- c(thread_state$warned, said[new])
      warning(paste0(names(malformed)[new], " = ", vapply(malformed[new], deparse1, ""),
                     " is not a positive whole number and is ignored", collapse = "; "),
              call. = FALSE)
    }
  }
  report
}

# Threads a call of a routine would use now, before the size of its work is considered.
current_thread_limit <- function() thread_report()$limit

# What the bounds mean, for print.
thread_bound_labels <- c(
  forked = "a forked child (its OpenMP thread pool did not survive the fork)",
  serial = "a build without OpenMP",
  setting = "quavlen_threads(n)",
  QUAVLEN_NUM_THREADS = "the environment variable QUAVLEN_NUM_THREADS",
  worker = "the cores of this worker (parallelly::availableCores())",
  SLURM_CPUS_PER_TASK = "the Slurm allocation (SLURM_CPUS_PER_TASK)",
  cgroup = "the cgroup CPU quota",
  affinity = "the CPUs this process may run on (its affinity mask)",
  OMP_THREAD_LIMIT = "OpenMP's thread limit (OMP_THREAD_LIMIT)",
  OpenMP = "OpenMP's default (OMP_NUM_THREADS or the cores)")

quavlen_threads <- function(n) {
  if (missing(n)) {
    report <- thread_report()
    bounds <- report$bounds[!is.na(report$bounds)]
    return(structure(report$limit, binding = report$binding, bounds = bounds,
                     class = "quavlen_threads"))
  }
  if (!is.null(n) && !(is.atomic(n) && length(n) == 1L && is.na(n) && !is.character(n))) {
    if (!is.numeric(n) || length(n) != 1L || n < 1 || n != round(n) ||
        n > .Machine$integer.max)
      stop("`n` must be a single positive whole number, or NULL or NA to remove the setting, ",
           "not ", deparse1(n), call. = FALSE)
    n <- as.integer(n)
  } else {
    n <- NULL
  }
  previous <- .Call(C_quavlen_set_threads, n)
  invisible(previous)
}

print.quavlen_threads <- function(x, ...) {
  bounds <- attr(x, "bounds")
  binding <- attr(x, "binding")
  cat(sprintf("%d thread%s at most, set by %s\n", as.integer(x), if (x == 1L) "" else "s",
              thread_bound_labels[[binding]]))
  labels <- thread_bound_labels[names(bounds)]
  width <- max(nchar(names(bounds)))
  cat(sprintf("  %-*s %6d  %s\n", width, names(bounds), as.integer(bounds), labels), sep = "")
  invisible(x)
}

# In a worker of a parallel backend the library uses at most the worker's cores. R tells the
# library once per process, when the package is loaded in a worker or when the package's own
# worker code first runs there (worker_run, fit_many); in the session itself nothing is set.
note_worker_cores <- function() {
  # Once per process: availableCores() reads several files and may run `nproc`, which would
  # cost a few milliseconds per series.
  if (identical(thread_state$worker_pid, Sys.getpid())) return(invisible(NULL))
  thread_state$worker_pid <- Sys.getpid()
  if (!worker_process() || !requireNamespace("parallelly", quietly = TRUE)) {
    return(invisible(NULL))
  }
  cores <- tryCatch(parallelly::availableCores(), error = function(e) NA_integer_)
  if (length(cores) == 1L && !is.na(cores) && cores >= 1L) {
    .Call(C_quavlen_set_worker_cores, as.integer(cores))
  }
  invisible(NULL)
}

# Whether this process is a worker of a PSOCK cluster (future's multisession and cluster plans)
# or a batchtools job: their loops are on the call stack.
worker_process <- function() {
  callers <- vapply(sys.calls(), function(cl) {
    f <- cl[[1L]]
    if (is.name(f)) return(as.character(f))
    if (is.call(f) && length(f) == 3L && as.character(f[[1L]]) %in% c("::", ":::")) {
      return(as.character(f[[3L]]))
    }
    ""
  }, character(1))
  any(callers %in% c("workLoop", ".workRSOCK", "workRSOCK", "doJobCollection"))
}
