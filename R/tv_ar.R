# Time-varying autoregressive model: the AR coefficients are constant within blocks of `span`
# observations and follow a trend model of order 1 or 2 from block to block. The system-noise
# variance ratio tau2 is chosen on a grid by maximum likelihood; the smoothed coefficients of
# every block are reported with all their PARCOR coefficients limited to +-0.95.

tv_ar <- function(y, order = 2, trend = 1, span = NULL, grid = NULL, marks = NULL) {
  call <- match.call()
  series <- check_series(y, "y", na_reason = paste(
    "tv_ar uses every value as a lagged regressor of the values after it, which it cannot do",
    "for a missing value"))
  yv <- series$values
  n <- length(yv)
  k <- check_count(order, "order", lower = 0)
  m <- check_count(trend, "trend", lower = 1, upper = 2)
  span <- if (is.null(span)) as.integer(max(1L, min(20L, n %/% 10L))) else
    check_count(span, "span", lower = 1)
  nb <- n %/% span
  first_block <- k %/% span + 1
  if (nb < first_block) {
    arg_error(sys.call(), "`y` is too short: tv_ar needs at least one block of `span` = ", span,
              " observations after the first `order` = ", k, " observations, that is ",
              "length(y) >= ", first_block * span, " (got ", n, ")")
  }
  if (nb * span <= k * m) {
    arg_error(sys.call(), "`y` is too short: the likelihood uses only observations after the ",
              "first order * trend = ", k * m, " values, and the ", nb,
              " whole block(s) of `span` = ", span, " end at ", nb * span)
  }
  dim_state <- k * m
  check_cells((4 * dim_state + 3) * dim_state * nb + 8 * dim_state,
              "order, trend and the number of blocks")
  check_result_size(k * nb, "the coefficient array (order * number of blocks)")
  grid <- check_grid(grid)
  mark_blocks <- tv_ar_marks(marks, span, nb)

  out <- .Fortran("tvaromp", y = yv, n = n, k = k, m = m, nspan = span,
                  igrid = if (is.null(grid)) 0L else 1L,
                  nmark = length(mark_blocks),
                  mark = if (length(mark_blocks)) mark_blocks * span else 0L,
                  tau0 = if (is.null(grid)) 0 else grid[1L],
                  dtau = if (is.null(grid)) 0 else grid[2L],
                  tau2 = NA_real_, sigma2 = 0, loglik = 0, aic = 0,
                  arcoef = double(max(1, k * nb)), parcor = double(max(1, k * nb)),
                  NAOK = TRUE, PACKAGE = "Quavlen")
  check_fit(out$aic, out$loglik, "variance ratio", "coefficients are")

  block_ts <- function(v) {
    mat <- t(matrix(v[seq_len(k * nb)], nrow = k, ncol = nb))
    colnames(mat) <- if (k > 0L) paste0("lag", seq_len(k)) else character(0)
    block_time_base(mat, series$tsp, span)
  }
  structure(list(call = call, y = with_time_base(yv, series$tsp), order = k, trend = m,
                 span = span, nblocks = nb, marks = if (is.null(marks)) integer(0) else
                   sort(unique(as.integer(marks))),
                 grid = grid, tau2 = out$tau2, sigma2 = out$sigma2, loglik = out$loglik,
                 aic = out$aic, arcoef = block_ts(out$arcoef), parcor = block_ts(out$parcor)),
            class = "tv_ar")
}

# Marked observations: the block that contains each one starts from a diffuse state. The
# routine marks block position %/% span, so block b is passed as position b * span.
tv_ar_marks <- function(marks, span, nb, call = sys.call(-1)) {
  if (is.null(marks) || length(marks) == 0L) return(integer(0))
  last <- nb * span
  if (!is.numeric(marks) || anyNA(marks) || any(marks != round(marks)) || any(marks < 1) ||
      any(marks > last)) {
    arg_error(call, "`marks` must be observation indices from 1 to ", last,
              " (the observations that form whole blocks of `span` = ", span, ")",
              shown_value(marks))
  }
  sort(unique(as.integer((marks - 1) %/% span + 1)))
}

# Per-block values on a time base of their own: block b starts at the time of observation
# (b - 1) * span + 1, so the frequency is that of the series divided by span.
block_time_base <- function(x, tsp_y, span) {
  start <- if (is.null(tsp_y)) 1 else tsp_y[1L]
  frequency <- if (is.null(tsp_y)) 1 else tsp_y[3L]
  stats::ts(x, start = start, frequency = frequency / span)
}

# Log10 power spectrum of every block's AR model, sigma2 / |1 - sum_l a_l exp(-2 pi i l f)|^2,
# at `nf` frequencies from 0 to 0.5 (cycles per observation): a blocks x nf matrix.
tv_ar_log_spectrum <- function(fit, nf = 201L) {
  freq <- seq(0, 0.5, length.out = nf)
  a <- unclass(fit$arcoef)
  dim(a) <- c(fit$nblocks, fit$order)
  logspec <- matrix(log10(fit$sigma2), nrow = fit$nblocks, ncol = nf)
  if (fit$order > 0L) {
    lags <- seq_len(fit$order)
    re <- 1 - a %*% cos(2 * pi * outer(lags, freq))
    im <- a %*% sin(2 * pi * outer(lags, freq))
    logspec <- logspec - log10(re^2 + im^2)
  }
  list(frequency = freq, log_spectrum = logspec)
}

print.tv_ar <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Time-varying AR(%d) model, trend order %d, %d blocks of %d observations\n",
              x$order, x$trend, x$nblocks, x$span))
  print(c(tau2 = x$tau2, sigma2 = x$sigma2, loglik = x$loglik, AIC = x$aic), digits = digits)
  invisible(x)
}

summary.tv_ar <- function(object, ...) {
  coef_range <- function(v) {
    v <- unclass(v)
    if (!ncol(v)) return(NULL)
    rbind(min = apply(v, 2L, min), mean = colMeans(v), max = apply(v, 2L, max))
  }
  structure(list(call = object$call, order = object$order, trend = object$trend,
                 span = object$span, nblocks = object$nblocks, nobs = length(object$y),
                 marks = object$marks, grid = object$grid,
                 estimates = c(tau2 = object$tau2, sigma2 = object$sigma2,
                               loglik = object$loglik, AIC = object$aic),
                 arcoef = coef_range(object$arcoef), parcor = coef_range(object$parcor)),
            class = "summary.tv_ar")
}

print.summary.tv_ar <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nTime-varying AR(%d) model, trend order %d\n", x$order, x$trend))
  cat(sprintf("%d observations in %d blocks of %d%s\n", x$nobs, x$nblocks, x$span,
              if (x$nobs > x$nblocks * x$span)
                sprintf(" (the last %d observations are not used)", x$nobs - x$nblocks * x$span)
              else ""))
  if (length(x$marks)) cat("Diffuse restarts at observations", x$marks, "\n")
  cat("Variance ratio grid:", if (is.null(x$grid)) "powers of ten" else
    sprintf("%s + (-8:10) * %s", format(x$grid[1L]), format(x$grid[2L])), "\n\n")
  print(x$estimates, digits = digits)
  if (!is.null(x$arcoef)) {
    cat("\nAR coefficients over the blocks:\n")
    print(x$arcoef, digits = digits)
    cat("\nPARCOR coefficients over the blocks:\n")
    print(x$parcor, digits = digits)
  }
  invisible(x)
}

# The time-varying log spectrum as an image over blocks and frequency, and the PARCOR paths.
plot.tv_ar <- function(x, which = c("both", "spectrum", "parcor"), nf = 201L, col = NULL,
                       main = NULL, ...) {
  which <- check_choice(which, c("both", "spectrum", "parcor"), "which")
  if (which == "both") {
    old <- graphics::par(mfrow = c(2L, 1L), mar = c(4, 4, 2.5, 1))
    on.exit(graphics::par(old))
  }
  tb <- as.numeric(stats::time(x$arcoef))
  step <- 1 / stats::frequency(x$y)
  centre <- tb + (x$span - 1) * step / 2
  xlim <- c(tb[1L], tb[length(tb)] + x$span * step) - step / 2
  if (which %in% c("spectrum", "both")) {
    s <- tv_ar_log_spectrum(x, nf)
    pal <- if (is.null(col)) grDevices::hcl.colors(64L, "YlOrRd", rev = TRUE) else col
    graphics::image(centre, s$frequency, s$log_spectrum, col = pal, xlim = xlim, xlab = "Time",
                    ylab = "Frequency (cycles per observation)",
                    main = if (is.null(main)) "Time-varying log10 power spectrum" else main, ...)
    if (x$nblocks > 1L) {
      graphics::contour(centre, s$frequency, s$log_spectrum, add = TRUE, nlevels = 8,
                        col = "grey20", lwd = 0.6, labcex = 0.6)
    }
  }
  if (which %in% c("parcor", "both")) {
    if (x$order == 0L) {
      graphics::plot.new()
      graphics::title(main = "No PARCOR coefficients (order 0)")
    } else {
      pc <- unclass(x$parcor)
      cols <- grDevices::hcl.colors(max(2L, x$order), "Dark 3")[seq_len(x$order)]
      graphics::matplot(centre, pc, type = "l", lty = 1, lwd = 2, col = cols, xlim = xlim,
                        xaxs = "i", ylim = c(-1, 1), xlab = "Time", ylab = "PARCOR",
                        main = "PARCOR coefficients by block")
      graphics::abline(h = 0, col = "grey60", lty = 3)
      graphics::legend("bottomright", bty = "n", cex = 0.8, horiz = TRUE, lty = 1, lwd = 2,
                       col = cols, legend = paste("lag", seq_len(x$order)))
    }
  }
  invisible(x)
}

# df = order + 2 matches the routine's AIC, -2 loglik + 2 (order + 2).
logLik.tv_ar <- function(object, ...) {
  structure(object$loglik, df = object$order + 2L, nobs = object$nblocks * object$span,
            class = "logLik")
}

coef.tv_ar <- function(object, ...) object$arcoef

# One-step predictions with each block's coefficients, for the observations that have `order`
# predecessors and lie in a whole block; NA elsewhere.
fitted.tv_ar <- function(object, ...) {
  yv <- as.numeric(object$y)
  n <- length(yv)
  k <- object$order
  used <- seq_len(object$nblocks * object$span)
  used <- used[used > k]
  pred <- rep(NA_real_, n)
  if (length(used)) {
    a <- unclass(object$arcoef)
    dim(a) <- c(object$nblocks, k)
    block <- (used - 1L) %/% object$span + 1L
    pred[used] <- 0
    for (l in seq_len(k)) pred[used] <- pred[used] + a[block, l] * yv[used - l]
  }
  if (stats::is.ts(object$y)) stats::ts(pred, start = stats::start(object$y),
                                        frequency = stats::frequency(object$y)) else pred
}

residuals.tv_ar <- function(object, ...) object$y - fitted(object)
