# Coverage of the forecast intervals of tv_variance for the observations themselves, over
# replicated simulations of the variance model. Each replication draws a series whose log
# variance follows a random walk, fits tv_variance to its first `origin` values at several
# forecast origins, and counts how often the next `ahead` observations fall inside the
# intervals of level 0.8 and 0.95: the intervals of predict() (y_lower, y_upper), which carry
# the uncertainty of the log variance, and the naive ones, +-qnorm * predict()$sd.
# Run standalone with R_LIBS pointing at the installed package:
#   R_LIBS=... Rscript native/bench/tvvar_coverage.R [replications [step_sd]]
# (40 replications and a step sd of the log variance of 0.03 by default).

args <- commandArgs(trailingOnly = TRUE)
replications <- if (length(args)) as.integer(args[1L]) else 40L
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
      q <- stats::qnorm((1 + lv) / 2)
      hits[[length(hits) + 1L]] <- data.frame(
        level = lv, replication = r,
        mixture = future >= as.numeric(p$y_lower) & future <= as.numeric(p$y_upper),
        naive = abs(future) <= q * as.numeric(p$sd))
    }
  }
}
hits <- do.call(rbind, hits)
table <- do.call(rbind, lapply(split(hits, hits$level), function(d) {
  per_rep <- tapply(d$mixture, d$replication, mean)
  data.frame(level = d$level[1L], points = nrow(d),
             coverage = mean(d$mixture), se = stats::sd(per_rep) / sqrt(length(per_rep)),
             naive = mean(d$naive))
}))
cat(sprintf(paste("tv_variance forecast intervals for y: %d replications, %d origins each,",
                  "%d steps ahead, log-variance step sd %g\n"),
            replications, length(origins), ahead, step_sd))
print(table, row.names = FALSE, digits = 4)
