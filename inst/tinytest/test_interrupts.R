# Ctrl-C during a long call: a child R process is sent SIGINT while one of the four functions runs.
# The call must end within a second through R's interrupt condition (caught by tryCatch), and a
# seeded call afterwards must give the same bits as the same call before the interrupt.
library(Quavlen)

rscript <- file.path(R.home("bin"), "Rscript")
if (.Platform$OS.type != "windows" && file.exists(rscript)) {
  # Runs `long` in a child, sends SIGINT `after` seconds into it, and returns how the call ended,
  # the seconds from the signal to its end, and whether `short` gave the same bits before and
  # after the interrupt.
  interrupted_child <- function(setup, long, short, after = 0.5) {
    dir <- tempfile("sigint")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    ready <- file.path(dir, "ready")
    done <- file.path(dir, "done")
    script <- file.path(dir, "child.R")
    writeLines(c(
      "library(Quavlen)", "quavlen_threads(1)",
      "strip <- function(fit) unclass(fit)[setdiff(names(unclass(fit)), 'call')]", setup,
      sprintf("before <- %s", short),
      sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(ready)),
      sprintf("how <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", long),
      "ended <- format(as.numeric(Sys.time()), digits = 15)",
      sprintf("same <- identical(before, %s)", short),
      sprintf("writeLines(c(how, ended, same), %s)", deparse(done))), script)
    system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE, stdout = FALSE,
            stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    deadline <- Sys.time() + 60
    while (!file.exists(ready) && Sys.time() < deadline) Sys.sleep(0.02)
    Sys.sleep(0.05)
    pid <- as.integer(readLines(ready))
    Sys.sleep(after)
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    deadline <- Sys.time() + 60
    while (length(lines <- if (file.exists(done)) readLines(done) else character(0)) < 3L &&
           Sys.time() < deadline) Sys.sleep(0.02)
    if (length(lines) < 3L) {
      tools::pskill(pid, tools::SIGKILL)
      return(list(how = "no answer", latency = Inf, same = FALSE))
    }
    list(how = lines[1L], latency = as.numeric(lines[2L]) - sent, same = lines[3L] == "TRUE")
  }

  # Each long call runs for two seconds or more on one thread, so that a routine that did not
  # poll would end well over a second after the signal.
  cases <- list(
    tv_ar = list(setup = "set.seed(1); z <- rnorm(1e5)",
                 long = "tv_ar(z, order = 8, trend = 2, span = 20)",
                 short = "strip(tv_ar(z[1:2000], order = 2, trend = 2, span = 20))"),
    tv_variance = list(setup = "set.seed(2); z <- rnorm(3e6)",
                       long = "tv_variance(z, trend = 3, decades = 0)",
                       short = "strip(tv_variance(z[1:2000], trend = 2))"),
    pf_trend = list(setup = "set.seed(3); y <- cumsum(rnorm(1000))",
                    long = "pf_trend(y, obsvar = 1, sysvar = 1, npart = 1e5, lag = 10, seed = 1)",
                    short = "strip(pf_trend(y[1:50], 1, 1, npart = 501, seed = 5))"),
    pf_nonlinear = list(setup = "set.seed(4); y <- rnorm(1000)^2",
                        long = "pf_nonlinear(y, npart = 1e5, lag = 10, seed = 1)",
                        short = "strip(pf_nonlinear(y[1:50], npart = 501, seed = 5))"),
    pf_components = list(setup = "set.seed(5); y <- ts(cumsum(rnorm(300)), frequency = 12)",
                         long = paste("pf_components(y, trend = 2, noise = 'cauchy',",
                                      "sysvar = c(level = 1, slope = 0.1, seasonal = 0.1),",
                                      "obsvar = 1, npart = 2e4, seed = 1)"),
                         short = paste("strip(pf_components(y[1:40], noise = 'cauchy',",
                                       "sysvar = c(level = 1), obsvar = 1, npart = 50,",
                                       "seed = 5))")),
    # The filter's steps take a few tenths of a second, the smoothing of 120 lineages in 59
    # dimensions the rest: the signal comes while the lineages are smoothed.
    pf_components_smoothing = list(
      setup = "set.seed(6); y <- ts(cumsum(rnorm(240)), frequency = 60)",
      long = paste("pf_components(y, noise = c(level = 'cauchy'), sysvar = c(level = 1,",
                   "seasonal = 0.1), obsvar = 1, npart = 120, nsmooth = 120, seed = 1)"),
      short = paste("strip(pf_components(y[1:40], noise = 'cauchy', sysvar = c(level = 1),",
                    "obsvar = 1, npart = 50, seed = 5))")))
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- interrupted_child(case$setup, case$long, case$short)
    expect_equal(got$how, "interrupted", info = name)
    expect_true(got$latency < 1, info = sprintf("%s returned %.2f s after SIGINT", name,
                                                got$latency))
    expect_true(got$same, info = paste(name, ": the seeded call after the interrupt"))
  }
}
