# Pieces shared by the two particle filters: the quantile summary that both return, and its
# printing and plotting. Each model's own file holds its constructor and methods.

# The seven probabilities of the quantile summary: about the normal distribution function at
# -3, -2, ..., 3, so the quantiles stand for the median and the +-1, +-2, +-3 sd bands.
pf_probabilities <- c(0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987)
pf_quantile_names <- c("q0.13", "q2.27", "q15.87", "median", "q84.13", "q97.73", "q99.87")

# The number of particles and the lag (default min(20, nobs)), with the storage they imply: two
# histories of npart x (lag + 1) values and three particle arrays, and the nobs x 8 result.
check_pf_sizes <- function(npart, lag, nobs, call = sys.call(-1)) {
  npart <- check_count(npart, "npart", lower = 1, call = call)
  lag <- if (is.null(lag)) min(20L, nobs) else
    check_count(lag, "lag", lower = 0, upper = nobs, call = call)
  check_cells(2 * npart * (lag + 1) + 3 * npart, "npart * (lag + 1) particle histories",
              call = call)
  check_result_size(8 * nobs, "the quantile array (8 * length(y))", call = call)
  list(npart = npart, lag = lag)
}

# Puts values back on the time base of the input series (tsp NULL: a plain vector or matrix).
with_time_base <- function(x, tsp_y) {
  if (is.null(tsp_y)) return(x)
  stats::ts(x, start = tsp_y[1L], frequency = tsp_y[3L])
}

# The nobs x 7 quantile matrix from the routine's nobs x 8 result (column 8 is bookkeeping).
pf_quantiles <- function(quant, nobs, tsp_y) {
  q <- matrix(quant, nrow = nobs, ncol = 8L)[, 1:7, drop = FALSE]
  colnames(q) <- pf_quantile_names
  with_time_base(q, tsp_y)
}

# The time of each row of the summary: the series' own times for a ts, else 1..nobs.
pf_time <- function(x) {
  if (stats::is.ts(x$quantiles)) as.numeric(stats::time(x$quantiles)) else seq_len(x$nobs)
}

pf_print_header <- function(x, title) {
  cat(title, "\n", sep = "")
  cat(sprintf("  %d observations, %d particles, fixed lag %d%s\n", x$nobs, x$npart, x$lag,
              if (x$lag == 0L) " (filter)" else ""))
}

# The +-3, +-2, +-1 sd bands as shaded areas with the median on top.
pf_draw_bands <- function(tt, q, col = "steelblue") {
  shades <- grDevices::adjustcolor(col, alpha.f = 0.18)
  for (k in 1:3) {
    graphics::polygon(c(tt, rev(tt)), c(q[, k], rev(q[, 8L - k])), col = shades, border = NA)
  }
  graphics::lines(tt, q[, 4L], col = col, lwd = 2)
}

pf_band_legend <- function(where, data_label, col = "steelblue") {
  graphics::legend(where, bty = "n", cex = 0.85,
                   legend = c(data_label, "smoothed median", "+-1, 2, 3 sd bands"),
                   col = c("grey25", col, grDevices::adjustcolor(col, alpha.f = 0.4)),
                   lty = c(NA, 1, NA), lwd = c(NA, 2, NA), pch = c(20, NA, 15),
                   pt.cex = c(0.6, 1, 2))
}

# The smoothed state at up to seven evenly spaced times, first and last included.
pf_summary_table <- function(x) {
  q <- unclass(x$quantiles)
  rows <- unique(round(seq(1, x$nobs, length.out = min(7L, x$nobs))))
  data.frame(time = pf_time(x)[rows], lower3 = q[rows, 1L], lower1 = q[rows, 3L],
             median = q[rows, 4L], upper1 = q[rows, 5L], upper3 = q[rows, 7L])
}

# The summary of either filter: its settings, parameters, fit and a table of smoothed states.
pf_summary <- function(object, parameters, class, ...) {
  structure(list(call = object$call, nobs = object$nobs, npart = object$npart, lag = object$lag,
                 parameters = parameters, loglik = object$loglik, aic = stats::AIC(object),
                 range = object$range, seed = object$seed, states = pf_summary_table(object),
                 ...),
            class = class)
}

pf_print_summary_body <- function(x, digits) {
  cat(sprintf("%d observations, %d particles, fixed lag %d, seed %d\n", x$nobs, x$npart, x$lag,
              x$seed))
  cat("\nParameters:\n")
  print(x$parameters, digits = digits)
  cat(sprintf("\nlog-likelihood %s, AIC %s\n", format(x$loglik, digits = digits),
              format(x$aic, digits = digits)))
  cat(sprintf("Quantile histogram range [%s, %s]\n", format(x$range[1L], digits = digits),
              format(x$range[2L], digits = digits)))
  cat("\nSmoothed state at selected times (median, +-1 and +-3 sd bands):\n")
  print(x$states, digits = digits, row.names = FALSE)
  invisible(x)
}
