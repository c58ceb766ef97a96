# Interrupts, progress checks and future workers, measured side by side in one run:
#  1. replicates = 8 of pf_trend (1e5 particles, Nile) in the session against 2 and 4 local
#     multisession workers, each worker given its share of the cores (mc.cores, which
#     parallelly::availableCores() reports there and the library follows);
#  2. the interrupt latency of each function: a child R process is sent SIGINT 0.5 s into a long
#     call, and the time from the signal to the end of the call is taken (three children each);
#  3. the cost of the checks: the same call through .Fortran without the hook and through the
#     package's armed call, alternating, median of the repetitions.
suppressMessages(library(Quavlen))
cores <- parallelly::availableCores()

median_time <- function(f, reps) median(vapply(seq_len(reps), function(i) system.time(f())[[3]],
                                               numeric(1)))

# 1. Replicates on workers.
replicates_run <- function() pf_trend(Nile, obsvar = 15000, sysvar = 1400, npart = 1e5, lag = 20,
                                      seed = 1, replicates = 8)
reference <- replicates_run()
rows <- data.frame(setting = "in the session", workers = 1L, threads = quavlen_threads(),
                   seconds = median_time(replicates_run, 3), same = TRUE)
for (w in c(2L, 4L)) {
  share <- max(1L, cores %/% w)
  future::plan(future::multisession, workers = w,
               rscript_startup = bquote(options(mc.cores = .(share))))
  invisible(replicates_run())  # starts the workers and loads the package there
  fit <- replicates_run()
  rows <- rbind(rows, data.frame(setting = "multisession", workers = w, threads = share,
                                 seconds = median_time(replicates_run, 3),
                                 same = identical(fit$loglik_runs, reference$loglik_runs)))
  future::plan(future::sequential)
}
rows$ratio <- rows$seconds[1L] / rows$seconds
cat("| setting | workers | threads per worker | seconds | speed-up | same bits |\n")
cat("|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(rows))) {
  cat(sprintf("| %s | %d | %d | %.2f | %.2f | %s |\n", rows$setting[i], rows$workers[i],
              rows$threads[i], rows$seconds[i], rows$ratio[i], rows$same[i]))
}
cat("\n")

# 2. Interrupt latency.
rscript <- file.path(R.home("bin"), "Rscript")
latency <- function(setup, long, after = 0.5) {
  dir <- tempfile("sigint")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ready <- file.path(dir, "ready")
  done <- file.path(dir, "done")
  script <- file.path(dir, "child.R")
  writeLines(c("library(Quavlen)", setup,
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(ready)),
               "t0 <- Sys.time()",
               sprintf("how <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')",
                       long),
               sprintf("writeLines(c(how, format(as.numeric(Sys.time()), digits = 15)), %s)",
                       deparse(done))), script)
  system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  while (!file.exists(ready)) Sys.sleep(0.01)
  Sys.sleep(0.05)
  pid <- as.integer(readLines(ready))
  Sys.sleep(after)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  while (length(lines <- if (file.exists(done)) readLines(done) else character(0)) < 2L) {
    Sys.sleep(0.005)
  }
  c(how = lines[1L], seconds = as.numeric(lines[2L]) - sent)
}
cases <- list(
  "tv_ar (n = 2e5, order 8, trend 2)" =
    c("set.seed(1); z <- rnorm(2e5)", "tv_ar(z, order = 8, trend = 2, span = 20)"),
  "tv_variance (n = 4e6, trend 3)" =
    c("set.seed(2); z <- rnorm(4e6)", "tv_variance(z, trend = 3, decades = 0)"),
  "pf_trend (3000 obs, 1e6 particles, lag 50)" =
    c("set.seed(3); y <- cumsum(rnorm(3000))",
      "pf_trend(y, obsvar = 1, sysvar = 1, npart = 1e6, lag = 50, seed = 1)"),
  "pf_nonlinear (1000 obs, 1e6 particles, lag 20)" =
    c("set.seed(4); y <- rnorm(1000)^2", "pf_nonlinear(y, npart = 1e6, lag = 20, seed = 1)"))
cat(sprintf("| call (%d threads) | ended by | latency after SIGINT, s (three runs) |\n",
            quavlen_threads()))
cat("|---|---|---|\n")
for (name in names(cases)) {
  got <- lapply(1:3, function(i) latency(cases[[name]][1L], cases[[name]][2L]))
  cat(sprintf("| %s | %s | %s |\n", name, paste(unique(vapply(got, `[[`, "", "how")),
                                                collapse = ", "),
              paste(sprintf("%.3f", as.numeric(vapply(got, `[[`, "", "seconds"))),
                    collapse = ", ")))
}
cat("\n")

# 3. Cost of the checks.
polled <- Quavlen:::fortran_polled
set.seed(5)
z <- rnorm(1e5)
ar_args <- list(y = z, n = 1e5L, k = 8L, m = 2L, nspan = 20L, igrid = 0L, nmark = 0L, mark = 0L,
                tau0 = 0, dtau = 0, tau2 = NA_real_, sigma2 = 0, loglik = 0, aic = 0,
                arcoef = double(8 * 5000), parcor = double(8 * 5000), NAOK = TRUE)
w <- rnorm(2e6)
var_args <- list(y = w, n = 2e6L, m = 3L, tau0 = 0, igrid = 0L, dtau = 0, varest = double(1e6),
                 ystd = double(2e6), zlog = double(1e6), nh = 0L, bands = double(3e6),
                 resid = double(1e6), tau2 = NA_real_, sigma2 = NA_real_, loglik = 0, aic = 0,
                 NAOK = TRUE)
y <- Nile - Nile[1]
pf_args <- list(y = y, nobs = 100L, npart = 1e5L, noisetype = 0L, lag = 20L, inittype = 1L,
                obsvar = 15000, sysvar = 1400, mixprob = 0, mixvar = 0, initvar = 0,
                lower = -2000, upper = 2000, seed = 1L, quant = double(800), loglik = 0)
checks <- list("tvaromp, n = 1e5, k = 8, m = 2" = list(Quavlen:::C_tvaromp, ar_args),
               "tvvaromp, n = 2e6, m = 3" = list(Quavlen:::C_tvvaromp, var_args),
               "pfiltomp, Nile, 1e5 particles, lag 20" = list(Quavlen:::C_pfiltomp, pf_args))
cat("| call | without the hook, s | with the hook armed, s | ratio |\n|---|---|---|---|\n")
for (name in names(checks)) {
  routine <- checks[[name]][[1L]]
  args <- checks[[name]][[2L]]
  plain <- armed <- numeric(0)
  for (i in 1:9) {
    plain <- c(plain, system.time(do.call(.Fortran, c(list(routine), args)))[[3]])
    armed <- c(armed, system.time(do.call(polled, c(list(routine), args)))[[3]])
  }
  cat(sprintf("| %s | %.4f | %.4f | %.3f |\n", name, median(plain), median(armed),
              median(armed) / median(plain)))
}
