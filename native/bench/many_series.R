# Many series on six CPUs: the session on one thread against plan(multisession, workers = 6) and
# a one-node Slurm cluster (scripts/slurm-local.sh, 6 CPUs, one CPU per job) through
# fit_many(), for 1000 series x tv_variance and 200 series x pf_trend (Cauchy noise, defaults).
# For each: wall time, speed-up over the session and its ratio to the ideal 6, the overhead per
# series (workers x wall - session wall, over the series), and per job (worker process) its CPU
# time against its wall time, which stays at most 1 when no CPU is oversubscribed.
#   R_LIBS=build/Rlib Rscript native/bench/many_series.R   (as root, for the Slurm part)
library(Quavlen)
# batchtools asks squeue for the jobs of $USER, which a root shell may leave unset.
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])
workers <- 6L
cases <- list(
  tv_variance = list(n = 1000L, fit = tv_variance, args = list(),
                     series = function(i) rnorm(1000) * exp(cumsum(rnorm(1000, sd = 0.05)))),
  pf_trend_cauchy = list(n = 200L, fit = pf_trend, args = list(noise = "cauchy"),
                         series = function(i) cumsum(rcauchy(100, scale = 0.2)) + rnorm(100)))

# fit with its CPU and wall time and the process it ran in.
timed <- function(fit) {
  force(fit)
  function(y, ...) {
    t0 <- proc.time()
    value <- fit(y, ...)
    t <- proc.time() - t0
    list(pid = Sys.getpid(), cpu = t[["user.self"]] + t[["sys.self"]], wall = t[["elapsed"]],
         threads = as.integer(quavlen_threads()))
  }
}

run <- function(case, label) {
  set.seed(1)
  wall <- system.time(res <- do.call(fit_many, c(list(case$data, timed(case$fit)), case$args,
                                                list(chunk_size = ceiling(case$n / workers)))))
  runs <- res$fits
  stopifnot(length(runs) == case$n)
  jobs <- split(runs, vapply(runs, `[[`, numeric(1), "pid"))
  per_job <- vapply(jobs, function(j) {
    sum(vapply(j, `[[`, numeric(1), "cpu")) / sum(vapply(j, `[[`, numeric(1), "wall"))
  }, numeric(1))
  list(label = label, wall = wall[["elapsed"]], jobs = length(jobs),
       cpu_per_wall = max(per_job), threads = max(vapply(runs, `[[`, integer(1), "threads")))
}

slurm <- Sys.getenv("SLURM_CONF") != "" && requireNamespace("future.batchtools", quietly = TRUE)
rows <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  set.seed(2)
  case$data <- lapply(seq_len(case$n), case$series)
  old <- quavlen_threads(1)
  future::plan(future::sequential)
  session <- run(case, "session, 1 thread")
  quavlen_threads(old)
  future::plan(future::multisession, workers = workers)
  # The workers started, with the package loaded, before the clock (a one-time cost).
  invisible(future.apply::future_lapply(seq_len(workers), function(i) {
    requireNamespace("Quavlen", quietly = TRUE)
  }))
  multi <- run(case, "multisession, 6 workers")
  future::plan(future::sequential)
  results <- list(session, multi)
  if (slurm) {
    future::plan(future.batchtools::batchtools_slurm,
                 template = system.file("batchtools", "slurm.tmpl", package = "Quavlen"),
                 resources = list(ncpus = 1L))
    results[[3]] <- run(case, "Slurm, 6 jobs of 1 CPU")
    future::plan(future::sequential)
  }
  for (r in results) {
    cat(sprintf("%s / %s: %.2f s\n", name, r$label, r$wall))
    speedup <- session$wall / r$wall
    rows[[length(rows) + 1L]] <- data.frame(
      case = sprintf("%d x %s", case$n, name), backend = r$label, jobs = r$jobs,
      threads = r$threads, wall_s = round(r$wall, 2), speedup = round(speedup, 2),
      of_ideal = if (r$jobs > 1L) round(speedup / workers, 2) else NA,
      overhead_ms_per_series = if (r$jobs > 1L) {
        round(1000 * (workers * r$wall - session$wall) / case$n, 1)
      } else NA,
      max_cpu_per_wall = round(r$cpu_per_wall, 2))
  }
}
table <- do.call(rbind, rows)
# A Markdown table, as the benchmark report includes it.
cells <- vapply(table, function(col) ifelse(is.na(col), "", format(col, trim = TRUE)),
                character(nrow(table)))
cat("| ", paste(names(table), collapse = " | "), " |\n", sep = "")
cat("|", strrep("---|", ncol(table)), "\n", sep = "")
cat(paste0("| ", apply(matrix(cells, nrow = nrow(table)), 1, paste, collapse = " | "), " |\n"),
    sep = "")
out <- Sys.getenv("QUAVLEN_BENCH_OUT")
if (nzchar(out)) write.csv(table, out, row.names = FALSE)
