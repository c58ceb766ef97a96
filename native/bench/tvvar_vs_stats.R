# tvvaromp through .Fortran against the same work done by R: 19 stats::KalmanLike likelihood
# evaluations (one per candidate) plus one stats::KalmanSmooth of the same trend model on the
# same log series, timed side by side in one run. tvvaromp runs with the OpenMP default (all
# threads) in this process, and once more with one thread in a child process.
# Run standalone with R_LIBS pointing at the installed package:
#   R_LIBS=... Rscript native/bench/tvvar_vs_stats.R [sizes]   (default 1e3,1e5,1e6)

args <- commandArgs(trailingOnly = TRUE)
one_thread_child <- length(args) >= 1L && args[1L] == "--one-thread"
sizes <- if (one_thread_child) as.numeric(args[-1L]) else if (length(args)) as.numeric(strsplit(args[1L], ",")[[1L]]) else c(1e3, 1e5, 1e6)
sizes <- as.integer(sizes)
invisible(loadNamespace("Quavlen"))

obs_var <- 1.6449340630890041

series <- function(n) {
  set.seed(n)
  rnorm(n, sd = exp(sin(2 * pi * seq_len(n) / n)))
}

tvv <- function(y, m) {
  n <- length(y)
  nh <- n %/% 2L
  .Fortran("tvvaromp", y = as.double(y), n = as.integer(n), m = as.integer(m), tau0 = 0,
           igrid = 0L, dtau = 0, varest = double(nh), ystd = double(n), zlog = double(nh),
           nh = integer(1), bands = double(3L * nh), resid = double(nh), tau2 = double(1),
           sigma2 = double(1), loglik = double(1), aic = double(1), NAOK = TRUE,
           PACKAGE = "Quavlen")
}

# Median elapsed seconds of `reps` evaluations of expr (a function of no arguments).
timed <- function(f, reps) {
  median(vapply(seq_len(reps), function(i) system.time(f(), gcFirst = FALSE)[["elapsed"]], 0))
}
reps_for <- function(n) if (n >= 1e6) 3L else if (n >= 1e5) 5L else 50L

if (one_thread_child) {
  for (n in sizes) for (m in 1:3) {
    y <- series(n)
    cat(n, m, timed(function() tvv(y, m), reps_for(n)), "\n")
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

r_baseline <- function(z, n, m) {
  grid <- if (m == 1L) 2^-(1:19) else 2^-(6:24)
  best <- -Inf
  tau2 <- grid[1L]
  for (t2 in grid) {
    kl <- stats::KalmanLike(z, trend_model(z, n, m, t2), nit = 0L)
    if (-kl$Lik > best) {
      best <- -kl$Lik
      tau2 <- t2
    }
  }
  stats::KalmanSmooth(z, trend_model(z, n, m, tau2), nit = 0L)
}

threads_child <- function() {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))),
                   "--one-thread", sizes),
                 stdout = TRUE, env = c("OMP_NUM_THREADS=1"))
  tab <- read.table(text = out, col.names = c("n", "m", "one_thread"))
  tab
}

rows <- list()
for (n in sizes) for (m in 1:3) {
  y <- series(n)
  fit <- tvv(y, m)
  z <- fit$zlog
  t_all <- timed(function() tvv(y, m), reps_for(n))
  t_r <- timed(function() r_baseline(z, n, m), max(1L, reps_for(n) %/% 3L))
  rows[[length(rows) + 1L]] <- data.frame(n = n, m = m, r_stats = t_r, tvvaromp_all = t_all)
}
res <- do.call(rbind, rows)
one <- tryCatch(threads_child(), error = function(e) NULL)
if (!is.null(one)) res <- merge(res, one, by = c("n", "m"), sort = FALSE)
res$speedup_all_vs_r <- res$r_stats / res$tvvaromp_all
if (!is.null(one)) {
  res$speedup_one_vs_r <- res$r_stats / res$one_thread
  res$all_over_one <- res$one_thread / res$tvvaromp_all
}
cat("tvvaromp versus 19 x KalmanLike + KalmanSmooth (seconds, median; threads:",
    Sys.getenv("OMP_NUM_THREADS", "default"), ")\n")
print(res, digits = 4, row.names = FALSE)
