# Slowly changing variance. Consecutive pairs of values are reduced to the logarithms of their
# mean squares; a trend model of order 1, 2 or 3 with observation noise of variance pi^2 / 6 (the
# variance of the log of a unit exponential variable) is fitted to that log series, the system
# noise variance tau2 being chosen on a grid of 19 candidates by maximum likelihood (and on
# decade-shifted grids past a binding end of the built-in one); the smoothed trend plus Euler's
# constant is the log variance of each pair.

tv_variance <- function(y, trend = 1, grid = NULL, demean = FALSE, decades = 6,
                        zeros = c("missing", "floor")) {
  call <- match.call()
  series <- check_series(y, "y", allow_na = TRUE)
  yv <- series$values
  tb <- series$time_base
  n <- length(yv)
  if (n < 20L) {
    arg_error(sys.call(), "`y` is too short: tv_variance needs at least 20 values, so that the ",
              "initial window (the first length(y) %/% 20 pairs) is not empty (got ", n, ")")
  }
  m <- check_count(trend, "trend", lower = 1, upper = 3)
  grid <- check_grid(grid)
  demean <- check_flag(demean, "demean")
  decades <- check_count(decades, "decades", lower = 0, upper = 30)
  zeros <- check_choice(zeros, c("missing", "floor"), "zeros")
  window <- 2L * (n %/% 20L)
  missing <- is.na(yv)
  if (any(missing[seq_len(window)])) {
    arg_error(sys.call(), "`y` has a missing value at position ", which(missing)[1L],
              "; the first ", window,
              " values (length(y) %/% 20 pairs) set the initial state and must be present")
  }
  nh <- n %/% 2L
  check_memory(tvvar_storage(n, m, current_thread_limit()),
               paste0("`y` of ", n, " values with `trend` = ", m))
  prepared <- tv_variance_pairs(yv, missing, demean, zeros, call = sys.call())
  calls <- tv_variance_calls(prepared$yin, m, site = sys.call())
  builtin <- if (m == 1L) c(2^-19, 2^-1) else c(2^-24, 2^-6)
  searched <- tv_grid_search(calls$run, grid, builtin, decades)
  check_fit(searched$out$aic, searched$out$loglik, "system noise variance", "variance is")
  averaged <- tv_variance_average(calls$fit_at, searched, nh)
  structure(c(list(call = call, y = with_time_base(yv, tb), trend_order = m, grid = grid,
                   demean = demean, mean = prepared$x_mean, scale = prepared$scale,
                   zeros = zeros, npairs = nh),
              tv_variance_outputs(searched$out, averaged, prepared, missing, tb),
              list(tau2_candidates = tv_variance_candidates(averaged, prepared$scale),
                   search = searched$search, bound_reached = searched$bound,
                   search_flat = searched$flat, decades = decades, time_base = tb,
                   method = sprintf("tv_variance (trend order %d)", m))),
            class = "tv_variance")
}

# The series as the routine takes it: centred (demean) and divided by its root mean square, with
# a missing value, or the first value of a pair of zeros to be skipped, replaced by Inf (yin);
# the pairs' flags (pair_missing, zero, skip_zero), the mean removed and the scale. Refuses a
# series without a positive mean square (an error for `call`) and warns of a large mean, a
# constant series and mean squares that underflow.
tv_variance_pairs <- function(yv, missing, demean, zeros, call) {
  n <- length(yv)
  nh <- n %/% 2L
  x_mean <- if (demean) mean(yv, na.rm = TRUE) else 0
  # The routine's floor for pairs of zeros and its bounds on observations are absolute, so the
  # series is divided by its root mean square first: every result then scales with y (the log
  # series and its trend shift by 2 log(scale), which leaves its likelihood as it is).
  yc <- yv - x_mean
  scale <- rms_scale(yc[!missing])
  z <- yc / scale
  odd <- z[2L * seq_len(nh) - 1L]
  even <- z[2L * seq_len(nh)]
  ms <- (odd * odd + even * even) * 0.5
  if (!any(ms > 0, na.rm = TRUE)) {
    arg_error(call, "`y` has no pair of consecutive values with a positive mean square ",
              "(all are zero", if (demean) " after the mean is removed", "): tv_variance ",
              "estimates the variance from the logarithms of these mean squares")
  }
  if (!demean) tv_variance_mean_warnings(z, yv[!missing][1L], scale)
  pair_missing <- missing[2L * seq_len(nh) - 1L] | missing[2L * seq_len(nh)]
  # A pair whose mean square is 0 says nothing about the log variance (its log is -Inf, which
  # the routine floors). With zeros = "missing" the filter skips it like a missing pair; the
  # pairs of the initial window stay at the floor, since the window's mean sets the start.
  zero <- !pair_missing & ms == 0
  # Nonzero values lost either in the division by the scale or in the squares.
  nonzero <- yc != 0
  underflow <- zero & (nonzero[2L * seq_len(nh) - 1L] | nonzero[2L * seq_len(nh)])
  if (any(underflow)) {
    warning("`y` spans too many orders of magnitude: the mean squares of ", sum(underflow),
            " pair(s) of nonzero values underflow to zero against its largest values, and ",
            "those pairs are treated as pairs of zeros", call. = FALSE)
  }
  skip_zero <- zero & zeros == "missing" & seq_len(nh) > n %/% 20L
  # The filter skips an infinite log mean square as a missing observation, so a pair with a
  # missing value, or a zero pair to be skipped, is passed with an infinite value in it.
  yin <- z
  yin[missing] <- Inf
  yin[2L * which(skip_zero) - 1L] <- Inf
  list(yin = yin, x_mean = x_mean, scale = scale, pair_missing = pair_missing, zero = zero,
       skip_zero = skip_zero)
}

# Warnings about a series that is not centred (z scaled, `first` its first value in the units
# of y): a constant series, or a mean large against the standard deviation.
tv_variance_mean_warnings <- function(z, first, scale) {
  # On the scaled series, so that tiny or huge values neither underflow nor overflow.
  centre <- mean(z, na.rm = TRUE)
  spread <- stats::sd(z, na.rm = TRUE)
  if (diff(base::range(z, na.rm = TRUE)) == 0) {
    warning("`y` is constant (every value is ", format(first), "): there is ",
            "no variation to estimate; the model reads the squared value as a variance, ",
            "and the sd it reports is that value times exp(0.57721 / 2), an artefact",
            call. = FALSE)
  } else if (is.finite(centre) && is.finite(spread) && centre^2 > 0.1 * spread^2) {
    warning("the mean of `y` (", format(centre * scale, digits = 4), ") is large against ",
            "its standard deviation (", format(spread * scale, digits = 4), "): the model ",
            "assumes a series of mean zero, so the estimated variance includes the squared ",
            "mean; use demean = TRUE or a centred series (returns, differences)", call. = FALSE)
  }
}

# The library calls on the prepared series yin with trend order m: run(g), the routine with its
# built-in grid (g NULL) or the linear grid c(base, step), and fit_at(tau2), the fits at every
# candidate tau2 in one call that shares them among the threads, each the routine's fit for a
# grid of that candidate alone. A failed allocation is an error for `site`.
tv_variance_calls <- function(yin, m, site) {
  n <- length(yin)
  nh <- n %/% 2L
  what <- paste0("`y` of ", n, " values with `trend` = ", m)
  run <- function(g) {
    # nh, written by every call that runs, stays 0 when the routine could not obtain its
    # scratch memory (a stop raises R's interrupt in fortran_polled).
    out <- fortran_polled(C_tvvaromp, y = yin, n = n, m = m, tau0 = if (is.null(g)) 0 else g[1L],
                   igrid = if (is.null(g)) 0L else 1L,
                   dtau = if (is.null(g)) 0 else g[2L],
                   varest = double(nh), ystd = double(n), zlog = double(nh), nh = 0L,
                   bands = double(3 * nh), resid = double(nh), tau2 = NA_real_,
                   sigma2 = NA_real_, loglik = 0, aic = 0, NAOK = TRUE)
    if (out$nh == 0L && is.nan(out$aic)) memory_failure(what, call = site)
    out
  }
  fit_at <- function(tau2) {
    polled <- with_poll_hook(function() {
      .Call(C_quavlen_tvvar_fits, yin, as.integer(m), as.double(tau2))
    })
    if (polled$stopped) raise_interrupt()
    if (is.null(polled$value)) memory_failure(what, call = site)
    polled$value
  }
  list(run = run, fit_at = fit_at)
}

# The per-observation and per-pair results of the selected fit `out` in the units of y, with the
# averaged bands, as the elements of a tv_variance object from `variance` to `missing_pairs`
# and its estimates.
tv_variance_outputs <- function(out, averaged, prepared, missing, tb) {
  n <- length(missing)
  nh <- n %/% 2L
  scale <- prepared$scale
  skip_zero <- prepared$skip_zero
  shift <- 2 * log(scale)
  skipped <- prepared$pair_missing | skip_zero
  zlog <- out$zlog + shift
  zlog[skipped] <- NA_real_
  resid <- out$resid
  resid[skipped] <- NA_real_
  # The sd as scale times the root of the routine's variance, so that it neither underflows
  # nor overflows where the variance itself would.
  pair_variance <- out$varest * scale^2
  pair_sd <- sqrt(out$varest) * scale
  # Observation j belongs to pair (j + 1) %/% 2; the last value of an odd-length series belongs
  # to no pair and has no variance estimate. A skipped pair of zeros was passed with an
  # infinite value in it: its standardised values are 0.
  pair <- (seq_len(n) + 1L) %/% 2L
  pair[pair > nh] <- NA_integer_
  ystd <- out$ystd
  ystd[2L * which(skip_zero) - 1L] <- 0
  ystd[missing | is.na(pair)] <- NA_real_
  bands <- averaged$bands + shift
  dimnames(bands) <- list(NULL, c("lower", "trend", "upper"))
  pairs <- function(v) block_time_base(v, tb, 2L)
  list(variance = with_time_base(pair_variance[pair], tb),
       sd = with_time_base(pair_sd[pair], tb),
       pair_variance = pairs(pair_variance), pair_sd = pairs(pair_sd),
       standardized = with_time_base(ystd, tb), log_ms = pairs(zlog),
       bands = pairs(bands), log_ms_residuals = pairs(resid),
       zero_pairs = sum(prepared$zero), zero_pairs_floored = sum(prepared$zero & !skip_zero),
       missing_pairs = sum(prepared$pair_missing),
       tau2 = out$tau2, sigma2 = out$sigma2, loglik = out$loglik, aic = out$aic)
}

# The candidates of the averaged band, their last trend in the units of y.
tv_variance_candidates <- function(averaged, scale) {
  candidates <- averaged$candidates
  candidates$trend_last <- candidates$trend_last + 2 * log(scale)
  candidates
}

# The smoothed trend of the log mean squares with the uncertainty of tau2 carried in: the fits at
# every candidate of the grids searched (the routine called with that tau2 alone, sigma2
# concentrated out), weighted by their likelihood times the candidate's share of the axis of
# sqrt(tau2), so that the result integrates over the profile likelihood of tau2 with a flat
# prior on the system noise's sd. (A flat prior on log tau2 puts most of the weight where the
# likelihood levels off towards tau2 = 0, whose bands are narrowest: in simulations of the
# model at n = 500 its 95 per cent band covered 89 per cent; with the flat prior on the sd the
# coverage is within a point or two of nominal; native/bench/tvvar_band_coverage.R.) The band
# stays centred on the trend of the selected tau2 (from which the variance, sd and standardised
# series are made); its half-width is the root mean square distance from it of the mixture of
# the candidates' normal laws of the trend. Returns the band (nh x 3, the routine's scale) and a
# data frame of the candidates: tau2, loglik, weight, sigma2 and the trend and se of the last
# pair, from which predict forms the mixture ahead. `fit_at(tau2)` returns the fits at the
# candidates tau2 as list(loglik, sigma2, aic, trend, upper), one value or column (the routine's
# middle and upper band) per candidate.
tv_variance_average <- function(fit_at, searched, nh) {
  search <- searched$search
  tau2 <- sort(unique(unlist(lapply(seq_len(nrow(search)), function(i) {
    if (search$grid[i] == "built-in") {
      2^seq(log2(search$lowest[i]), log2(search$highest[i]), length.out = 19L)
    } else {
      seq(search$lowest[i], search$highest[i], length.out = 19L)
    }
  }))))
  fits <- fit_at(tau2)
  ok <- is.finite(fits$loglik) & fits$loglik > failed_loglik & is.finite(fits$aic) &
    fits$aic < -failed_loglik
  if (!any(ok)) {
    return(list(bands = matrix(searched$out$bands, nrow = nh, ncol = 3L),
                candidates = data.frame(tau2 = searched$out$tau2, loglik = searched$out$loglik,
                                        weight = 1, sigma2 = searched$out$sigma2,
                                        trend_last = searched$out$bands[2L * nh],
                                        se_last = searched$out$bands[3L * nh] -
                                          searched$out$bands[2L * nh])))
  }
  used <- which(ok)
  tau2 <- tau2[ok]
  loglik <- fits$loglik[ok]
  axis <- sqrt(tau2)
  width <- if (length(axis) > 1L) {
    edges <- c(axis[1L], (axis[-1L] + axis[-length(axis)]) / 2, axis[length(axis)])
    diff(edges)
  } else 1
  if (!any(width > 0)) width[] <- 1
  weight <- exp(loglik - max(loglik)) * width
  weight <- weight / sum(weight)
  centre <- searched$out$bands[nh + seq_len(nh)]
  # sqrt(as.numeric((se^2 + (trend - centre)^2) %*% weight)) over the used columns, with the
  # sums of R's matrix product, formed without the matrices of the terms.
  spread <- sqrt(.Call(C_quavlen_tvvar_mixture, fits$trend, fits$upper, used, centre, weight))
  trend_last <- fits$trend[nh, used]
  list(bands = cbind(centre - spread, centre, centre + spread),
       candidates = data.frame(tau2 = tau2, loglik = loglik, weight = weight,
                               sigma2 = fits$sigma2[ok],
                               trend_last = trend_last,
                               se_last = fits$upper[nh, used] - trend_last))
}

# The standard deviation of each pair from a value on the log mean-square scale.
tv_variance_sd <- function(log_ms) exp((log_ms + 0.57721) / 2)

print.tv_variance <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Time-varying variance, trend order %d, %d values in %d pairs\n", x$trend_order,
              length(x$y), x$npairs))
  cat(tv_estimates_line(tv_estimates(x), digits), "\n")
  print_notes(tv_variance_notes(x, digits))
  invisible(x)
}

# The remarks of print and summary: centring, the pairs that the filter skipped or floored, the
# search beyond the grid.
tv_variance_notes <- function(x, digits = max(3L, getOption("digits") - 3L)) {
  zero <- x$zero_pairs
  floored <- x$zero_pairs_floored
  nmiss <- x$missing_pairs
  c(if (x$demean) sprintf("Mean %s removed before fitting", format(x$mean, digits = digits)),
    if (nmiss > 0L) sprintf("%d pair(s) with a missing value skipped", nmiss),
    if (zero > floored) sprintf("%d pair(s) of zeros skipped as missing", zero - floored),
    if (floored > 0L) sprintf(paste("%d pair(s) of zeros set to half the smallest positive mean",
                                    "square%s"), floored,
                              if (identical(x$zeros, "floor")) " (zeros = \"floor\")" else
                                " (in the initial window, which sets the starting state)"),
    tv_search_note(x$search, x$bound_reached, x$decades, x$search_flat))
}

summary.tv_variance <- function(object, digits = NULL, ...) {
  check_no_dots(...)
  structure(list(call = object$call, trend_order = object$trend_order, grid = object$grid,
                 nobs = length(object$y), npairs = object$npairs,
                 missing = sum(is.na(object$y)), nobs_lik = nobs.tv_variance(object),
                 estimates = tv_estimates(object),
                 sd = summary(as.numeric(object$pair_sd)),
                 standardized = summary(as.numeric(object$standardized)),
                 search = object$search, notes = tv_variance_notes(object),
                 digits = check_digits(digits)),
            class = "summary.tv_variance")
}

print.summary.tv_variance <- function(x, digits = NULL, ...) {
  digits <- summary_digits(x, digits)
  print_call(x$call)
  cat(sprintf("\nTime-varying variance, trend order %d\n", x$trend_order))
  cat(sprintf("%d values in %d pairs%s, %d pairs in the likelihood\n", x$nobs, x$npairs,
              if (x$missing) sprintf(", %d missing", x$missing) else "", x$nobs_lik))
  print_tv_search(x, "System noise variance grid:", "powers of two", digits)
  cat("\nEstimated standard deviation of the pairs:\n")
  print(x$sd, digits = digits)
  cat("\nStandardized series:\n")
  print(x$standardized, digits = digits)
  invisible(x)
}

# The series, its standard deviation with the one-sd band of the smoothed trend, and the
# standardised series. Graphics arguments in `...` reach all three panels (a list gives one value
# per panel); a single `main` titles the first panel.
plot.tv_variance <- function(x, main = NULL, col = "steelblue", ...) {
  dots <- list(...)
  tb <- result_time_base(x)
  calendar <- use_calendar_axis(tb, dots)
  if (calendar) dots$xaxt <- "n"
  old <- graphics::par(mfrow = c(3L, 1L), mar = c(3.2, 4.2, 2.2, 1), mgp = c(2.2, 0.7, 0))
  on.exit(graphics::par(old))
  ty <- numeric_time(tb, seq_along(x$y))
  step <- time_step(ty)
  tp <- ty[2L * seq_len(x$npairs) - 1L] + step / 2
  xlim <- base::range(ty)
  yv <- as.numeric(x$y)
  args <- panel_args(dots, 1L, list(type = "l", col = "grey25", xlab = "", ylab = "y",
                                    xlim = xlim, las = 1))
  args$main <- panel_title(main, 1L, 3L, "Series")
  do.call(graphics::plot, c(list(ty, yv), args))
  if (calendar) calendar_axis(tb)

  band <- tv_variance_sd(unclass(x$bands))
  sdv <- as.numeric(x$pair_sd)
  args <- panel_args(dots, 2L, list(xlab = "", ylab = "sd", xlim = xlim, las = 1,
                                    ylim = base::range(band, sdv, finite = TRUE)))
  args$main <- panel_title(main, 2L, 3L, "Estimated standard deviation with its band")
  line_args <- args[intersect(names(args), c("lty", "lwd"))]
  args$type <- "n"
  args[c("lty", "lwd")] <- NULL
  do.call(graphics::plot, c(list(tp, sdv), args))
  ok <- is.finite(band[, 1L]) & is.finite(band[, 3L])
  graphics::polygon(c(tp[ok], rev(tp[ok])), c(band[ok, 1L], rev(band[ok, 3L])),
                    col = grDevices::adjustcolor(col, alpha.f = 0.25), border = NA)
  do.call(graphics::lines, c(list(tp, sdv, col = col),
                             utils::modifyList(list(lwd = 2), line_args)))
  if (calendar) calendar_axis(tb)

  ys <- as.numeric(x$standardized)
  args <- panel_args(dots, 3L, list(type = "l", col = "grey25", xlab = "Time",
                                    ylab = "standardized", xlim = xlim, las = 1))
  args$main <- panel_title(main, 3L, 3L, "Standardized series")
  do.call(graphics::plot, c(list(ty, ys), args))
  if (calendar) calendar_axis(tb)
  graphics::abline(h = c(-2, 2), col = "firebrick", lty = 2)
  invisible(x)
}

# df = trend order + 2 matches the routine's AIC, -2 loglik + 2 (trend order + 2).
logLik.tv_variance <- function(object, ...) {
  check_no_dots(...)
  structure(object$loglik, df = object$trend_order + 2L,
            nobs = nobs.tv_variance(object), class = "logLik")
}

# The pairs whose log mean square entered the likelihood.
nobs.tv_variance <- function(object, ...) {
  check_no_dots(...)
  sum(!is.na(object$log_ms))
}

coef.tv_variance <- function(object, ...) {
  check_no_dots(...)
  c(tau2 = object$tau2)
}

# Per observation: the estimated sd or variance (the pair's value for both of its values); per
# pair: the smoothed trend of the log mean squares.
fitted.tv_variance <- function(object, type = c("sd", "variance", "log_ms"), ...) {
  check_no_dots(...)
  type <- check_choice(type, c("sd", "variance", "log_ms"), "type")
  switch(type, sd = object$sd, variance = object$variance, log_ms = object$bands[, "trend"])
}

# Per observation: the standardised series; per pair: the log mean squares minus their trend.
residuals.tv_variance <- function(object, type = c("standardized", "log_ms"), ...) {
  check_no_dots(...)
  type <- check_choice(type, c("standardized", "log_ms"), "type")
  if (type == "standardized") object$standardized else object$log_ms_residuals
}

# The variance of the observations n + 1, ..., n + n.ahead. The trend of the log mean squares is
# carried forward from the last pair at its smoothed level (its slope is not extrapolated); its
# standard error grows from the last pair's band by the variance that the trend model's noise
# accumulates, tau2 times the sum of the squared weights with which the noise of the steps
# ahead reaches the level (1 for a random walk; 1, 2, 3, ... for trend order 2; 1, 3, 6, ... for
# order 3), scaled by sigma2 as the bands are.
#
# As in every model, pred is the mean of y and lower/upper its intervals at `level` per cent:
# y = mean + sd * e with e standard normal and log sd^2 normal around the forecast log variance
# with that standard error, so y has a scale mixture of normals as its distribution, wider in
# the tails than the normal law of the forecast sd, and se = sqrt(E[sd^2]). The variance and sd
# forecasts are `variance` and `sd`, the standard error of the log variance `log_var_se`, and
# the one-se band of the sd `sd_lower`/`sd_upper`.
predict.tv_variance <- function(object, n.ahead = 1, level = c(80, 95), h = NULL, ...) {
  check_no_dots(...)
  h <- forecast_steps(n.ahead, h)
  level <- check_level(level)
  # Beyond these the ends of the interval of y are not resolved in double precision.
  if (any(level < 1e-6 | level > 100 - 1e-10)) {
    arg_error(sys.call(), "`level` must be from 1e-6 to 100 - 1e-10 per cent (1e-8 to ",
              "1 - 1e-12 as fractions), where the interval's ends can be resolved in double ",
              "precision (got ", paste(format(level, digits = 17), collapse = ", "), ")")
  }
  n <- length(object$y)
  nh <- object$npairs
  # Observation n + j lies in pair ceiling((n + j) / 2), that many pairs after the last one.
  steps <- (n + seq_len(h) + 1L) %/% 2L - nh
  cand <- object$tau2_candidates
  m <- object$trend_order
  weights <- choose(seq_len(max(steps)) + m - 2, m - 1)
  accumulated <- cumsum(weights^2)[steps]
  # Per candidate tau2 (columns): the log variance ahead and its se; then their mixture.
  log_var <- cand$trend_last + 0.57721
  se_each <- sqrt(outer(accumulated, cand$sigma2 * cand$tau2) +
                    rep(cand$se_last^2, each = h))
  se_each <- matrix(se_each, nrow = h)
  w <- cand$weight
  # Centred on the selected tau2's trend, as the band is.
  centre <- unname(unclass(object$bands)[nh, "trend"]) + 0.57721
  se <- sqrt(as.numeric((se_each^2 + rep((log_var - centre)^2, each = h)) %*% w))
  tb <- result_time_base(object)
  variance <- rep(exp(centre), h)
  mu <- object$mean
  half <- t(vapply(seq_len(h), function(j) {
    vapply(level / 100, function(l) {
      mixture_half_width(log_var, se_each[j, ], l, weights = w)
    }, numeric(1))
  }, numeric(length(level))))
  half <- matrix(half, nrow = h)
  # E[sd^2] of the mixture of log-normal variances.
  mean_var <- as.numeric(exp(se_each^2 / 2) %*% (w * exp(log_var)))
  p <- normal_prediction(object, rep(mu, h), sqrt(mean_var), level)
  lower <- mu - half
  upper <- mu + half
  colnames(lower) <- colnames(upper) <- level_labels(level)
  p$lower <- future_time_base(lower, tb)
  p$upper <- future_time_base(upper, tb)
  p$variance <- future_time_base(variance, tb)
  p$sd <- future_time_base(sqrt(variance), tb)
  p$log_var_se <- future_time_base(se, tb)
  p$sd_lower <- future_time_base(tv_variance_sd(centre - 0.57721 - se), tb)
  p$sd_upper <- future_time_base(tv_variance_sd(centre - 0.57721 + se), tb)
  p
}

# The half-width q of the central interval of probability `level` for y = sd * e, e standard
# normal, log sd^2 normal with mean `log_var` and standard deviation `se` (or a mixture of such
# laws with `weights`, vectors of one entry per component): the root of
# E[2 pnorm(q / sd) - 1] = level, the expectation by Gauss-Hermite quadrature over log sd^2.
mixture_half_width <- function(log_var, se, level, weights = 1, nodes = gauss_hermite(40L)) {
  z <- stats::qnorm((1 + level) / 2)
  weights <- rep_len(weights, length(log_var))
  se[!is.finite(se) | se < 0] <- 0
  sds <- exp((rep(log_var, each = length(nodes$x)) +
                sqrt(2) * rep(se, each = length(nodes$x)) * nodes$x) / 2)
  w <- rep(weights, each = length(nodes$x)) * nodes$w / sqrt(pi)
  coverage <- function(lq) sum(w * (2 * stats::pnorm(exp(lq) / sds) - 1)) - level
  # The interval lies between the normal ones at the narrowest and the widest node.
  lo <- log(z * min(sds))
  hi <- log(z * max(sds))
  if (coverage(lo) >= 0) return(exp(lo))
  if (!(hi > lo)) return(exp(hi))
  exp(stats::uniroot(coverage, c(lo, hi), tol = 1e-10)$root)
}

# Nodes and weights of the Gauss-Hermite rule of `k` points (weight exp(-x^2)), from the
# eigenvalues of the Jacobi matrix (Golub and Welsch).
gauss_hermite <- function(k) {
  off <- sqrt(seq_len(k - 1L) / 2)
  jacobi <- matrix(0, k, k)
  jacobi[cbind(seq_len(k - 1L), seq_len(k - 1L) + 1L)] <- off
  jacobi[cbind(seq_len(k - 1L) + 1L, seq_len(k - 1L))] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  list(x = e$values, w = sqrt(pi) * e$vectors[1L, ]^2)
}

# One row per observation: its time and value, its pair, and the pair's estimates (the odd last
# value of a series belongs to no pair and has NA there).
as.data.frame.tv_variance <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_no_dots(...)
  n <- length(x$y)
  pair <- (seq_len(n) + 1L) %/% 2L
  pair[pair > x$npairs] <- NA_integer_
  row.names <- check_row_names(row.names, n)
  per_pair <- function(v) as.numeric(unclass(v))[pair]
  bands <- unclass(x$bands)
  data.frame(time = time_of(result_time_base(x), seq_len(n)), y = as.numeric(x$y),
             pair = pair, variance = per_pair(x$pair_variance), sd = per_pair(x$pair_sd),
             standardized = as.numeric(x$standardized), log_ms = per_pair(x$log_ms),
             trend = bands[pair, "trend"], lower = bands[pair, "lower"],
             upper = bands[pair, "upper"], residual = per_pair(x$log_ms_residuals),
             row.names = row.names)
}

# broom-style summaries (registered for generics::tidy and generics::glance when the generics
# package is installed): the estimated sd of every pair with its band, and the fit in one row.
tidy.tv_variance <- function(x, ...) {
  check_no_dots(...)
  first <- 2L * seq_len(x$npairs) - 1L
  band <- tv_variance_sd(unclass(x$bands))
  data.frame(time = time_of(result_time_base(x), first), pair = seq_len(x$npairs),
             variance = as.numeric(x$pair_variance), estimate = as.numeric(x$pair_sd),
             conf.low = band[, "lower"], conf.high = band[, "upper"])
}

glance.tv_variance <- function(x, ...) {
  check_no_dots(...)
  data.frame(trend = x$trend_order, npairs = x$npairs, tau2 = x$tau2, sigma2 = x$sigma2,
             logLik = x$loglik, AIC = x$aic, BIC = stats::BIC(x), nobs = stats::nobs(x),
             bound_reached = x$bound_reached, zero_pairs = x$zero_pairs)
}
