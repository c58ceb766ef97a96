# A process forked after a multi-threaded call (parallel::mcparallel, mclapply) inherits an OpenMP
# thread pool whose threads did not survive the fork. Every routine must still return there, on
# one thread, with the results the parent gets on one thread.
library(Quavlen)

if (.Platform$OS.type != "windows") {
  saved <- Sys.getenv("QUAVLEN_NUM_THREADS", unset = NA)
  set.seed(20)
  y <- cumsum(rnorm(120))
  z <- sin(seq_len(400) / 7) * (1 + seq_len(400) / 400) + rnorm(400, sd = 0.3)
  fits <- function() list(
    trend = unclass(pf_trend(y, obsvar = 1, sysvar = 0.5, npart = 4000, lag = 10, seed = 7)),
    nonlinear = unclass(pf_nonlinear(y / 5, npart = 4000, lag = 5, seed = 11)),
    ar = unclass(tv_ar(z, order = 2, trend = 2, span = 20)),
    variance = unclass(tv_variance(z, trend = 2)))
  strip <- function(fit) fit[setdiff(names(fit), "call")]

  # The parent runs every routine on two threads first, so that the run time holds a pool.
  quavlen_threads(2)
  invisible(fits())
  quavlen_threads(1)
  expected <- lapply(fits(), strip)
  quavlen_threads(2)

  job <- parallel::mcparallel(lapply(fits(), strip), silent = TRUE)
  result <- NULL
  deadline <- Sys.time() + 30
  while (is.null(result) && Sys.time() < deadline) {
    result <- parallel::mccollect(job, wait = FALSE, timeout = 1)
  }
  if (is.null(result)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
  }
  expect_false(is.null(result), info = "the forked child returned within 30 seconds")
  if (!is.null(result)) {
    child <- result[[1]]
    expect_false(inherits(child, "try-error"), info = paste(child))
    if (!inherits(child, "try-error")) {
      for (name in names(expected)) {
        expect_identical(child[[name]], expected[[name]], info = name)
      }
    }
  }

  if (is.na(saved)) Sys.unsetenv("QUAVLEN_NUM_THREADS") else Sys.setenv(QUAVLEN_NUM_THREADS = saved)
}
