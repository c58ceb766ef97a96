# Slowly changing variance. Consecutive pairs of values are reduced to the logarithms of their
# mean squares; a trend model of order 1, 2 or 3 with observation noise of variance pi^2 / 6 (the
# variance of the log of a unit exponential variable) is fitted to that log series, the system
# noise variance tau2 being chosen on a grid of 19 candidates by maximum likelihood; the smoothed
# trend plus Euler's constant is the log variance of each pair.

tv_variance <- function(y, trend = 1, grid = NULL) {
  call <- match.call()
  series <- check_series(y, "y", allow_na = TRUE)
  yv <- series$values
  n <- length(yv)
  if (n < 20L) {
    arg_error(sys.call(), "`y` is too short: tv_variance needs at least 20 values, so that the ",
              "initial window (the first length(y) %/% 20 pairs) is not empty (got ", n, ")")
  }
  m <- check_count(trend, "trend", lower = 1, upper = 3)
  grid <- check_grid(grid)
  window <- 2L * (n %/% 20L)
  missing <- is.na(yv)
  if (any(missing[seq_len(window)])) {
    arg_error(sys.call(), "`y` has a missing value at position ", which(missing)[1L],
              "; the first ", window,
              " values (length(y) %/% 20 pairs) set the initial state and must be present")
  }
  nh <- n %/% 2L
  check_cells((4 * m * m + 4 * m) * nh + 4 * n, "the series")
  # The filter skips an infinite log mean square as a missing observation, so a pair with a
  # missing value is passed with an infinite value in it.
  yin <- yv
  yin[missing] <- Inf

  out <- .Fortran("tvvaromp", y = yin, n = n, m = m, tau0 = if (is.null(grid)) 0 else grid[1L],
                  igrid = if (is.null(grid)) 0L else 1L,
                  dtau = if (is.null(grid)) 0 else grid[2L],
                  varest = double(nh), ystd = double(n), zlog = double(nh), nh = 0L,
                  bands = double(3 * nh), resid = double(nh), tau2 = NA_real_, sigma2 = NA_real_,
                  loglik = 0, aic = 0, NAOK = TRUE, PACKAGE = "Quavlen")
  check_fit(out$aic, out$loglik, "system noise variance", "variance is")

  pair_missing <- missing[2L * seq_len(nh) - 1L] | missing[2L * seq_len(nh)]
  zlog <- out$zlog
  zlog[pair_missing] <- NA_real_
  resid <- out$resid
  resid[pair_missing] <- NA_real_
  ystd <- out$ystd
  ystd[missing] <- NA_real_
  # The last value of an odd-length series belongs to no pair and has no variance estimate.
  if (n %% 2L == 1L) ystd[n] <- NA_real_
  bands <- matrix(out$bands, nrow = nh, ncol = 3L,
                  dimnames = list(NULL, c("lower", "trend", "upper")))

  pairs <- function(v) block_time_base(v, series$tsp, 2L)
  structure(list(call = call, y = with_time_base(yv, series$tsp), trend_order = m, grid = grid,
                 npairs = nh, variance = pairs(out$varest), sd = pairs(sqrt(out$varest)),
                 standardized = with_time_base(ystd, series$tsp), log_ms = pairs(zlog),
                 bands = pairs(bands), residuals = pairs(resid), tau2 = out$tau2,
                 sigma2 = out$sigma2, loglik = out$loglik, aic = out$aic),
            class = "tv_variance")
}

# The standard deviation of each pair from a value on the log mean-square scale.
tv_variance_sd <- function(log_ms) exp((log_ms + 0.57721) / 2)

print.tv_variance <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Time-varying variance, trend order %d, %d values in %d pairs\n", x$trend_order,
              length(x$y), x$npairs))
  print(c(tau2 = x$tau2, sigma2 = x$sigma2, loglik = x$loglik, AIC = x$aic), digits = digits)
  invisible(x)
}

summary.tv_variance <- function(object, ...) {
  structure(list(call = object$call, trend_order = object$trend_order, grid = object$grid,
                 nobs = length(object$y), npairs = object$npairs,
                 missing = sum(is.na(object$y)),
                 estimates = c(tau2 = object$tau2, sigma2 = object$sigma2,
                               loglik = object$loglik, AIC = object$aic),
                 sd = summary(as.numeric(object$sd)),
                 standardized = summary(as.numeric(object$standardized))),
            class = "summary.tv_variance")
}

print.summary.tv_variance <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nTime-varying variance, trend order %d\n", x$trend_order))
  cat(sprintf("%d values in %d pairs%s\n", x$nobs, x$npairs,
              if (x$missing) sprintf(", %d missing", x$missing) else ""))
  cat("System noise variance grid:", if (is.null(x$grid)) "powers of two" else
    sprintf("%s + (-8:10) * %s", format(x$grid[1L]), format(x$grid[2L])), "\n\n")
  print(x$estimates, digits = digits)
  cat("\nEstimated standard deviation:\n")
  print(x$sd, digits = digits)
  cat("\nStandardized series:\n")
  print(x$standardized, digits = digits)
  invisible(x)
}

# The series, its standard deviation with the one-sd band of the smoothed trend, and the
# standardised series.
plot.tv_variance <- function(x, main = NULL, col = "steelblue", ...) {
  old <- graphics::par(mfrow = c(3L, 1L), mar = c(3.2, 4.2, 2.2, 1), mgp = c(2.2, 0.7, 0))
  on.exit(graphics::par(old))
  ty <- if (stats::is.ts(x$y)) as.numeric(stats::time(x$y)) else seq_along(x$y)
  tp <- as.numeric(stats::time(x$sd))
  tp <- tp + (if (stats::is.ts(x$y)) 0.5 / stats::frequency(x$y) else 0.5)
  graphics::plot(ty, as.numeric(x$y), type = "l", col = "grey25", xlab = "", ylab = "y",
                 main = if (is.null(main)) "Series" else main, ...)
  band <- tv_variance_sd(unclass(x$bands))
  graphics::plot(tp, as.numeric(x$sd), type = "n", ylim = base::range(band, finite = TRUE),
                 xlab = "", ylab = "sd", main = "Estimated standard deviation with its band", ...)
  ok <- is.finite(band[, 1L]) & is.finite(band[, 3L])
  graphics::polygon(c(tp[ok], rev(tp[ok])), c(band[ok, 1L], rev(band[ok, 3L])),
                    col = grDevices::adjustcolor(col, alpha.f = 0.25), border = NA)
  graphics::lines(tp, as.numeric(x$sd), col = col, lwd = 2)
  graphics::plot(ty, as.numeric(x$standardized), type = "l", col = "grey25", xlab = "Time",
                 ylab = "standardized", main = "Standardized series", ...)
  graphics::abline(h = c(-2, 2), col = "firebrick", lty = 2)
  invisible(x)
}

# df = trend order + 2 matches the routine's AIC, -2 loglik + 2 (trend order + 2).
logLik.tv_variance <- function(object, ...) {
  structure(object$loglik, df = object$trend_order + 2L,
            nobs = sum(!is.na(object$log_ms)), class = "logLik")
}

coef.tv_variance <- function(object, ...) c(tau2 = object$tau2)

# The smoothed trend of the log mean squares, and the log mean squares minus it.
fitted.tv_variance <- function(object, ...) object$bands[, "trend"]

residuals.tv_variance <- function(object, ...) object$residuals
