# Each routine at the sizes users meet: seconds per call on one thread and on all threads, the
# speed-up, and the memory a call adds to the process (peak resident size after the call less
# the resident size before it, measured in a fresh R process per case). Seconds are medians of
# three batches of calls lasting about 0.2 s each. Prints a Markdown table.
# Run with R_LIBS pointing at the installed package:
#   R_LIBS=... Rscript native/bench/routines.R [--quick]

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args

# One case is a call of a routine through .Fortran; `make` builds its argument list.
pf_args <- function(routine, nobs, npart, lag) {
  set.seed(1)
  y <- cumsum(rnorm(nobs)) + rnorm(nobs)
  common <- list(y = y, nobs = as.integer(nobs), npart = as.integer(npart))
  if (routine == "pfiltomp") {
    c(list("pfiltomp"), common, list(noisetype = 0L, lag = as.integer(lag), inittype = 1L,
      obsvar = 1, sysvar = 1, mixprob = 0, mixvar = 0, initvar = 1, lower = min(y) - 10,
      upper = max(y) + 10, seed = 1L, quant = double(8 * nobs), loglik = double(1)))
  } else {
    y <- (cumsum(rnorm(nobs)))^2 / 20
    common$y <- y
    c(list("pftnlomp"), common, list(lag = as.integer(lag), obsvar = 1, sysvar = 10,
      lower = -30, upper = 30, seed = 1L, quant = double(8 * nobs), loglik = double(1)))
  }
}
tvv_args <- function(n, m) {
  set.seed(2)
  y <- rnorm(n, sd = exp(sin(2 * pi * seq_len(n) / n)))
  nh <- n %/% 2L
  list("tvvaromp", y = y, n = as.integer(n), m = as.integer(m), tau0 = 0, igrid = 0L, dtau = 0,
       varest = double(nh), ystd = double(n), zlog = double(nh), nh = integer(1),
       bands = double(3 * nh), resid = double(nh), tau2 = double(1), sigma2 = double(1),
       loglik = double(1), aic = double(1))
}
tva_args <- function(n, k, m, span) {
  set.seed(3)
  y <- as.numeric(arima.sim(list(ar = c(0.9, -0.5)), n))
  nb <- n %/% span
  list("tvaromp", y = y, n = as.integer(n), k = as.integer(k), m = as.integer(m),
       nspan = as.integer(span), igrid = 0L, nmark = 0L, mark = 0L, tau0 = 0, dtau = 0,
       tau2 = 1e-4, sigma2 = double(1), loglik = double(1), aic = double(1),
       arcoef = double(k * nb), parcor = double(k * nb))
}

cases <- list()
add <- function(label, size, expr) cases[[length(cases) + 1L]] <<- list(label = label,
                                                                        size = size, expr = expr)
for (routine in c("pfiltomp", "pftnlomp")) {
  for (npart in if (quick) 1e4 else c(1e4, 1e5, 1e6)) for (lag in c(0, 20, 100)) {
    add(sprintf("%s lag %d", routine, lag), sprintf("%g particles, 100 steps", npart),
        bquote(pf_args(.(routine), 100L, .(npart), .(lag))))
  }
}
for (m in 1:3) for (n in if (quick) 1e4 else c(1e4, 1e5, 1e6)) {
  add(sprintf("tvvaromp m = %d", m), sprintf("n = %g", n), bquote(tvv_args(.(n), .(m))))
}
for (km in list(c(2, 1), c(16, 2))) for (n in if (quick) 1e4 else c(1e4, 1e5)) {
  add(sprintf("tvaromp k = %d, m = %d", km[1], km[2]), sprintf("n = %g, span 20", n),
      bquote(tva_args(.(n), .(km[1]), .(km[2]), 20L)))
}

# Runs one case in a fresh R process with the given thread limit; returns seconds per call (the
# median of three calls after one warm-up) and the memory the first call added, in MiB.
rscript <- file.path(R.home("bin"), "Rscript")
run_case <- function(case, threads) {
  input <- tempfile(fileext = ".rds")
  saveRDS(c(eval(case$expr), PACKAGE = "Quavlen", NAOK = TRUE), input)
  code <- c(
    "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE))) / 1024",
    "invisible(loadNamespace('Quavlen'))",
    sprintf("a <- readRDS('%s')", input),
    "invisible(gc()); before <- status('VmRSS')",
    "first <- system.time(do.call(.Fortran, a))[['elapsed']]",
    "added <- status('VmHWM') - before",
    "reps <- max(1, ceiling(0.2 / max(first, 1e-3)))",
    "batch <- function() system.time(for (i in seq_len(reps)) do.call(.Fortran, a))[['elapsed']] / reps",
    "times <- if (first > 5) first else replicate(3, batch())",
    "cat(median(times), added, '\\n')")
  file <- tempfile(fileext = ".R")
  writeLines(code, file)
  out <- system2(rscript, file, stdout = TRUE, env = paste0("QUAVLEN_NUM_THREADS=", threads))
  unlink(c(file, input))
  as.numeric(strsplit(trimws(tail(out, 1L)), " +")[[1]])
}

all_threads <- parallel::detectCores()
header <- sprintf("| case | size | 1 thread (s) | %d threads (s) | speed-up | memory added (MiB) |",
                  all_threads)
cat(header, "\n|---|---|---|---|---|---|\n", sep = "")
for (case in cases) {
  one <- run_case(case, 1L)
  many <- run_case(case, all_threads)
  cat(sprintf("| %s | %s | %.4f | %.4f | %.2f | %.0f |\n", case$label, case$size, one[1],
              many[1], one[1] / many[1], many[2]))
}
