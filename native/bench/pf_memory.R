# Memory that one particle-filter call adds to the R process: the peak resident size (VmHWM of
# /proc/self/status, Linux only) after the call minus the resident size before it, for pfiltomp
# with 1e6 particles over 200 observations at lags 0 and 100, each case in a fresh R process.
# The three series give fast, moderate and no merging of the lineages (the last one, with an
# observation variance so large that all weights are equal, is the worst case of the history).
#
#   Rscript native/bench/pf_memory.R          (with R_LIBS pointing at the installed package)

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

one_case <- function(lag, obsvar, npart = 1000000L, nobs = 200L) {
  t <- seq_len(nobs)
  y <- 0.05 * t + sin(0.3 * t)
  suppressPackageStartupMessages(library(Quavlen))
  gc()
  before <- status_kib("VmRSS")
  out <- .Fortran("pfiltomp", y = as.double(y), nobs = nobs, npart = npart, noisetype = 0L,
                  lag = as.integer(lag), inittype = 0L, obsvar = obsvar, sysvar = 0.1,
                  mixprob = 0.9, mixvar = 1, initvar = 1, lower = -5, upper = 15, seed = 1L,
                  quant = double(8L * nobs), loglik = 0, PACKAGE = "Quavlen")
  c(added_mib = (status_kib("VmHWM") - before) / 1024, loglik = out$loglik)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2) {
  res <- one_case(as.integer(args[1]), as.numeric(args[2]))
  cat(sprintf("%.1f %.4f\n", res[["added_mib"]], res[["loglik"]]))
} else if (file.exists("/proc/self/status")) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  rscript <- file.path(R.home("bin"), "Rscript")
  cat("pfiltomp, 1e6 particles, 200 observations: memory added to the process (MiB)\n")
  for (obsvar in c(0.1, 1, 1e300)) {
    for (lag in c(0L, 100L)) {
      out <- system2(rscript, c(script, lag, obsvar), stdout = TRUE)
      cat(sprintf("  obsvar %-6g lag %3d  %s MiB\n", obsvar, lag,
                  strsplit(out[length(out)], " ")[[1]][1]))
    }
  }
}
