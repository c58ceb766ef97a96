# Coverage of tv_variance's intervals for the true log variance, over replicated simulations of
# the model itself: the log variance of each pair follows a random walk with steps of sd
# `step_sd`, the pairs are normal with that variance. Each replication fits tv_variance to the
# first n = 500 values and counts how often the true log variance of each pair lies in the
# in-sample band (trend +- z se, the band + 0.57721 being the log variance) at 95 and 68.27
# per cent, and how often the true log variance of the next 20 values lies in the forecast's
# interval (log(variance) +- 1.96 log_var_se). The standard errors are those of the mean over
# replications of each replication's coverage (the pairs of one replication share its fit).
# Run standalone with R_LIBS pointing at the installed package:
#   R_LIBS=... Rscript native/bench/tvvar_band_coverage.R [replications [step_sd ...]]
# (200 replications, step sds 0.05, 0.1 and 0.2 by default; about a minute).

args <- commandArgs(trailingOnly = TRUE)
replications <- if (length(args)) as.integer(args[1L]) else 200L
steps <- if (length(args) > 1L) as.numeric(args[-1L]) else c(0.05, 0.1, 0.2)
suppressPackageStartupMessages(library(Quavlen))
quavlen_threads(2L)

n <- 500L
nh <- n %/% 2L
ahead <- 20L
rows <- list()
for (step_sd in steps) {
  hits <- matrix(NA_real_, replications, 3L)
  for (r in seq_len(replications)) {
    set.seed(5000L + r)
    log_var <- cumsum(rnorm(nh + ahead, sd = step_sd))
    y <- rnorm(2L * (nh + ahead), sd = rep(exp(log_var / 2), each = 2L))
    fit <- tv_variance(y[seq_len(n)])
    band <- unclass(fit$bands) + 0.57721
    se <- band[, "upper"] - band[, "trend"]
    miss <- abs(log_var[seq_len(nh)] - band[, "trend"])
    p <- predict(fit, h = ahead)
    future <- log_var[nh + (seq_len(ahead) + 1L) %/% 2L]
    hits[r, ] <- c(mean(miss <= stats::qnorm(0.975) * se), mean(miss <= se),
                   mean(abs(future - log(as.numeric(p$variance))) <=
                          stats::qnorm(0.975) * as.numeric(p$log_var_se)))
  }
  se_of <- function(v) stats::sd(v) / sqrt(replications)
  rows[[length(rows) + 1L]] <- data.frame(
    step_sd = step_sd, band95 = mean(hits[, 1L]), se95 = se_of(hits[, 1L]),
    band68 = mean(hits[, 2L]), se68 = se_of(hits[, 2L]), forecast95 = mean(hits[, 3L]),
    se_forecast = se_of(hits[, 3L]))
}
cat(sprintf(paste("tv_variance intervals for the true log variance: n = %d, %d replications,",
                  "%d steps ahead\n"), n, replications, ahead))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
