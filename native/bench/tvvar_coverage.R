# Coverage of the forecast intervals of tv_variance for the observations themselves, over
# replicated simulations of the variance model. Each replication draws a series whose log
# variance follows a random walk, fits tv_variance to its first `origin` values at several
# forecast origins, and counts how often the next `ahead` observations fall inside the
# intervals of level 0.8 and 0.95: the intervals of predict() (lower, upper), which carry
# the uncertainty of the log variance (and of tau2), and the naive ones, +-qnorm * predict()$sd.
# Besides the share of hits, `expected` averages the probability that each interval holds its
# observation given the true sd of that observation, 2 pnorm(half / sd) - 1: the same target
# without the noise of the normal draws, so with a smaller standard error.
# The forecasts of one replication share its variance path and its fit, so they are strongly
# correlated: the standard errors are those of the mean over replications of each
# replication's coverage. Blocks of 40 replications scatter by about 0.008 at a step sd of 0.1,
# so telling a bias of 0.01 from noise takes some hundreds of replications.
# Run standalone with R_LIBS pointing at the installed package:
#   R_LIBS=... Rscript native/bench/tvvar_coverage.R [replications [step_sd]]
# (400 replications and a step sd of the log variance of 0.03 by default; about a minute).

args <- commandArgs(trailingOnly = TRUE)
replications <- if (length(args)) as.integer(args[1L]) else 400L
suppressPackageStartupMessages(library(Quavlen))
quavlen_threads(2L)

n <- 3000L
origins <- seq(1000L, 2800L, by = 200L)
ahead <- 20L
levels <- c(0.8, 0.95)
step_sd <- if (length(args) > 1L) as.numeric(args[2L]) else 0.03   # per observation

hits <- list()
for (r in seq_len(replications)) {
  set.seed(1000L + r)
  log_var <- cumsum(rnorm(n, sd = step_sd))
  y <- rnorm(n, sd = exp(log_var / 2))
  for (o in origins) {
    fit <- tv_variance(y[seq_len(o)])
    future <- y[o + seq_len(ahead)]
    for (lv in levels) {
      p <- predict(fit, n.ahead = ahead, level = lv)
      lower <- as.numeric(p$lower)
      upper <- as.numeric(p$upper)
      q <- stats::qnorm((1 + lv) / 2)
      true_sd <- exp(log_var[o + seq_len(ahead)] / 2)
      hits[[length(hits) + 1L]] <- data.frame(
        level = lv, replication = r,
        mixture = future >= lower & future <= upper,
        expected = stats::pnorm(upper / true_sd) - stats::pnorm(lower / true_sd),
        naive = abs(future) <= q * as.numeric(p$sd))
    }
  }
}
hits <- do.call(rbind, hits)
table <- do.call(rbind, lapply(split(hits, hits$level), function(d) {
  se <- function(v) stats::sd(tapply(v, d$replication, mean)) / sqrt(replications)
  data.frame(level = d$level[1L], points = nrow(d),
             coverage = mean(d$mixture), se = se(d$mixture),
             expected = mean(d$expected), se_expected = se(d$expected),
             naive = mean(d$naive), se_naive = se(d$naive))
}))
cat(sprintf(paste("tv_variance forecast intervals for y: %d replications, %d origins each,",
                  "%d steps ahead, log-variance step sd %g\n"),
            replications, length(origins), ahead, step_sd))
print(table, row.names = FALSE, digits = 4)
