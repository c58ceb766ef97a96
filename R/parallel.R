# Runs spread over future workers. Independent runs (the replicates, the particle
# log-likelihoods of one round of a variance search) go to the workers of the user's future plan
# when that pays: by default (parallel = "auto") only when the plan's workers are processes on
# this machine (multisession, multicore, callr, a cluster of localhost nodes), so that a
# scheduler's plan (future.batchtools) does not submit one job per run; "future" sends them to
# any plan, "session" keeps them here. Every run's seed is fixed before dispatch and every
# particle run starts from an empty normal cache, so a run gives the same bits wherever it runs.
# In a worker the library uses at most the cores the worker was given (note_worker_cores).

parallel_state <- new.env(parent = emptyenv())
parallel_state$mode <- "auto"

parallel_choices <- c("auto", "future", "session")

# Evaluates `expr` with the runs of the call placed by `mode` (one of parallel_choices).
with_parallel_mode <- function(mode, expr) {
  previous <- parallel_state$mode
  parallel_state$mode <- mode
  on.exit(parallel_state$mode <- previous)
  expr
}

future_plan_set <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

local_hosts <- function() {
  c("localhost", "127.0.0.1", "::1", Sys.info()[["nodename"]])
}

# Whether the workers of the current plan are processes on this machine.
plan_is_local <- function() {
  strategy <- future::plan()
  if (inherits(strategy, c("multisession", "multicore", "callr", "sequential"))) return(TRUE)
  if (inherits(strategy, "batchtools")) return(FALSE)
  if (inherits(strategy, "cluster")) {
    workers <- formals(strategy)$workers
    hosts <- if (inherits(workers, "cluster")) {
      vapply(workers, function(node) {
        host <- node$host
        if (is.character(host) && length(host) == 1L) host else "localhost"
      }, character(1))
    } else if (is.character(workers)) {
      workers
    } else {
      "localhost"  # a number of workers, or the default availableWorkers() call
    }
    return(all(hosts %in% local_hosts()))
  }
  FALSE
}

# Whether the runs of the current call go to the plan's workers.
dispatch_to_workers <- function() {
  mode <- parallel_state$mode
  if (identical(mode, "session") || !future_plan_set()) return(FALSE)
  identical(mode, "future") || plan_is_local()
}

# FUN(x) for each x in X, as a list in the order of X; `progress` (a progress_steps reporter or
# NULL) takes one step per run.
quavlen_map <- function(X, FUN, progress = NULL) {
  step <- if (is.null(progress)) function() NULL else function() progress$step(1L)
  if (length(X) > 1L && dispatch_to_workers()) {
    if (requireNamespace("future.apply", quietly = TRUE)) {
      # Each worker signals its runs' steps; they are counted here once the runs are back.
      run <- worker_run(FUN, if (is.null(progress)) function() NULL else progress$remote)
      values <- future_runs(X, run)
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

# FUN wrapped for a worker: the library keeps within the worker's cores, and an error comes back
# as a value, so that every failed run is known and keeps its condition.
worker_run <- function(FUN, step) {
  function(x) {
    note_worker_cores()
    value <- tryCatch(FUN(x), error = function(e) structure(list(condition = e),
                                                             class = "quavlen_failed_run"))
    step()
    value
  }
}

# run(x) for each x of X as one future each, collected in order of completion. At most as many
# futures run as the plan has workers, so that making one never waits for a worker, and the
# futures are made and read with interrupts suspended: Ctrl-C is taken while the call sleeps
# between polls, never inside a message to or from a worker (where it would leave the
# connection out of step). After an interrupt (or any error) the futures still running are
# collected before the call returns, so the plan's workers are free and in step for the next
# call; a second Ctrl-C leaves them, with a warning.
future_runs <- function(X, run) {
  n <- length(X)
  futures <- vector("list", n)
  values <- vector("list", n)
  running <- integer(0)
  on.exit(settle_futures(futures[running]))
  lost <- function(e) {
    stop("a worker of the future plan was lost (", conditionMessage(e), "); set the plan ",
         "again with future::plan() before the next call", call. = FALSE)
  }
  workers <- suppressWarnings(as.integer(future::nbrOfWorkers()))
  if (length(workers) != 1L || is.na(workers) || workers < 1L) workers <- 1L
  following <- 1L
  tryCatch({
    while (following <= n || length(running)) {
      while (length(running) < workers && following <= n) {
        # The record of a future made is kept in the same uninterrupted step, so that an
        # interrupt taken at its end never leaves a running future unknown to settle_futures.
        uncut({
          i <- following
          futures[[i]] <- future::future(
            quote(run(x)), substitute = FALSE, globals = list(run = run, x = X[[i]]),
            packages = "Quavlen", seed = NULL, lazy = FALSE)
          running <- c(running, i)
          following <- following + 1L
        })
      }
      ready <- running[vapply(futures[running], function(f) {
        uncut(future::resolved(f))
      }, logical(1))]
      for (i in ready) {
        uncut({
          values[i] <- list(future::value(futures[[i]]))
          running <- setdiff(running, i)
        })
      }
      if (!length(ready)) Sys.sleep(0.002)
    }
  }, FutureError = lost)
  failed <- vapply(values, inherits, logical(1), "quavlen_failed_run")
  if (any(failed)) worker_failures(lapply(values[failed], `[[`, "condition"), n)
  values
}

# expr evaluated with interrupts suspended and SIGINT held by the library: suspendInterrupts()
# alone does not keep Ctrl-C out of a socket read, since R's wait for the rest of a message takes
# a pending interrupt and a SIGINT during the wait whatever the suspension
# (src/init/signals.cpp). With the signal blocked, a message to or from a worker is never cut by
# Ctrl-C, which is taken once it is complete.
uncut <- function(expr) {
  held <- .Call(C_quavlen_hold_sigint, TRUE)
  on.exit(if (!isTRUE(held)) .Call(C_quavlen_hold_sigint, FALSE))
  suspendInterrupts(expr)
}

# Waits for the futures of an interrupted call and discards their values; a second interrupt
# stops the wait.
settle_futures <- function(futures) {
  if (!length(futures)) return(invisible(NULL))
  why <- tryCatch({
    for (f in futures) {
      while (!uncut(future::resolved(f))) Sys.sleep(0.002)
      uncut(tryCatch(future::value(f), error = function(e) NULL))
    }
    NULL
  }, interrupt = function(i) "a second interrupt", error = function(e) conditionMessage(e))
  if (!is.null(why)) {
    warning("runs were left on the workers of the future plan (", why, "); if a later call ",
            "fails, set the plan again with future::plan()", call. = FALSE)
  }
  invisible(NULL)
}

# Signals the failures of runs on workers: a single one as its own condition (its class and
# message kept), several as one error that lists every message and holds the conditions in
# `$errors`.
worker_failures <- function(conditions, total) {
  if (length(conditions) == 1L) stop(conditions[[1L]])
  messages <- vapply(conditions, function(e) {
    paste0(class(e)[1L], ": ", conditionMessage(e))
  }, character(1))
  stop(structure(class = c("quavlen_worker_errors", "error", "condition"), list(
    message = paste0(length(conditions), " of ", total, " runs failed on the workers of the ",
                     "future plan:\n", paste0("  ", messages, collapse = "\n")),
    call = NULL, errors = conditions)))
}

# The log-likelihoods of the replicate runs, one for each seed, with one progress step per run.
replicate_runs <- function(seeds, loglik_of) {
  if (!length(seeds)) return(numeric(0))
  progress <- progress_steps(length(seeds))
  runs <- quavlen_map(as.list(seeds), loglik_of, progress)
  progress$done()
  vapply(runs, function(v) v, numeric(1))
}
