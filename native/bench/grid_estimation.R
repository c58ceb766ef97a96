# The grid (point-mass) filter of the trend model in the compiled library against the R lattice
# it replaced (R/grid_filter.R at commit 39b928b, read from git and run in the package's
# namespace), side by side in one run: the estimation of pf_trend's Cauchy and mixture models
# (the same Nelder-Mead search, only the likelihood differs), its growth with n, the exact
# quantiles for n = 1e5, and the coverage of the exact bands of pf_trend(method = "exact").
#   Rscript native/bench/grid_estimation.R      (R_LIBS pointing at an installed Quavlen)
suppressPackageStartupMessages(library(Quavlen))
ns <- asNamespace("Quavlen")
old <- new.env(parent = ns)
src <- tryCatch(system2("git", c("show", "39b928b:R/grid_filter.R"), stdout = TRUE),
                warning = function(w) NULL, error = function(e) NULL)
if (length(src)) eval(parse(text = src), envir = old)

free_all <- function(noise) {
  if (noise == "cauchy") c("obsvar", "sysvar") else c("obsvar", "sysvar", "mixprob", "mixvar")
}
estimate <- function(env, y, noise) {
  free <- free_all(noise)
  pars <- stats::setNames(rep(list(NULL), length(free)), free)
  t <- system.time(e <- env$grid_trend_fit(y, free, pars, noise, "uniform", 0, advice = "",
                                           call = NULL))[["elapsed"]]
  c(seconds = t, loglik = e$loglik)
}
simulate <- function(n, noise, seed) {
  set.seed(seed)
  steps <- if (noise == "cauchy") rcauchy(n, scale = 0.3) else
    ifelse(runif(n) < 0.95, rnorm(n, sd = 0.3), rnorm(n, sd = 5))
  cumsum(steps) + rnorm(n, sd = 2)
}

cat("| series | noise | n | R lattice (s) | native (s) | ratio | loglik R | loglik native |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|\n")
cases <- list(list("Nile", as.numeric(Nile), "cauchy"), list("Nile", as.numeric(Nile), "mixture"))
for (n in c(250, 500, 1000, 2000)) {
  for (noise in c("cauchy", "mixture")) cases[[length(cases) + 1L]] <- list("simulated", simulate(n, noise, n), noise)
}
for (noise in c("cauchy", "mixture")) {
  cases[[length(cases) + 1L]] <- list("simulated", simulate(1e4, noise, 1), noise)
}
for (case in cases) {
  y <- case[[2L]]
  n <- length(y)
  native <- estimate(ns, y, case[[3L]])
  r <- if (length(src) && n <= 1000) estimate(old, y, case[[3L]]) else c(seconds = NA, loglik = NA)
  cat(sprintf("| %s | %s | %d | %s | %.3f | %s | %s | %.4f |\n", case[[1L]], case[[3L]], n,
              if (is.na(r[1])) "not run" else sprintf("%.2f", r[1]), native[1],
              if (is.na(r[1])) "" else sprintf("%.0fx", r[1] / native[1]),
              if (is.na(r[2])) "" else sprintf("%.4f", r[2]), native[2]))
}

# The exact quantiles of n = 1e5 observations with Cauchy noise, at the default lag 20 and with
# full smoothing, on the default lattice.
set.seed(5)
big <- cumsum(rcauchy(1e5, scale = 0.3)) + rnorm(1e5, sd = 2)
for (lag in c(20, 1e5)) {
  t <- system.time(ex <- ns$grid_trend_exact(big, 4, 0.09, "cauchy", lag = lag))[["elapsed"]]
  cat(sprintf("\nExact quantiles, n = 1e5, Cauchy noise, lag %s: %.2f s (%s cells held, cell width %.3g)\n",
              format(lag, scientific = FALSE), t, format(ex$cells, big.mark = ","), ex$cell_width))
}

# Coverage of the true level by the 68/95/99.7 % bands (0.1587-0.8413, 0.0227-0.9773,
# 0.0013-0.9987) over 40 series of n = 200 with Cauchy noise, parameters estimated, at the
# default settings: method = "exact", and the particle bands with whether the fit warned.
reps <- 40
cover <- matrix(NA, reps, 6)
warned <- logical(reps)
low <- numeric(reps)
for (r in seq_len(reps)) {
  set.seed(1000 + r)
  level <- cumsum(rcauchy(200, scale = 0.5))
  y <- level + rnorm(200, sd = 2)
  ws <- character()
  particle <- withCallingHandlers(pf_trend(y, noise = "cauchy", seed = r), warning = function(w) {
    ws <<- c(ws, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  q <- ns$quantile_matrix(particle$quantiles)
  e <- ns$quantile_matrix(particle$exact)
  inside <- function(m, a, b) mean(level >= m[, a] & level <= m[, b])
  cover[r, ] <- c(inside(e, 3, 5), inside(e, 2, 6), inside(e, 1, 7),
                  inside(q, 3, 5), inside(q, 2, 6), inside(q, 1, 7))
  warned[r] <- any(grepl("95% band|collapsed", ws))
  low[r] <- cover[r, 5]
}
pct <- 100 * colMeans(cover)
cat(sprintf(paste0("\nCoverage over %d series (n = 200, Cauchy, estimated): exact %.1f / %.1f / %.1f %%,",
                   " particle %.1f / %.1f / %.1f %% (nominal 68.3 / 95.5 / 99.7)\n"), reps,
            pct[1], pct[2], pct[3], pct[4], pct[5], pct[6]))
cat(sprintf("Particle fits whose 95%% band covers under 85%% of the path: %d, of which warned: %d; fits warned: %d\n",
            sum(low < 0.85), sum(warned & low < 0.85), sum(warned)))
