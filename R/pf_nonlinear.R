# Particle filter and fixed-lag smoother for the nonlinear benchmark model
#   x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),  v(t) ~ N(0, sysvar),
#   y(t) = x(t)^2 / 20 + e(t),  e(t) ~ N(0, obsvar),  x(0) ~ N(0, 5).

pf_nonlinear <- function(y, obsvar = 1, sysvar = 10, npart = 10000, lag = NULL, range = NULL,
                         seed = NULL) {
  call <- match.call()
  series <- check_series(y, "y")
  yv <- series$values
  nobs <- length(yv)
  if (nobs < 1L) arg_error(sys.call(), "`y` must have at least one observation")
  obsvar <- check_real(obsvar, "obsvar", lower = 0, open_lower = TRUE)
  sysvar <- check_real(sysvar, "sysvar", lower = 0)
  sizes <- check_pf_sizes(npart, lag, nobs)
  npart <- sizes$npart
  lag <- sizes$lag
  range <- if (is.null(range)) pf_nonlinear_range(yv, obsvar) else check_range(range)
  seed <- check_seed(seed)

  clear_normal_cache()
  out <- .Fortran("pftnlomp", y = yv, nobs = nobs, npart = npart, lag = lag, obsvar = obsvar,
                  sysvar = sysvar, lower = range[1L], upper = range[2L], seed = seed,
                  quant = double(8 * nobs), loglik = 0, PACKAGE = "Quavlen")
  # npart normal draws for the start and npart per step.
  note_normal_draws(odd_product(npart, nobs + 1))

  structure(list(call = call, y = with_time_base(yv, series$tsp),
                 quantiles = pf_quantiles(out$quant, nobs, series$tsp),
                 probabilities = pf_probabilities,
                 loglik = out$loglik, nobs = nobs, npart = npart, lag = lag,
                 obsvar = obsvar, sysvar = sysvar, range = range, seed = seed),
            class = "pf_nonlinear")
}

# Default histogram range, symmetric about 0: since y = x^2 / 20 + e, a state of magnitude |x|
# needs an observation near x^2 / 20, so |x| <= sqrt(20 (max y + 4 sd(e))) covers the states
# that the data support; a tenth more leaves room for the tails.
pf_nonlinear_range <- function(yv, obsvar) {
  bound <- 1.1 * sqrt(20 * (max(yv, 0) + 4 * sqrt(obsvar)))
  c(-bound, bound)
}

print.pf_nonlinear <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  pf_print_header(x, "Particle filter, nonlinear benchmark model")
  cat("  log-likelihood:", format(x$loglik, digits = digits), "\n")
  cat("  parameters:\n")
  print(coef(x), digits = digits)
  invisible(x)
}

summary.pf_nonlinear <- function(object, ...) {
  pf_summary(object, coef(object), "summary.pf_nonlinear")
}

print.summary.pf_nonlinear <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\nParticle filter, nonlinear benchmark model\n")
  cat("  x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t)\n")
  cat("  y(t) = x(t)^2 / 20 + e(t)\n")
  pf_print_summary_body(x, digits)
}

# Two panels: the observations, and the smoothed state with its bands (the state is on another
# scale than the data). `true_state`, when known (a simulation), is drawn over the bands.
plot.pf_nonlinear <- function(x, true_state = NULL, main = NULL, xlab = "Time",
                              col = "steelblue", ...) {
  tt <- pf_time(x)
  q <- unclass(x$quantiles)
  if (!is.null(true_state) && length(true_state) != x$nobs) {
    stop("`true_state` must have one value per observation (", x$nobs, ")", call. = FALSE)
  }
  old <- graphics::par(mfrow = c(2L, 1L), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  graphics::plot(tt, as.numeric(x$y), type = "l", col = "grey25",
                 main = if (is.null(main)) "Nonlinear benchmark model: observations" else main,
                 xlab = xlab, ylab = "y", ...)
  graphics::plot(tt, q[, 4L], type = "n", ylim = base::range(q, true_state, finite = TRUE),
                 main = "Smoothed state: median and +-1, 2, 3 sd bands", xlab = xlab,
                 ylab = "x", ...)
  pf_draw_bands(tt, q, col = col)
  if (!is.null(true_state)) {
    graphics::points(tt, as.numeric(true_state), pch = 20, cex = 0.6, col = "firebrick")
    graphics::legend("topright", bty = "n", cex = 0.85, horiz = TRUE,
                     legend = c("true state", "smoothed median"), col = c("firebrick", col),
                     pch = c(20, NA), lty = c(NA, 1), lwd = c(NA, 2))
  }
  invisible(x)
}

# df counts the two noise variances, the parameters tuned by maximising this log-likelihood.
logLik.pf_nonlinear <- function(object, ...) {
  structure(object$loglik, df = 2L, nobs = object$nobs, class = "logLik")
}

coef.pf_nonlinear <- function(object, ...) c(obsvar = object$obsvar, sysvar = object$sysvar)
