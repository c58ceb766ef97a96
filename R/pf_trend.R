# Particle filter and fixed-lag smoother for the first-order trend model
#   x(t) = x(t-1) + v(t),  y(t) = x(t) + e(t),  e(t) ~ N(0, obsvar),
# with normal, Cauchy or two-component normal-mixture system noise v(t).

pf_trend <- function(y, obsvar, sysvar, noise = c("normal", "cauchy", "mixture"),
                     mixprob = NULL, mixvar = NULL,
                     init = c("uniform", "normal", "cauchy", "zero"), initvar = NULL,
                     npart = 10000, lag = NULL, range = NULL, seed = NULL) {
  call <- match.call()
  series <- check_series(y, "y")
  yv <- series$values
  nobs <- length(yv)
  if (nobs < 1L) arg_error(sys.call(), "`y` must have at least one observation")
  noise <- check_choice(noise, c("normal", "cauchy", "mixture"), "noise")
  init <- check_choice(init, c("uniform", "normal", "cauchy", "zero"), "init")
  if (missing(obsvar)) {
    arg_error(sys.call(), "`obsvar` (the observation noise variance) must be given")
  }
  if (missing(sysvar)) {
    arg_error(sys.call(), "`sysvar` (the system noise variance) must be given")
  }
  obsvar <- check_real(obsvar, "obsvar", lower = 0, open_lower = TRUE)
  sysvar <- check_real(sysvar, "sysvar", lower = 0)
  if (noise == "mixture") {
    if (is.null(mixprob) || is.null(mixvar)) {
      arg_error(sys.call(), "`mixprob` and `mixvar` must be given when noise = \"mixture\"")
    }
    mixprob <- check_real(mixprob, "mixprob", lower = 0, upper = 1)
    mixvar <- check_real(mixvar, "mixvar", lower = 0)
  } else {
    mixprob <- NULL
    mixvar <- NULL
  }
  if (init %in% c("normal", "cauchy")) {
    if (is.null(initvar)) {
      arg_error(sys.call(), "`initvar` must be given when init = \"", init, "\"")
    }
    initvar <- check_real(initvar, "initvar", lower = 0)
  } else {
    initvar <- NULL
  }
  sizes <- check_pf_sizes(npart, lag, nobs)
  npart <- sizes$npart
  lag <- sizes$lag
  range <- if (is.null(range)) pf_trend_range(yv, obsvar) else check_range(range)
  seed <- check_seed(seed)

  noisetype <- match(noise, c("normal", "cauchy", "mixture")) - 1L
  inittype <- match(init, c("normal", "uniform", "cauchy", "zero")) - 1L
  clear_normal_cache()
  out <- .Fortran("pfiltomp", y = yv, nobs = nobs, npart = npart, noisetype = noisetype,
                  lag = lag, inittype = inittype, obsvar = obsvar, sysvar = sysvar,
                  mixprob = if (is.null(mixprob)) 0 else mixprob,
                  mixvar = if (is.null(mixvar)) 0 else mixvar,
                  initvar = if (is.null(initvar)) 0 else initvar,
                  lower = range[1L], upper = range[2L], seed = seed,
                  quant = double(8 * nobs), loglik = 0, PACKAGE = "Quavlen")
  # npart normal draws for a normal start, npart per step for normal or mixture noise.
  note_normal_draws(xor(inittype == 0L && odd_product(npart),
                        noisetype != 1L && odd_product(npart, nobs)))

  structure(list(call = call, y = with_time_base(yv, series$tsp),
                 quantiles = pf_quantiles(out$quant, nobs, series$tsp),
                 probabilities = pf_probabilities,
                 loglik = out$loglik, nobs = nobs, npart = npart, lag = lag,
                 noise = noise, init = init, obsvar = obsvar, sysvar = sysvar,
                 mixprob = mixprob, mixvar = mixvar, initvar = initvar,
                 range = range, seed = seed),
            class = "pf_trend")
}

# Default histogram range: the data range widened by a quarter of its width on each side, and by
# at least three observation-noise standard deviations, so the smoothed level rarely leaves it.
pf_trend_range <- function(yv, obsvar) {
  r <- base::range(yv)
  pad <- max(0.25 * diff(r), 3 * sqrt(obsvar))
  c(r[1L] - pad, r[2L] + pad)
}

pf_noise_label <- function(noise) {
  c(normal = "normal", cauchy = "Cauchy", mixture = "normal-mixture")[[noise]]
}

pf_trend_parameters <- function(object) {
  c(obsvar = object$obsvar, sysvar = object$sysvar,
    if (object$noise == "mixture") c(mixprob = object$mixprob, mixvar = object$mixvar))
}

print.pf_trend <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  pf_print_header(x, sprintf("Particle filter, trend model with %s system noise",
                             pf_noise_label(x$noise)))
  cat("  log-likelihood:", format(x$loglik, digits = digits), "\n")
  cat("  parameters:\n")
  print(pf_trend_parameters(x), digits = digits)
  invisible(x)
}

summary.pf_trend <- function(object, ...) {
  pf_summary(object, pf_trend_parameters(object), "summary.pf_trend",
             noise = object$noise, init = object$init)
}

print.summary.pf_trend <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nParticle filter, trend model with %s system noise, %s initial distribution\n",
              pf_noise_label(x$noise), x$init))
  pf_print_summary_body(x, digits)
}

plot.pf_trend <- function(x, main = NULL, xlab = "Time", ylab = "", col = "steelblue", ...) {
  tt <- pf_time(x)
  q <- unclass(x$quantiles)
  if (is.null(main)) {
    main <- sprintf("Trend model, %s system noise: smoothed level", pf_noise_label(x$noise))
  }
  yv <- as.numeric(x$y)
  graphics::plot(tt, yv, type = "n", ylim = base::range(q, yv, finite = TRUE),
                 main = main, xlab = xlab, ylab = ylab, ...)
  pf_draw_bands(tt, q, col = col)
  graphics::points(tt, yv, pch = 20, cex = 0.6, col = "grey25")
  pf_band_legend("topright", "data", col = col)
  invisible(x)
}

# df counts the parameters that a user tunes by maximising this log-likelihood: the two
# variances, and the mixture probability and variance for mixture noise.
logLik.pf_trend <- function(object, ...) {
  structure(object$loglik, df = length(pf_trend_parameters(object)), nobs = object$nobs,
            class = "logLik")
}

coef.pf_trend <- function(object, ...) pf_trend_parameters(object)

fitted.pf_trend <- function(object, ...) object$quantiles[, "median"]

residuals.pf_trend <- function(object, ...) object$y - fitted(object)
