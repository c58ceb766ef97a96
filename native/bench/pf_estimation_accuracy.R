# How close the estimates of pf_trend come to the exact maximum likelihood, at the default
# settings, on simulated series of length 100 (20 of each kind):
#   - Cauchy and mixture system noise: the gap, in log-likelihood units, between the exact
#     maximum (a 4000-point grid filter, maximised by Nelder-Mead) and the exact log-likelihood
#     at the estimates;
#   - nesting, on Gaussian series: the exact log-likelihood at the mixture estimates minus that
#     at the normal-noise estimates (never below 0 by more than the Monte Carlo error);
#   - normal noise on data with level jumps: the reported log-likelihood and the particle
#     estimate beside it, against the grid filter's.
# The level's noise is Cauchy with scale 0.3, or N(0, 0.3^2) with probability 0.95 and
# N(0, 5^2) otherwise, or N(0, 1); the observation sd is 2. Also the time of the default
# estimation on Nile. Prints the tables.
#
#   Rscript native/bench/pf_estimation_accuracy.R [series] [cores]   (R_LIBS at the package)

args <- commandArgs(trailingOnly = TRUE)
nseries <- if (length(args) >= 1) as.integer(args[1]) else 20L
cores <- if (length(args) >= 2) as.integer(args[2]) else 6L
suppressPackageStartupMessages(library(Quavlen))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L]))
source(file.path(if (is.na(here)) "native/bench" else here, "pf_grid_reference.R"))

simulate <- function(kind, i, n = 100L) {
  set.seed(1000L * match(kind, c("cauchy", "mixture", "normal")) + i)
  v <- switch(kind,
    cauchy = stats::rcauchy(n, scale = 0.3),
    mixture = ifelse(stats::runif(n) < 0.95, stats::rnorm(n, sd = 0.3), stats::rnorm(n, sd = 5)),
    normal = stats::rnorm(n, sd = 1))
  cumsum(v) + stats::rnorm(n, sd = 2)
}

exact_at <- function(y, fit, grid) {
  grid_loglik(y, fit$obsvar, fit$sysvar, fit$noise,
              mixprob = if (is.null(fit$mixprob)) 1 else fit$mixprob,
              mixvar = if (is.null(fit$mixvar)) 1 else fit$mixvar, grid = grid)
}

one_series <- function(kind, i) {
  quavlen_threads(1)
  y <- simulate(kind, i)
  grid <- grid_setup(y)
  noise <- if (kind == "normal") "mixture" else kind
  elapsed <- system.time(fit <- suppressWarnings(pf_trend(y, noise = noise, seed = i)))[[3L]]
  est <- coef(fit)
  starts <- list(est)
  normal <- suppressWarnings(pf_trend(y, seed = i, npart = 10000))
  if (noise == "mixture") {
    starts[[2L]] <- c(obsvar = normal$obsvar, sysvar = normal$sysvar, mixprob = 0.9,
                      mixvar = normal$sysvar)
    starts[[3L]] <- c(obsvar = 4, sysvar = 0.09, mixprob = 0.95, mixvar = 25)
  } else {
    starts[[2L]] <- c(obsvar = 4, sysvar = 0.09)
  }
  best <- grid_maximum(y, noise, starts, grid = grid)
  at_estimate <- exact_at(y, fit, grid)
  row <- data.frame(kind = kind, series = i, gap = best$loglik - at_estimate, seconds = elapsed,
                    jump = max(abs(diff(y))), search_sd = fit$estimation$loglik_sd,
                    t(c(est[c("obsvar", "sysvar")], best$par[c("obsvar", "sysvar")])),
                    nesting = NA_real_, reported = NA_real_, particle = NA_real_,
                    exact_normal = NA_real_)
  if (kind == "normal") row$nesting <- at_estimate - exact_at(y, normal, grid)
  if (kind == "mixture") {
    row$reported <- normal$loglik
    row$particle <- normal$loglik_particle
    row$exact_normal <- exact_at(y, normal, grid)
    # AIC's choice of the law from the reported log-likelihoods and from the exact ones.
    row$choice_agrees <- (-2 * fit$loglik + 8 < -2 * normal$loglik + 4) ==
      (-2 * at_estimate + 8 < -2 * row$exact_normal + 4)
  } else {
    row$choice_agrees <- NA
  }
  row
}

# Level jumps of sd 30 with probability 0.05 (observation sd 2), fitted with normal noise at
# the default settings: the reported log-likelihood and the particle estimate against the
# grid filter's.
jump_series <- function(i) {
  quavlen_threads(1)
  set.seed(4000L + i)
  v <- ifelse(stats::runif(100) < 0.95, stats::rnorm(100, sd = 0.3), stats::rnorm(100, sd = 30))
  y <- cumsum(v) + stats::rnorm(100, sd = 2)
  fit <- suppressWarnings(pf_trend(y, seed = i))
  exact <- grid_loglik(y, fit$obsvar, fit$sysvar, "normal", grid = grid_setup(y), dense = TRUE)
  c(reported = fit$loglik - exact, particle = fit$loglik_particle - exact)
}

kinds <- strsplit(Sys.getenv("QUAVLEN_ACCURACY_KINDS", "cauchy,mixture,normal"), ",")[[1L]]
jobs <- expand.grid(i = seq_len(nseries), kind = kinds, stringsAsFactors = FALSE)
rows <- parallel::mclapply(seq_len(nrow(jobs)), function(k) one_series(jobs$kind[k], jobs$i[k]),
                           mc.cores = cores)
res <- do.call(rbind, rows)
if (nzchar(Sys.getenv("QUAVLEN_ACCURACY_CSV"))) {
  utils::write.csv(res, Sys.getenv("QUAVLEN_ACCURACY_CSV"), row.names = FALSE)
}

summarise <- function(x) {
  sprintf("median %.3f, 90%% %.3f, worst %.3f", stats::median(x), stats::quantile(x, 0.9), max(x))
}
cat(sprintf("Gap to the exact maximum (log-likelihood units), %d series each:\n", nseries))
for (k in c("cauchy", "mixture")) {
  r <- res[res$kind == k, ]
  quiet <- r$search_sd <= 1
  cat(sprintf("  %-8s %s; mean time %.2f s\n", k, summarise(r$gap), mean(r$seconds)))
  cat(sprintf("  %-8s without the search's scatter warning (%d series): %s\n", "",
              sum(quiet), summarise(r$gap[quiet])))
}
nest <- res$nesting[res$kind == "normal"]
cat(sprintf(paste0("Nesting on Gaussian series: exact loglik(mixture fit) - loglik(normal fit): ",
                   "min %.3f, median %.3f; below -0.3 on %d of %d\n"),
            min(nest), stats::median(nest), sum(nest < -0.3), length(nest)))
cat(sprintf("  (the mixture's own gap to its maximum there: %s)\n",
            summarise(res$gap[res$kind == "normal"])))
jump <- res[res$kind == "mixture", ]
cat(sprintf(paste0("Normal noise on jump data: reported - exact %s; particle estimate - exact: ",
                   "mean %.2f, worst %.2f\n"),
            summarise(abs(jump$reported - jump$exact_normal)),
            mean(jump$particle - jump$exact_normal), min(jump$particle - jump$exact_normal)))

agree <- res$choice_agrees[res$kind == "mixture"]
cat(sprintf("AIC's choice between normal and mixture noise on the mixture series: as the exact one on %d of %d\n",
            sum(agree), length(agree)))
jumps <- do.call(rbind, parallel::mclapply(seq_len(nseries), jump_series, mc.cores = cores))
cat(sprintf(paste0("Normal noise on series with jumps of sd 30: reported - exact: worst %.4f; ",
                   "the particle estimate - exact: median %.2f, worst %.2f\n"),
            max(abs(jumps[, "reported"])), stats::median(jumps[, "particle"]),
            min(jumps[, "particle"])))

quavlen_threads(2)
nile <- vapply(c("cauchy", "mixture"), function(noise) {
  stats::median(replicate(3, system.time(pf_trend(Nile, noise = noise, seed = 1))[[3L]]))
}, numeric(1))
cat(sprintf("Nile, default estimation on 2 threads: cauchy %.2f s, mixture %.2f s\n",
            nile[1L], nile[2L]))
