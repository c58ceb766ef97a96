# Progress reports through progressr and runs spread over future workers.
library(Quavlen)

set.seed(30)
y <- cumsum(rnorm(80)) + rnorm(80)
centred <- function(s) s - mean(s)

# The progression conditions of `expr`, one row per progressor: the steps it announced, its
# number of updates and the steps they added up to.
progressors <- function(expr) {
  steps <- list()
  updates <- list()
  withCallingHandlers(expr, progression = function(p) {
    id <- paste(p$progressor_uuid, collapse = "")
    if (identical(p$type, "initiate")) steps[[id]] <<- p$steps
    if (identical(p$type, "update")) updates[[id]] <<- c(updates[[id]], p$amount)
  })
  ids <- names(steps)
  data.frame(steps = unlist(steps[ids]), updates = vapply(ids, function(i) length(updates[[i]]),
                                                          integer(1)),
             total = vapply(ids, function(i) sum(updates[[i]]), numeric(1)), row.names = NULL)
}

if (requireNamespace("progressr", quietly = TRUE)) {
  old <- options(progressr.enable = TRUE, quavlen.progress_after = Inf)

  # Replicates: one step per further run. The variance search: one step per likelihood
  # evaluation out of the usual number (within a factor of two of the evaluations made), short
  # of the end until the search is done. No single call of a routine
  # reports on its own here.
  got <- progressors(fit <- pf_trend(y, 1, 1, npart = 500, replicates = 4, seed = 1))
  expect_equal(got, data.frame(steps = 3, updates = 3L, total = 3))
  got <- progressors(fit <- pf_nonlinear(y, sysvar = NULL, npart = 300, search_npart = 100,
                                         seed = 2))
  evaluations <- nrow(fit$estimation$profile)
  expect_true(got$steps > evaluations / 2 && got$steps < 2 * evaluations)
  expect_equal(got$updates, min(evaluations, got$steps - 1L) + 1L)
  expect_equal(got$total, got$steps)
  got <- progressors(fit <- pf_trend(y, noise = "mixture", npart = 300, seed = 2))
  evaluations <- fit$estimation$evaluations
  expect_true(got$steps > evaluations / 2 && got$steps < 2 * evaluations)
  expect_equal(got$updates, min(evaluations, got$steps - 1L) + 1L)
  expect_equal(got$total, got$steps)

  # The decade extension: one step per grid searched, the remaining decades at the end.
  got <- progressors(fit <- tv_variance(rnorm(400), decades = 3))
  expect_true(nrow(fit$search) > 1L)
  expect_equal(got[got$steps == 4, "updates"], nrow(fit$search) + (nrow(fit$search) < 4))
  expect_equal(got[got$steps == 4, "total"], 4)

  # One call of a routine reports in percent of its work once it has run for
  # quavlen.progress_after seconds, and ends at 100.
  options(quavlen.progress_after = 0)
  threads <- quavlen_threads(1)
  z <- rnorm(2e4)
  got <- progressors(tv_ar(z, order = 8, trend = 2, span = 20, decades = 0))
  # A handler that fails inside a call stops the call, and its error reaches R once the routine
  # has returned; the next call is the same as before.
  before <- tv_ar(z[1:4000], order = 8, trend = 2, span = 20, decades = 0)
  expect_error(withCallingHandlers(tv_ar(z, order = 8, trend = 2, span = 20, decades = 0),
                                   progression = function(p) stop("a failing handler")),
               "a failing handler")
  after <- tv_ar(z[1:4000], order = 8, trend = 2, span = 20, decades = 0)
  expect_identical(after[names(after) != "call"], before[names(before) != "call"])
  quavlen_threads(threads)
  expect_equal(got$steps, 100)
  expect_equal(got$total, 100)
  expect_true(got$updates > 1L)
  options(old)
}

if (requireNamespace("future", quietly = TRUE) &&
    requireNamespace("future.apply", quietly = TRUE) &&
    requireNamespace("parallelly", quietly = TRUE)) {
  sequential <- list(
    replicates = pf_trend(y, 1, 1, npart = 2000, lag = 5, replicates = 5, seed = 3),
    search = pf_nonlinear(y, sysvar = NULL, npart = 300, search_npart = 150, seed = 4))
  series <- lapply(list(y, rev(y), y^2 / 10), centred)
  fit_each <- function(s) {
    fit <- tv_variance(s)
    c(fit$tau2, fit$loglik, fit$sd)
  }
  each <- lapply(series, fit_each)

  cluster <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
  old_plan <- future::plan(future::cluster, workers = cluster)
  spread <- list(
    replicates = pf_trend(y, 1, 1, npart = 2000, lag = 5, replicates = 5, seed = 3),
    search = pf_nonlinear(y, sysvar = NULL, npart = 300, search_npart = 150, seed = 4))
  strip <- function(fit) unclass(fit)[setdiff(names(unclass(fit)), "call")]
  expect_identical(strip(spread$replicates), strip(sequential$replicates))
  expect_identical(strip(spread$search), strip(sequential$search))
  # Replicates on the workers report their steps, counted once.
  if (requireNamespace("progressr", quietly = TRUE)) {
    # No single call reports on its own, however slow the machine (valgrind).
    old <- options(progressr.enable = TRUE, quavlen.progress_after = Inf)
    got <- progressors(pf_trend(y, 1, 1, npart = 500, replicates = 4, seed = 1))
    expect_equal(got$steps, 3)
    expect_equal(got$total, 3)
    options(old)
  }
  # Many series on a cluster, with no change to the package's code (equal rather than
  # identical: under valgrind, which runs this process but not the workers, the logarithms and
  # exponentials of the variance model may differ in their last bits).
  expect_equal(future.apply::future_lapply(series, fit_each), each, tolerance = 1e-12)

  # A worker uses no more threads than its cores; failing runs name the workers' messages.
  counts <- Quavlen:::quavlen_map(list(1, 2), function(i) {
    c(quavlen_threads(), parallelly::availableCores())
  })
  for (count in counts) expect_true(count[1] <= count[2])
  # So does the user's own code in a worker, where the package is loaded by the future.
  counts <- future.apply::future_lapply(1:2, function(i) {
    c(as.integer(Quavlen::quavlen_threads()), parallelly::availableCores())
  })
  for (count in counts) expect_true(count[1] <= count[2])
  expect_error(Quavlen:::quavlen_map(list(1, 2), function(i) stop("no memory for run ", i)),
               "2 of 2 runs failed on the workers.*no memory for run 1.*no memory for run 2")

  future::plan(old_plan)
  parallel::stopCluster(cluster)
}

# A plan without future.apply: the runs stay here, with one message. A child process sees every
# library but without future.apply.
rscript <- file.path(R.home("bin"), "Rscript")
if (requireNamespace("future", quietly = TRUE) && .Platform$OS.type != "windows" &&
    file.exists(rscript)) {
  where <- find.package("future.apply", quiet = TRUE)
  libs <- setdiff(.libPaths(), .Library)
  if (length(where) && dirname(where) %in% libs) {
    lib <- tempfile("lib")
    dir.create(lib)
    for (dir in libs) {
      for (pkg in setdiff(list.files(dir), c("future.apply", list.files(lib)))) {
        file.symlink(file.path(dir, pkg), file.path(lib, pkg))
      }
    }
    script <- tempfile(fileext = ".R")
    out <- tempfile()
    writeLines(c(
      "library(Quavlen)",
      "y <- cumsum(rnorm(60, sd = 2))",
      "plain <- pf_trend(y, 1, 1, npart = 300, replicates = 3, seed = 9)$loglik_runs",
      "future::plan(future::multicore, workers = 2)",
      "said <- character(0)",
      "runs <- withCallingHandlers(",
      "  pf_trend(y, 1, 1, npart = 300, replicates = 3, seed = 9)$loglik_runs,",
      "  message = function(m) { said <<- c(said, conditionMessage(m));",
      "    invokeRestart('muffleMessage') })",
      sprintf("saveRDS(list(same = identical(plain, runs), said = said), %s)", deparse(out))),
      script)
    system2(rscript, c("--vanilla", shQuote(script)), stdout = FALSE, stderr = FALSE,
            env = c(paste0("R_LIBS=", lib), "R_LIBS_USER=NULL", "R_LIBS_SITE=NULL"))
    got <- if (file.exists(out)) readRDS(out) else list(same = FALSE, said = "no answer")
    expect_true(got$same)
    expect_equal(length(got$said), 1L)
    expect_true(grepl("future.apply", got$said[1L]))
    unlink(c(lib, script, out), recursive = TRUE)
  }
}
