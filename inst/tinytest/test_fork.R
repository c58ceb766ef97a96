# A forked child never hangs in the library, whoever made the OpenMP thread pool in the parent
# and whenever the package was loaded: a child inherits the run time's bookkeeping of a pool
# whose threads did not survive the fork, and must run every call on one thread, with the
# results the parent gets on one thread. Each trial runs in a fresh R process with a time limit;
# a trial that hangs leaves a backtrace of the stuck child (gdb) in the failure's message.
library(Quavlen)

rscript <- file.path(R.home("bin"), "Rscript")
if (.Platform$OS.type != "windows" && file.exists(rscript)) {
  set.seed(20)
  z <- sin(seq_len(6000) / 7) * (1 + seq_len(6000) / 6000) + rnorm(6000, sd = 0.3)
  y <- cumsum(rnorm(120))
  saved <- quavlen_threads(1)
  expected <- list(sd = tv_variance(z, trend = 2)$sd,
                   loglik = pf_trend(y, obsvar = 1, sysvar = 0.5, npart = 3000, lag = 5,
                                     seed = 7)$loglik)
  quavlen_threads(saved)
  data <- tempfile(fileext = ".rds")
  saveRDS(list(z = z, y = y), data)

  script <- tempfile(fileext = ".R")
  writeLines(r"---(
a <- commandArgs(TRUE); pool <- a[1]; load <- a[2]; how <- a[3]
d <- readRDS(a[4]); out <- a[5]; btfile <- a[6]
if (pool == "data.table") {  # another package's threaded sort makes the pool
  data.table::setDTthreads(2)
  x <- data.table::data.table(v = runif(2e6)); data.table::setorder(x, v)
}
if (load == "before") {
  library(Quavlen); quavlen_threads(2)
  if (pool == "Quavlen") invisible(tv_variance(d$z, trend = 2))  # its own pool
}
loaded <- isNamespaceLoaded("Quavlen")
work <- function(i) {
  # A watchdog in a session of its own takes a backtrace of this process if it still runs
  # after 40 s; it is stopped, with its process group, when the work returns.
  gdb <- Sys.which("gdb")
  watchdog <- if (nzchar(gdb)) system(sprintf(paste(
    "setsid sh -c 'sleep 40; %s -batch -p %d -ex \"thread apply all bt\" > %s%d 2>&1'",
    ">/dev/null 2>&1 & echo $!"), gdb, Sys.getpid(), btfile, Sys.getpid()), intern = TRUE)
  on.exit(if (length(watchdog)) system(paste0("kill -TERM -", watchdog)))
  library(Quavlen); quavlen_threads(2)
  list(limit = as.integer(quavlen_threads()), sd = tv_variance(d$z, trend = 2)$sd,
       loglik = pf_trend(d$y, obsvar = 1, sysvar = 0.5, npart = 3000, lag = 5,
                         seed = 7)$loglik)
}
got <- switch(how,
  mcparallel = parallel::mccollect(parallel::mcparallel(work(1)))[[1]],
  mclapply = parallel::mclapply(1:2, work, mc.cores = 2)[[1]],
  multicore = {
    future::plan(future::multicore, workers = 2)
    future::value(future::future(work(1), packages = character(0)))
  })
saveRDS(list(got = got, loaded = loaded), out)
)---", script)

  trials <- expand.grid(how = c("mcparallel", "mclapply", "multicore"),
                        load = c("before", "after"),
                        pool = c("data.table", "Quavlen"), stringsAsFactors = FALSE)
  trials <- trials[!(trials$pool == "Quavlen" & trials$load == "after"), ]
  if (!requireNamespace("data.table", quietly = TRUE)) {
    trials <- trials[trials$pool != "data.table", ]
  }
  if (!requireNamespace("future", quietly = TRUE)) trials <- trials[trials$how != "multicore", ]
  for (i in seq_len(nrow(trials))) {
    trial <- trials[i, ]
    info <- paste(trial$pool, "pool,", "loaded", trial$load, "the fork,", trial$how)
    out <- tempfile(fileext = ".rds")
    btfile <- tempfile("backtrace")
    status <- system2(rscript, c("--vanilla", shQuote(script), trial$pool, trial$load,
                                 trial$how, shQuote(data), shQuote(out), shQuote(btfile)),
                      stdout = FALSE, stderr = FALSE, timeout = 60,
                      env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
    traces <- list.files(dirname(btfile), paste0("^", basename(btfile)), full.names = TRUE)
    backtrace <- paste(unlist(lapply(traces, readLines, warn = FALSE)), collapse = "\n")
    expect_true(file.exists(out), info = paste0(info, ": no answer within 60 s (status ", status,
                                                 ")\n", backtrace))
    if (!file.exists(out)) next
    result <- readRDS(out)
    expect_identical(result$loaded, trial$load == "before", info = info)
    expect_identical(result$got$limit, 1L, info = info)
    expect_identical(result$got$sd, expected$sd, info = info)
    expect_identical(result$got$loglik, expected$loglik, info = info)
  }
}
