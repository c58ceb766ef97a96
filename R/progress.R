# Interrupts and progress of long work.
#
# Every call of a routine runs with the library's poll hook armed (src/init/interrupts.cpp): on
# Ctrl-C the routine stops within a fraction of a second, restores what it must and returns, and
# R's own interrupt condition is raised once the call's bookkeeping is complete, so that
# tryCatch(interrupt = ) and the console behave as for any R code. A call that runs for longer
# than getOption("quavlen.progress_after", 1) seconds reports its progress.
#
# Progress goes through progressr when it is installed: progression conditions that stay silent
# unless the user enables handlers (progressr::handlers(global = TRUE)) or wraps the call in
# progressr::with_progress(). Without progressr nothing is reported.

progress_available <- function() requireNamespace("progressr", quietly = TRUE)

# A reporter of `steps` steps: step(amount) and done() (the remaining steps). The progressor is
# made at the first step (lazy = TRUE: work that may never report makes none), or at once. For
# steps taken in another process (a future worker, whose copy of the reporter counts apart),
# remote() signals one step there and counted(n) records here the n steps taken there. With
# `estimate`, `steps` is the usual number of steps of work whose length is not known in advance
# (an optimiser's evaluations): the bar then stops short of its end until done(), instead of
# jumping there from far below when the work ends sooner than its most.
progress_steps <- function(steps, lazy = FALSE, estimate = FALSE) {
  steps <- as.integer(steps)
  p <- NULL
  count <- 0L
  start <- function() {
    if (is.null(p) && steps >= 1L && progress_available()) {
      p <<- progressr::progressor(steps = steps, on_exit = FALSE)
    }
    !is.null(p)
  }
  step <- function(amount = 1L) {
    amount <- min(as.integer(amount), steps - count - as.integer(estimate))
    if (amount > 0L && start()) {
      count <<- count + amount
      p(amount = amount)
    }
    invisible(NULL)
  }
  done <- function() {
    estimate <<- FALSE
    if (!lazy || !is.null(p)) step(steps - count)
    invisible(NULL)
  }
  remote <- function() {
    if (!is.null(p)) p(amount = 1L)
    invisible(NULL)
  }
  counted <- function(n) {
    count <<- min(steps, count + as.integer(n))
    invisible(NULL)
  }
  if (!lazy) start()
  list(step = step, done = done, remote = remote, counted = counted)
}

# The progress function that the hook calls with (done, total) units during one call, in
# percent of the call; NULL without progressr.
native_progress <- function() {
  if (!progress_available()) return(NULL)
  reporter <- progress_steps(100L, lazy = TRUE)
  shown <- 0L
  update <- function(done, total) {
    now <- as.integer(floor(100 * done / total))
    if (now > shown) {
      reporter$step(now - shown)
      shown <<- now
    }
  }
  list(update = update, done = reporter$done)
}

# The innermost call on the stack of a function the package exports (NULL if none): the user's
# call that an error deep inside names.
exported_call <- function() {
  exported <- getNamespaceExports(topenv())
  for (cl in rev(sys.calls())) {
    f <- cl[[1L]]
    if (is.call(f) && length(f) == 3L && identical(f[[1L]], as.name("::"))) f <- f[[3L]]
    if (is.name(f) && as.character(f) %in% exported) return(cl)
  }
  NULL
}

# A function of the package called from R code that runs during a call of a routine (a progress
# handler, or a finaliser run meanwhile) is refused: its routine would share the running call's
# generator, normal cache, poll hook and threads. The registered entries refuse such a call too
# (src/init/interrupts.cpp); this says so in the words of the function the user called.
refuse_nested_call <- function() {
  if (!isTRUE(.Call(C_quavlen_nested_call))) return(invisible(NULL))
  called <- exported_call()
  what <- if (is.null(called)) "a function of Quavlen" else paste0(deparse(called[[1L]]), "()")
  arg_error(called, what, " cannot run while another call of Quavlen is running: it was ",
            "called from a progress handler (or a finaliser) during that call; run it after ",
            "that call has returned")
}

# Runs `f()`, one .Fortran call of a routine, with the poll hook armed; returns
# list(value, stopped), stopped being TRUE when an interrupt ended the call early.
with_poll_hook <- function(f) {
  refuse_nested_call()
  progress <- native_progress()
  delay <- getOption("quavlen.progress_after", 1)
  if (!is.numeric(delay) || length(delay) != 1L || is.na(delay)) delay <- 1
  .Call(C_quavlen_poll_arm, if (!is.null(progress)) progress$update, as.numeric(delay))
  on.exit(.Call(C_quavlen_poll_disarm))
  value <- f()
  stopped <- .Call(C_quavlen_poll_disarm)
  on.exit()
  if (!stopped && !is.null(progress)) progress$done()
  list(value = value, stopped = stopped)
}

# R's interrupt condition for a call that the hook stopped; call it with interrupts enabled.
raise_interrupt <- function() {
  .Call(C_quavlen_raise_interrupt)
  invisible(NULL)
}

# .Fortran(...) with the hook armed, for routines that need no bookkeeping around the call.
fortran_polled <- function(...) {
  polled <- with_poll_hook(function() .Fortran(...))
  if (polled$stopped) raise_interrupt()
  polled$value
}

# `run` with one progress step after each call.
counted_runs <- function(run, progress) {
  force(run)
  function(...) {
    value <- run(...)
    progress$step(1L)
    value
  }
}
