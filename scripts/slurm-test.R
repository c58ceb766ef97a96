# The many-series path on a real scheduler: 12 series x (pf_trend normal and Cauchy, tv_ar,
# tv_variance) through plan(batchtools_slurm) with the package's template, against the session.
# Run by scripts/slurm-test.sh once scripts/slurm-local.sh has started the cluster; the package
# comes from R_LIBS. Exits non-zero on any failed check.
library(Quavlen)
# batchtools asks squeue for the jobs of $USER, which a root shell may leave unset.
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["user"]])
stopifnot(requireNamespace("future.batchtools", quietly = TRUE))
template <- system.file("batchtools", "slurm.tmpl", package = "Quavlen")
stopifnot(nzchar(template))
cpus <- 2L
failures <- character(0)
check <- function(ok, what) {
  cat(sprintf("%-4s %s\n", if (isTRUE(ok)) "ok" else "FAIL", what))
  if (!isTRUE(ok)) failures <<- c(failures, what)
}

set.seed(29)
series <- lapply(1:12, function(i) cumsum(rnorm(120)) + rnorm(120, sd = 2))
names(series) <- sprintf("s%02d", 1:12)
series$s07 <- c(3, NA)  # fails: too short to estimate; the others must still come back
fits <- list(
  normal = list(fit = pf_trend, args = list(npart = 2000)),
  cauchy = list(fit = pf_trend, args = list(noise = "cauchy", npart = 2000)),
  tv_ar = list(fit = tv_ar, args = list(order = 2, span = 10)),
  tv_variance = list(fit = tv_variance, args = list()))
run_all <- function() {
  lapply(fits, function(f) {
    set.seed(1)
    do.call(fit_many, c(list(series, f$fit), f$args, list(chunk_size = 3)))
  })
}
strip <- function(x) lapply(x$fits, function(f) unclass(f)[setdiff(names(unclass(f)), "call")])

session_time <- system.time(session <- run_all())[["elapsed"]]
future::plan(future.batchtools::batchtools_slurm, template = template,
             resources = list(ncpus = cpus))
slurm_time <- system.time(slurm <- run_all())[["elapsed"]]
for (name in names(fits)) {
  check(identical(strip(slurm[[name]]), strip(session[[name]])),
        paste(name, "fits identical to the session's"))
  failed <- names(slurm[[name]]$errors)
  check(identical(failed, if (name %in% c("normal", "cauchy")) "s07" else failed) &&
          length(slurm[[name]]$fits) + length(failed) == 12L,
        paste(name, "keeps every series; failed:", paste(failed, collapse = ", ")))
}
check(inherits(slurm$normal$errors$s07, "simpleError") &&
        identical(conditionMessage(slurm$normal$errors$s07),
                  conditionMessage(session$normal$errors$s07)),
      "the failing series' condition comes back with its class and message")

# Each job's thread limit is its cpus-per-task, set by Slurm's allocation.
threads <- fit_many(as.list(1:4), function(i) {
  limit <- quavlen_threads()
  c(limit = as.integer(limit), cpus = as.integer(Sys.getenv("SLURM_CPUS_PER_TASK", NA)))
}, chunk_size = 1)
counts <- do.call(rbind, threads$fits)
print(counts)
check(all(counts[, "cpus"] == cpus) && all(counts[, "limit"] == cpus),
      sprintf("every job's thread limit is its cpus-per-task (%d)", cpus))
future::plan(future::sequential)
cat(sprintf("session %.1f s, Slurm %.1f s for %d fits\n", session_time, slurm_time,
            4L * length(series)))
if (length(failures)) {
  cat(length(failures), "checks failed\n")
  quit(status = 1)
}
cat("all Slurm checks passed\n")
