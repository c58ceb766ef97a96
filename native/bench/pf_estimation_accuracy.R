# How close the estimates of pf_trend come to the exact maximum likelihood, at the default
# settings, on simulated series of length 100 (20 of each kind):
#   - Cauchy and mixture system noise: the gap, in log-likelihood units, between the exact
#     maximum and the exact log-likelihood at the estimates. The exact likelihood is the
#     package's grid filter on cells four times finer than pf_trend's (its own convergence in
#     the cell width is printed), maximised by Nelder-Mead from the estimates and from the true
#     parameters;
#   - nesting, on Gaussian series: the exact log-likelihood at the mixture estimates minus the
#     normal fit's exact one under the same initial law (never below 0 but for the grid's error);
#   - normal noise on data with level jumps: the reported log-likelihood and the particle
#     estimate beside it, against the exact one.
# The level's noise is Cauchy with scale 0.3, or N(0, 0.3^2) with probability 0.95 and
# N(0, 5^2) otherwise, or N(0, 1); the observation sd is 2. Also LakeHuron and
# log(AirPassengers) (nesting) and the time of the default estimation on Nile. Prints the tables.
#
#   Rscript native/bench/pf_estimation_accuracy.R [series] [cores]   (R_LIBS at the package)

args <- commandArgs(trailingOnly = TRUE)
nseries <- if (length(args) >= 1) as.integer(args[1]) else 20L
cores <- if (length(args) >= 2) as.integer(args[2]) else 6L
suppressPackageStartupMessages(library(Quavlen))
grid <- asNamespace("Quavlen")$grid_trend_loglik
fine <- 4  # the reference's cells are this many times finer than pf_trend's

# The exact log-likelihood at parameters p (named, on their own scale) of the uniform start.
exact <- function(y, noise, p, refine = fine) {
  grid(y, p[["obsvar"]], p[["sysvar"]], noise,
       mixprob = if (noise == "mixture") p[["mixprob"]] else 1,
       mixvar = if (noise == "mixture") p[["mixvar"]] else 0, refine = refine)
}

# The maximum of `exact` by Nelder-Mead on the log variances and logit mixprob from each start,
# and once more from the best end.
exact_maximum <- function(y, noise, starts) {
  free <- names(starts[[1L]])
  to <- function(p) ifelse(free == "mixprob", stats::qlogis(p), log(p))
  from <- function(u) stats::setNames(ifelse(free == "mixprob", stats::plogis(u), exp(u)), free)
  f <- function(u) {
    v <- -exact(y, noise, from(u))
    if (is.finite(v)) v else 1e300
  }
  ends <- lapply(starts, function(s) stats::optim(to(s), f, control = list(reltol = 1e-10,
                                                                          maxit = 2000L)))
  o <- ends[[which.min(vapply(ends, `[[`, numeric(1), "value"))]]
  o <- stats::optim(o$par, f, control = list(reltol = 1e-12, maxit = 1000L))
  list(par = from(o$par), loglik = -o$value)
}

simulate <- function(kind, i, n = 100L) {
  set.seed(1000L * match(kind, c("cauchy", "mixture", "normal")) + i)
  v <- switch(kind,
    cauchy = stats::rcauchy(n, scale = 0.3),
    mixture = ifelse(stats::runif(n) < 0.95, stats::rnorm(n, sd = 0.3), stats::rnorm(n, sd = 5)),
    normal = stats::rnorm(n, sd = 1))
  cumsum(v) + stats::rnorm(n, sd = 2)
}

one_series <- function(kind, i) {
  quavlen_threads(1)
  y <- simulate(kind, i)
  noise <- if (kind == "normal") "mixture" else kind
  elapsed <- system.time(fit <- suppressWarnings(pf_trend(y, noise = noise, seed = i)))[[3L]]
  est <- coef(fit)
  normal <- suppressWarnings(pf_trend(y, seed = i, npart = 1000))
  truth <- switch(kind, cauchy = c(obsvar = 4, sysvar = 0.09),
                  mixture = c(obsvar = 4, sysvar = 0.09, mixprob = 0.95, mixvar = 25),
                  normal = c(obsvar = 4, sysvar = 0.5, mixprob = 0.5, mixvar = 2))
  best <- exact_maximum(y, noise, list(est, truth))
  at_estimate <- exact(y, noise, est)
  row <- data.frame(kind = kind, series = i, gap = best$loglik - at_estimate, seconds = elapsed,
                    jump = max(abs(diff(y))),
                    convergence = abs(exact(y, noise, est, 1) - at_estimate),
                    reported = fit$loglik - at_estimate,
                    nesting = NA_real_, normal_reported = NA_real_, particle = NA_real_,
                    exact_normal = NA_real_)
  if (kind == "normal") row$nesting <- fit$loglik - normal$loglik
  if (kind == "mixture") {
    row$exact_normal <- grid(y, normal$obsvar, normal$sysvar, "normal", refine = fine)
    row$normal_reported <- normal$loglik
    row$particle <- normal$loglik_particle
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
# exact one.
jump_series <- function(i) {
  quavlen_threads(1)
  set.seed(4000L + i)
  v <- ifelse(stats::runif(100) < 0.95, stats::rnorm(100, sd = 0.3), stats::rnorm(100, sd = 30))
  y <- cumsum(v) + stats::rnorm(100, sd = 2)
  fit <- suppressWarnings(pf_trend(y, seed = i))
  truth <- grid(y, fit$obsvar, fit$sysvar, "normal", refine = fine)
  c(reported = fit$loglik - truth, particle = fit$loglik_particle - truth)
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
  cat(sprintf("  %-8s %s; mean time %.2f s\n", k, summarise(r$gap), mean(r$seconds)))
}
cat(sprintf("Reported minus exact (fine cells) at the estimates: worst %.2e; cells halved: worst %.2e\n",
            max(abs(res$reported)), max(res$convergence)))
nest <- res$nesting[res$kind == "normal"]
cat(sprintf(paste0("Nesting on Gaussian series: loglik(mixture fit) - loglik(normal fit), both ",
                   "exact: min %.4f, median %.3f; below -0.01 on %d of %d\n"),
            min(nest), stats::median(nest), sum(nest < -0.01), length(nest)))
cat(sprintf("  (the mixture's own gap to its maximum there: %s)\n",
            summarise(res$gap[res$kind == "normal"])))
jump <- res[res$kind == "mixture", ]
cat(sprintf(paste0("Normal noise on the mixture series: reported - exact %s; particle estimate - ",
                   "exact: mean %.2f, worst %.2f\n"),
            summarise(abs(jump$normal_reported - jump$exact_normal)),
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
for (name in c("LakeHuron", "log(AirPassengers)")) {
  y <- if (name == "LakeHuron") LakeHuron else log(AirPassengers)
  mix <- suppressWarnings(pf_trend(y, noise = "mixture", seed = 1))
  nor <- suppressWarnings(pf_trend(y, seed = 1))
  cat(sprintf("%s: mixture fit %.4f, normal fit %.4f (both exact), difference %.4f\n", name,
              mix$loglik, nor$loglik, mix$loglik - nor$loglik))
}
nile <- vapply(c("cauchy", "mixture"), function(noise) {
  stats::median(replicate(3, system.time(pf_trend(Nile, noise = noise, seed = 1))[[3L]]))
}, numeric(1))
cat(sprintf("Nile, default estimation on 2 threads: cauchy %.2f s, mixture %.2f s\n",
            nile[1L], nile[2L]))
