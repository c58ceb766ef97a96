# tvvaromp through .Fortran against the same work done by R: 19 stats::KalmanLike likelihood
# evaluations (one per candidate) plus one stats::KalmanSmooth of the same trend model on the
# same log series, timed side by side in one run, and against the cost of the .Fortran call
# itself (the argument copies and the result list), measured with n = -1, for which the routine
# returns at once. tvvaromp runs with the OpenMP default (all threads) in this process, once more
# with one thread in a child process and, when QUAVLEN_BASELINE_LIB names a library directory
# holding another build of the package, with that build in a child process (before and after).
# Run standalone with R_LIBS pointing at the installed package:
#   R_LIBS=... [QUAVLEN_BASELINE_LIB=...] Rscript native/bench/tvvar_vs_stats.R [sizes]
# (sizes default to 1e3,1e5,1e6). The user function tv_variance(y, trend = m) with its defaults
# (the decade extension and the averaging over the candidates included) is timed beside them.

args <- commandArgs(trailingOnly = TRUE)
child <- length(args) >= 1L && args[1L] == "--child"
sizes <- if (child) {
  as.numeric(args[-1L])
} else if (length(args)) {
  as.numeric(strsplit(args[1L], ",")[[1L]])
} else {
  c(1e3, 1e5, 1e6)
}
sizes <- as.integer(sizes)
invisible(loadNamespace("Quavlen"))

obs_var <- 1.6449340630890041

series <- function(n) {
  set.seed(n)
  rnorm(n, sd = exp(sin(2 * pi * seq_len(n) / n)))
}

tvv <- function(y, m, n = length(y)) {
  nh <- length(y) %/% 2L
  .Fortran("tvvaromp", y = as.double(y), n = as.integer(n), m = as.integer(m), tau0 = 0,
           igrid = 0L, dtau = 0, varest = double(nh), ystd = double(length(y)), zlog = double(nh),
           nh = integer(1), bands = double(3L * nh), resid = double(nh), tau2 = double(1),
           sigma2 = double(1), loglik = double(1), aic = double(1), NAOK = TRUE,
           PACKAGE = "Quavlen")
}

# Seconds per evaluation of f (a function of no arguments): the median over three batches, each
# of enough evaluations to last about min_time seconds (system.time resolves milliseconds).
timed <- function(f, min_time = 0.25) {
  one <- system.time(f(), gcFirst = FALSE)[["elapsed"]]
  k <- max(1L, as.integer(ceiling(min_time / max(one, 1e-4))))
  median(vapply(1:3, function(i) {
    system.time(for (j in seq_len(k)) f(), gcFirst = FALSE)[["elapsed"]] / k
  }, 0))
}

# The cost of the .Fortran call itself at this length: n = -1 is outside the domain, so the
# routine returns at once, but R copies every argument in and out as for a real call.
call_floor <- function(y) timed(function() tvv(y, 1L, n = -1L))

if (child) {
  for (n in sizes) {
    y <- series(n)
    floor_n <- call_floor(y)
    for (m in 1:3) cat(n, m, timed(function() tvv(y, m)), floor_n, "\n")
  }
  quit(save = "no")
}

# The trend model of order m in the stats package's form, started as tvvaromp starts it: state
# mean and variance from the first n/20 log values, Pn the variance predicted for time 1.
trend_model <- function(z, n, m, tau2) {
  Tm <- switch(m, matrix(1), matrix(c(2, 1, -1, 0), 2), matrix(c(3, 1, 0, -3, 0, 1, 1, 0, 0), 3))
  c0 <- n %/% 20L
  win <- z[seq_len(c0)]
  m0 <- sum(win) / c0
  v0 <- sum((win - m0)^2) / c0
  G <- c(1, rep(0, m - 1L))
  P0 <- diag(v0, m)
  list(T = Tm, Z = G, h = obs_var, V = tau2 * G %o% G, a = rep(m0, m), P = P0,
       Pn = Tm %*% P0 %*% t(Tm) + tau2 * G %o% G)
}

# The search and the smoother in R. KalmanLike returns s2 and the concentrated 0.5 (log s2 +
# sum(log d) / nu); the log-likelihood that tvvaromp maximises is recovered from them.
r_baseline <- function(z, n, m) {
  grid <- if (m == 1L) 2^-(1:19) else 2^-(6:24)
  nu <- sum(!is.na(z))
  best <- -Inf
  tau2 <- grid[1L]
  for (t2 in grid) {
    kl <- stats::KalmanLike(z, trend_model(z, n, m, t2), nit = 0L)
    sumlog <- 2 * nu * kl$Lik - nu * log(kl$s2)
    loglik <- -0.5 * ((kl$s2 + 1.8378770663807635) * nu + sumlog)
    if (loglik > best) {
      best <- loglik
      tau2 <- t2
    }
  }
  list(tau2 = tau2, smooth = stats::KalmanSmooth(z, trend_model(z, n, m, tau2), nit = 0L))
}

# tvvaromp timed by this script in a child process with the given environment.
run_child <- function(env) {
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(normalizePath(self)), "--child", sizes), stdout = TRUE, env = env)
  read.table(text = out, col.names = c("n", "m", "time", "floor"))
}

rows <- list()
for (n in sizes) {
  y <- series(n)
  floor_n <- call_floor(y)
  for (m in 1:3) {
    fit <- tvv(y, m)
    z <- fit$zlog
    t_all <- timed(function() tvv(y, m))
    t_r <- timed(function() r_baseline(z, n, m))
    t_user <- timed(function() Quavlen::tv_variance(y, trend = m))
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, m = m, same_tau2 = r_baseline(z, n, m)$tau2 == fit$tau2, r_stats = t_r,
      call_floor = floor_n, tvvaromp = t_all, tv_variance = t_user)
  }
}
res <- do.call(rbind, rows)
res$over_floor <- res$tvvaromp / res$call_floor
res$stats_over <- res$r_stats / res$tvvaromp
res$stats_over_user <- res$r_stats / res$tv_variance

one <- tryCatch(run_child("OMP_NUM_THREADS=1"), error = function(e) NULL)
if (!is.null(one)) {
  res <- merge(res, data.frame(n = one$n, m = one$m, one_thread = one$time),
               by = c("n", "m"), sort = FALSE)
  res$all_over_one <- res$one_thread / res$tvvaromp
}
baseline_lib <- Sys.getenv("QUAVLEN_BASELINE_LIB")
if (nzchar(baseline_lib)) {
  base <- tryCatch(run_child(paste0("R_LIBS=", shQuote(baseline_lib))), error = function(e) NULL)
  if (!is.null(base)) {
    res <- merge(res, data.frame(n = base$n, m = base$m, baseline = base$time,
                                 baseline_floor = base$floor), by = c("n", "m"), sort = FALSE)
    res$baseline_over_floor <- res$baseline / res$baseline_floor
    res$stats_over_baseline <- res$r_stats / res$baseline
  }
}
cat("tvvaromp versus 19 x KalmanLike + KalmanSmooth and the .Fortran call floor (seconds, median;",
    "threads:", Sys.getenv("OMP_NUM_THREADS", "default"), ")\n")
print(res[order(res$n, res$m), ], digits = 3, row.names = FALSE)
