# fit_many(): many series through the future plan, with errors kept per series; where the runs
# of one fit go under a plan; worker errors that keep their class; Ctrl-C under a plan.
library(Quavlen)

set.seed(40)
m <- matrix(cumsum(rnorm(480)), 80, 6, dimnames = list(NULL, paste0("s", 1:6)))
listed <- as.list(as.data.frame(m))
listed$s3 <- c(1, NA)  # too short to estimate: its error is kept, the others go on
strip <- function(fits) lapply(fits, function(f) unclass(f)[setdiff(names(unclass(f)), "call")])
noisy <- function(y, ...) {
  if (length(y) > 50) warning("a warning from the fit")
  tv_variance(y, ...)
}

if (requireNamespace("future.apply", quietly = TRUE)) {
  # Input forms: the names of the input, or series1, ... for unnamed ones.
  forms <- list(list = listed, matrix = m, ts = ts(m), unnamed = unname(listed))
  if (requireNamespace("zoo", quietly = TRUE)) forms$zoo <- zoo::zoo(m)
  for (form in names(forms)) {
    got <- fit_many(forms[[form]], noisy)
    want <- if (form == "unnamed") paste0("series", 1:6) else paste0("s", 1:6)
    expect_identical(got$names, want, info = form)
    expect_identical(names(got$fits), setdiff(want, if (form %in% c("list", "unnamed"))
      want[3] else character(0)), info = form)
  }
  for (bad in list(1:10, list(), "abc")) {
    expect_error(fit_many(bad), "`series`", info = deparse(bad))
  }
  expect_error(fit_many(listed, fit = "pf_trend"), "`fit` must be a function")
  expect_error(fit_many(listed, chunk_size = 0), "`chunk_size`")

  set.seed(5)
  session <- fit_many(listed, pf_trend, npart = 400)
  expect_identical(names(session$errors), "s3")
  expect_true(inherits(session$errors$s3, "simpleError"))
  expect_true(grepl("at least 3 observations", conditionMessage(session$errors$s3)))
  # The result reads as its series: a fit by name or position, an error for a failed fit that
  # points to $errors, and for a name that is no series one that points to $fits.
  expect_identical(session$s1, session$fits$s1)
  expect_identical(session[["s2"]], session$fits$s2)
  expect_identical(session[[4]], session$fits$s4)
  expect_identical(c(length(session), length(names(session))), c(6L, 6L))
  expect_identical(names(session), paste0("s", 1:6))
  expect_error(session$s3, "its error is in $errors[[\"s3\"]]", fixed = TRUE)
  expect_error(session$DAX, "the fits are in $fits", fixed = TRUE)
  # lapply and sapply walk the series in order: each fit, and a failed series as its error.
  aic <- sapply(session, function(f) if (inherits(f, "error")) NA_real_ else AIC(f))
  expect_identical(names(aic), paste0("s", 1:6))
  expect_equal(unname(aic[-3]), unname(vapply(session$fits, AIC, 0)))
  expect_true(is.na(aic[["s3"]]))
  expect_identical(as.list(session)$s3, session$errors$s3)
  table <- as.data.frame(session)
  expect_identical(table$series, paste0("s", 1:6))
  expect_identical(table$ok, c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE))
  expect_true(all(c("obsvar", "sysvar", "logLik", "AIC", "warnings", "error") %in% names(table)))
  expect_equal(table$AIC[1], AIC(session$fits$s1))
  expect_equal(table$obsvar[2], unname(coef(session$fits$s2)["obsvar"]))
  expect_true(is.na(table$logLik[3]) && !is.na(table$error[3]))
  expect_stdout(print(session), "6 series: 5 fitted, 1 failed")
  expect_stdout(print(summary(session)), "error in s3")
  warned <- as.data.frame(fit_many(list(a = rnorm(100), b = rnorm(20)), noisy))
  expect_identical(warned$warnings, c(1L, 0L))
  expect_identical(warned$warning[1], "a warning from the fit")

  if (requireNamespace("parallelly", quietly = TRUE)) {
    # The same fits on two workers, in chunks, as in the session: each series has its own
    # random stream (future.seed = TRUE), which the fits draw their seeds from.
    cluster <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
    old_plan <- future::plan(future::cluster, workers = cluster)
    set.seed(5)
    spread <- fit_many(listed, pf_trend, npart = 400, chunk_size = 2)
    expect_identical(strip(spread$fits), strip(session$fits))
    expect_identical(class(spread$errors$s3), class(session$errors$s3))
    expect_identical(conditionMessage(spread$errors$s3), conditionMessage(session$errors$s3))

    # Where the runs of one fit go: to local workers by default, here with "session".
    pid <- Sys.getpid()
    where <- function(mode) {
      Quavlen:::with_parallel_mode(mode, unlist(Quavlen:::quavlen_map(list(1, 2, 3), function(i) {
        Sys.getpid()
      })))
    }
    expect_true(all(where("auto") != pid))
    expect_true(all(where("future") != pid))
    expect_true(all(where("session") == pid))
    expect_identical(strip(list(pf_trend(m[, 1], 1, 1, npart = 500, replicates = 3, seed = 2,
                                         parallel = "session"))),
                     strip(list(pf_trend(m[, 1], 1, 1, npart = 500, replicates = 3, seed = 2))))
    expect_error(pf_trend(m[, 1], 1, 1, npart = 500, parallel = "cluster"),
                 "`parallel` must be one of \"auto\", \"future\", \"session\"")

    # A run that fails on a worker keeps its condition; several are all reported.
    failing <- function(which) function(i) {
      if (i %in% which) {
        stop(structure(class = c("run_failure", "error", "condition"),
                       list(message = paste("no memory for run", i), call = NULL)))
      }
      i
    }
    one <- tryCatch(Quavlen:::quavlen_map(list(1, 2, 3), failing(2)), error = function(e) e)
    expect_true(inherits(one, "run_failure"))
    expect_identical(conditionMessage(one), "no memory for run 2")
    several <- tryCatch(Quavlen:::quavlen_map(list(1, 2, 3), failing(c(1, 3))),
                        error = function(e) e)
    expect_true(inherits(several, "quavlen_worker_errors"))
    expect_true(grepl("2 of 3 runs failed", conditionMessage(several)) &&
                  grepl("run_failure: no memory for run 1", conditionMessage(several)) &&
                  grepl("run_failure: no memory for run 3", conditionMessage(several)))
    expect_true(all(vapply(several$errors, inherits, logical(1), "run_failure")))
    future::plan(old_plan)
    parallel::stopCluster(cluster)
  }

  # A scheduler's plan: by default the runs of one fit stay in the session.
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    old_plan <- future::plan(future.batchtools::batchtools_local)
    expect_false(Quavlen:::with_parallel_mode("auto", Quavlen:::dispatch_to_workers()))
    expect_true(Quavlen:::with_parallel_mode("future", Quavlen:::dispatch_to_workers()))
    future::plan(old_plan)
  }
}

# Ctrl-C under a plan: the runs already sent are collected before the call returns, so every
# following call works and gives the bits of a call in the session (each trial interrupts a call
# with replicates at a random moment). The fault this catches: an interrupt taken inside a read
# from a worker, which left the answer to one message on the connection to be read as the answer
# to the next ("out of sync"), on two threads within the first few trials.
rscript <- file.path(R.home("bin"), "Rscript")
if (.Platform$OS.type != "windows" && file.exists(rscript) &&
    requireNamespace("future.apply", quietly = TRUE)) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(r"---(
library(Quavlen)
future::plan(future::multisession, workers = 2)
set.seed(1)
y <- cumsum(rnorm(300))
want <- pf_trend(y, 1, 1, npart = 1000, replicates = 4, seed = 1, parallel = "session")$loglik_runs
me <- Sys.getpid()
interrupted <- 0L
failed <- character(0)
for (k in 1:12) {
  system(sprintf("(sleep %.2f; kill -INT %d) &", runif(1, 0.1, 0.8), me))
  got <- tryCatch(pf_trend(y, 1, 1, npart = 3e4, replicates = 8, seed = k),
                  interrupt = function(i) "interrupted", error = function(e) e)
  interrupted <- interrupted + identical(got, "interrupted")
  if (inherits(got, "error")) failed <- c(failed, conditionMessage(got))
  if (!identical(got, "interrupted")) {  # the signal comes after the call
    tryCatch(Sys.sleep(1), interrupt = function(i) NULL)
  }
  after <- tryCatch(pf_trend(y, 1, 1, npart = 1000, replicates = 4, seed = 1)$loglik_runs,
                    error = function(e) conditionMessage(e))
  if (is.character(after)) failed <- c(failed, after)
  else if (!identical(after, want)) failed <- c(failed, paste("other bits:", format(after)))
}
saveRDS(list(interrupted = interrupted, failed = failed), commandArgs(TRUE)[1])
)---", script)
  said <- tempfile()
  status <- system2(rscript, c("--vanilla", shQuote(script), shQuote(out)), stdout = said,
                    stderr = said, timeout = 120,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_true(file.exists(out), info = paste0("status ", status, ": ",
                                              paste(readLines(said), collapse = "\n")))
  if (file.exists(out)) {
    got <- readRDS(out)
    expect_true(got$interrupted >= 6L, info = paste(got$interrupted, "calls interrupted"))
    expect_identical(got$failed, character(0))
  }
}
