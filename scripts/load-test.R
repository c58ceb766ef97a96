# 10,000 calls of every routine in one R process, through the package's R functions with small
# arguments, and the resident memory (VmRSS) after the 100th and after the last round. A leak of
# even a few bytes per call shows as growth between the two. Linux only (reads /proc).
#
#   R_LIBS=build/Rlib Rscript scripts/load-test.R [calls]
library(Quavlen)
calls <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(calls)) calls <- 10000L
quavlen_threads(2)
rss_kb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
set.seed(1)
y <- cumsum(rnorm(60))
z <- sin(seq_len(120) / 5) + rnorm(120, sd = 0.2)
round_of_calls <- function(i) {
  pf_trend(y, obsvar = 1, sysvar = 0.5, npart = 200, lag = 5, seed = i)
  pf_nonlinear(y / 5, npart = 200, lag = 5, seed = i)
  tv_ar(z, order = 2, trend = 2, span = 10)
  tv_variance(z, trend = 1)
  invisible(NULL)
}
start <- proc.time()[["elapsed"]]
for (i in seq_len(calls)) {
  round_of_calls(i)
  if (i == 100L) { invisible(gc()); rss_100 <- rss_kb() }
}
invisible(gc())
rss_last <- rss_kb()
cat(sprintf("load: %d calls of each routine in %.0f s; VmRSS after call 100: %.0f kB, after call %d: %.0f kB (%+.0f kB)\n",
            calls, proc.time()[["elapsed"]] - start, rss_100, calls, rss_last, rss_last - rss_100))
