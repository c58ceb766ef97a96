# The particle filters on a machine whose cores other processes keep busy: each case on one
# thread, on the default threads, and on the default threads with the load not followed
# (QUAVLEN_FOLLOW_LOAD=0: teams sized by the thread limit and the step times alone), the three
# alternating within each round so that they meet the same load. Seconds are medians over the
# rounds of batches lasting at least 0.2 s. Prints a Markdown table. native/bench/busy_machine.sh
# starts the busy processes and runs this script; alone it measures the machine as it is.
#   R_LIBS=... Rscript native/bench/busy_machine.R [--rounds=3] [--quick | --full] [--only=RE]
# --full adds a cloud of 1e6 particles (about a minute more); --quick keeps two small clouds;
# --only keeps the cases whose label matches the regular expression RE.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
full <- "--full" %in% args
rounds_arg <- sub("^--rounds=", "", grep("^--rounds=", args, value = TRUE))
rounds <- if (length(rounds_arg)) as.integer(rounds_arg) else 3L
suppressPackageStartupMessages(library(Quavlen))

# The arguments of a .Fortran call of a particle filter over a random-walk series.
pf_call <- function(routine, nobs, npart, lag) {
  set.seed(1)
  y <- cumsum(rnorm(nobs)) + rnorm(nobs)
  common <- list(y = y, nobs = as.integer(nobs), npart = as.integer(npart))
  a <- if (routine == "pfiltomp") {
    c(list("pfiltomp"), common, list(noisetype = 0L, lag = as.integer(lag), inittype = 1L,
      obsvar = 1, sysvar = 1, mixprob = 0, mixvar = 0, initvar = 1, lower = min(y) - 10,
      upper = max(y) + 10, seed = 1L, quant = double(8 * nobs), loglik = double(1)))
  } else {
    common$y <- cumsum(rnorm(nobs))^2 / 20
    c(list("pftnlomp"), common, list(lag = as.integer(lag), obsvar = 1, sysvar = 10,
      lower = -30, upper = 30, seed = 1L, quant = double(8 * nobs), loglik = double(1)))
  }
  a <- c(a, PACKAGE = "Quavlen", NAOK = TRUE)
  function() invisible(do.call(.Fortran, a))
}
nile1000 <- local({
  set.seed(4)
  cumsum(rnorm(1000, sd = 0.3)) + rnorm(1000)
})

cases <- list(
  list("pftnlomp, 1e5 particles, 100 steps, lag 20", pf_call("pftnlomp", 100, 1e5, 20)),
  list("pfiltomp, 1e4 particles, 1e4 steps, lag 20", pf_call("pfiltomp", 1e4, 1e4, 20)),
  list("small filter: pfiltomp, 200 particles, 300 steps, lag 20",
       pf_call("pfiltomp", 300, 200, 20)),
  list("pf_trend, 1000 points, 1e4 particles (variances given)",
       function() invisible(pf_trend(nile1000, obsvar = 1, sysvar = 0.1, npart = 1e4,
                                     seed = 1))))
# Every cloud size from the small to the large, for the rule that threads never cost more than
# a tenth over one.
sizes <- if (quick) c(2e3, 2e4) else if (full) c(2e3, 1e4, 3e4, 1e5, 1e6) else c(2e3, 1e4, 3e4, 1e5)
for (npart in sizes)
  cases[[length(cases) + 1L]] <- list(sprintf("pftnlomp, %g particles, 100 steps, lag 20", npart),
                                      pf_call("pftnlomp", 100, npart, 20))

only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
if (length(only)) cases <- Filter(function(case) grepl(only, case[[1]]), cases)

modes <- list(one = list(threads = 1L, follow = ""),
              default = list(threads = NULL, follow = ""),
              unfollowed = list(threads = NULL, follow = "0"))
run_in <- function(mode, f, reps) {
  quavlen_threads(mode$threads)
  if (nzchar(mode$follow)) Sys.setenv(QUAVLEN_FOLLOW_LOAD = mode$follow) else
    Sys.unsetenv("QUAVLEN_FOLLOW_LOAD")
  on.exit({
    quavlen_threads(NULL)
    Sys.unsetenv("QUAVLEN_FOLLOW_LOAD")
  })
  system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
}

load_now <- function() sub(".*load average: ", "", system("uptime", intern = TRUE))
cat(sprintf("Load average at the start: %s; %d cores, %d rounds\n\n", load_now(),
            parallel::detectCores(), rounds))
cat("| case | 1 thread (s) | default (s) | default, load not followed (s) |",
    "1 thread / default | 1 thread / not followed |\n|---|---|---|---|---|---|\n")
for (case in cases) {
  f <- case[[2]]
  first <- system.time(f())[["elapsed"]]
  reps <- max(1L, ceiling(0.2 / max(first, 1e-4)))
  times <- matrix(NA_real_, rounds, length(modes), dimnames = list(NULL, names(modes)))
  for (r in seq_len(rounds)) for (m in names(modes)) times[r, m] <- run_in(modes[[m]], f, reps)
  med <- apply(times, 2, median)
  cat(sprintf("| %s | %.4f | %.4f | %.4f | %.2f | %.2f |\n", case[[1]], med[["one"]],
              med[["default"]], med[["unfollowed"]], med[["one"]] / med[["default"]],
              med[["one"]] / med[["unfollowed"]]))
}
cat(sprintf("\nLoad average at the end: %s\n", load_now()))
