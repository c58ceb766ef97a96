# A call of any of the package's functions from R code that runs during another call (here a
# progress handler of a two-thread pf_trend, or a finaliser run meanwhile) is refused with an R
# error; the handler may catch it, and the outer call then gives the bits it gives without the
# nested call. It used to deadlock in the OpenMP run time: the nested filter's barriers joined
# the running call's team, and it reseeded the running call's generator.
# Each trial runs in a child R process with a time limit; a hang there fails the test, with the
# threads' backtraces when gdb is at hand.
rscript <- file.path(R.home("bin"), "Rscript")
if (requireNamespace("progressr", quietly = TRUE) && file.exists(rscript)) {
  trial <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  backtrace <- tempfile(fileext = ".txt")
  writeLines(c(
    sprintf("result <- %s; backtrace <- %s", deparse(result), deparse(backtrace)),
    # A watchdog that writes every thread's backtrace shortly before the time limit, unless
    # its sleep is ended first.
    "sleeper <- tempfile(); watchdog <- nzchar(Sys.which('gdb'))",
    "if (watchdog) system2('sh', c('-c', shQuote(paste0('sleep 50 & echo $! >', sleeper,",
    "  '; wait $! && gdb -p ', Sys.getpid(), ' -batch -ex \"thread apply all bt 12\" > ',",
    "  shQuote(backtrace), ' 2>&1'))), wait = FALSE, stdout = FALSE, stderr = FALSE)",
    "library(Quavlen)",
    "options(quavlen.progress_after = 0, progressr.enable = TRUE)",
    "y <- rep(as.numeric(Nile), 4)",
    "inner <- list(",
    "  pf_trend = function() pf_trend(Nile, obsvar = 15000, sysvar = 1400, npart = 20001,",
    "                                 seed = 2),",
    "  pf_nonlinear = function() pf_nonlinear(sqrt(as.numeric(Nile)), npart = 301, seed = 2),",
    "  tv_ar = function() tv_ar(as.numeric(Nile), order = 2, span = 10),",
    "  tv_variance = function() tv_variance(diff(as.numeric(Nile))),",
    "  routine = function() .Fortran(Quavlen:::C_pftnlomp, y = 1, nobs = 1L, npart = 1L,",
    "    lag = 0L, obsvar = 1, sysvar = 1, lower = 0, upper = 1, seed = 0L, quant = double(8),",
    "    loglik = 0),",
    # A finaliser run by a collection in the handler; what it met is raised again here.
    "  finaliser = function() {",
    "    finalised <<- 'not run'",
    "    e <- new.env()",
    "    reg.finalizer(e, function(e) finalised <<- tryCatch({",
    "      pf_trend(Nile, obsvar = 15000, sysvar = 1400, npart = 101, seed = 2); 'ran' },",
    "      error = function(e) conditionMessage(e)))",
    "    rm(e)",
    "    invisible(gc())",
    "    stop(finalised)",
    "  })",
    "outer <- function(nested) {",
    "  refusals <- character(0)",
    "  fit <- progressr::with_progress(withCallingHandlers(",
    "    pf_trend(y, obsvar = 15000, sysvar = 1400, npart = 40001, seed = 3),",
    "    progression = function(c) if (!is.null(nested) && length(refusals) < 2L)",
    "      refusals <<- c(refusals, tryCatch({ nested(); 'ran' },",
    "                                        error = function(e) conditionMessage(e)))),",
    "    handlers = progressr::handler_void())",
    "  list(quant = fit$quantiles, loglik = fit$loglik_particle, refusals = refusals)",
    "}",
    "plain <- outer(NULL)",
    "out <- lapply(inner, function(f) outer(f))",
    # A refusal that the handler does not catch stops the outer call with that error.
    "uncaught <- tryCatch(progressr::with_progress(withCallingHandlers(",
    "    pf_trend(y, obsvar = 15000, sysvar = 1400, npart = 40001, seed = 3),",
    "    progression = function(c) inner$tv_variance()), handlers = progressr::handler_void()),",
    "  error = function(e) conditionMessage(e))",
    "out$uncaught <- list(quant = plain$quant, loglik = plain$loglik, refusals = uncaught)",
    "saveRDS(list(plain = plain, out = out, after = pf_trend(Nile, 15000, 1400, npart = 101,",
    "  seed = 5)$quantiles), result)",
    "for (i in 1:50) if (!watchdog || file.exists(sleeper)) break else Sys.sleep(0.1)",
    "if (watchdog) tools::pskill(as.integer(readLines(sleeper)))"), trial)
  status <- system2(rscript, shQuote(trial), stdout = FALSE, stderr = FALSE, timeout = 60,
                    env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                            "OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2"))
  trace <- if (file.exists(backtrace)) paste(readLines(backtrace), collapse = "\n") else ""
  expect_true(file.exists(result), info = paste("the trial did not finish, status", status, trace))
  if (file.exists(result)) {
    got <- readRDS(result)
    for (name in names(got$out)) {
      run <- got$out[[name]]
      expect_true(length(run$refusals) >= 1L, info = name)
      expect_true(all(grepl("cannot run while another call of Quavlen is running",
                            run$refusals)), info = paste(name, run$refusals[1L]))
      expect_identical(run$quant, got$plain$quant, info = name)
      expect_identical(run$loglik, got$plain$loglik, info = name)
    }
    fresh <- Quavlen::pf_trend(Nile, 15000, 1400, npart = 101, seed = 5)
    expect_identical(got$after, fresh$quantiles)
  }
  unlink(c(trial, result, backtrace))
}
