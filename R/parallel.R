# Runs spread over future workers. When the future and future.apply packages are installed and
# the user has set a plan other than sequential, independent runs (the replicates, the particle
# log-likelihoods of one round of a variance search) go to the plan's workers through
# future.apply; otherwise they run one after the other here. Every run's seed is fixed before
# dispatch and every particle run starts from an empty normal cache, so a run gives the same
# bits wherever it runs. In a worker the library uses at most the cores the worker was given
# (parallelly::availableCores()), so that workers times threads stays within the machine.

future_plan_set <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# FUN(x) for each x in X, as a list in the order of X; `progress` (a progress_steps reporter or
# NULL) takes one step per run.
quavlen_map <- function(X, FUN, progress = NULL) {
  step <- if (is.null(progress)) function() NULL else function() progress$step(1L)
  if (length(X) > 1L && future_plan_set()) {
    if (requireNamespace("future.apply", quietly = TRUE)) {
      # Each worker signals its runs' steps; they are counted here once the runs are back.
      run <- worker_run(FUN, if (is.null(progress)) function() NULL else progress$remote)
      values <- tryCatch(
        future.apply::future_lapply(X, run, future.seed = NULL),
        error = function(e) {
          stop("a future worker failed: ", conditionMessage(e), call. = FALSE)
        })
      if (!is.null(progress)) progress$counted(length(X))
      return(values)
    }
    message("a future plan is set, but the future.apply package is not installed: the ",
            length(X), " runs go one after the other in this process")
  }
  lapply(X, function(x) {
    value <- FUN(x)
    step()
    value
  })
}

# FUN wrapped for a worker: the library keeps within the worker's cores.
worker_run <- function(FUN, step) {
  function(x) {
    note_worker_cores()
    value <- FUN(x)
    step()
    value
  }
}

# The log-likelihoods of the replicate runs, one for each seed, with one progress step per run.
replicate_runs <- function(seeds, loglik_of) {
  if (!length(seeds)) return(numeric(0))
  progress <- progress_steps(length(seeds))
  runs <- quavlen_map(as.list(seeds), loglik_of, progress)
  progress$done()
  vapply(runs, function(v) v, numeric(1))
}
