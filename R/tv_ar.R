# Time-varying autoregressive model: the AR coefficients are constant within blocks of `span`
# observations and follow a trend model of order 1 or 2 from block to block. The system-noise
# variance ratio tau2 is chosen on a grid by maximum likelihood; the smoothed coefficients of
# every block are reported with all their PARCOR coefficients limited to +-0.95.
#
# The routine's prior (coefficient variance 100 relative to the noise variance) and its grid are
# relative to the series' scale, so the series is centred (demean = TRUE) and divided by its
# root mean square before the call: coefficients, PARCORs and tau2 then do not depend on the
# units of y. sigma2, the log-likelihood (with the Jacobian -N log(scale) of the scaling) and
# the AIC are reported in the units of y.

tv_ar <- function(y, order = 2, trend = 1, span = NULL, grid = NULL, marks = NULL,
                  demean = TRUE, decades = 6, order.max = NULL, ncond = NULL,
                  variance = c("constant", "tv")) {
  call <- match.call()
  variance <- check_choice(variance, c("constant", "tv"), "variance")
  series <- check_series(y, "y", na_reason = paste(
    "tv_ar uses every value as a lagged regressor of the values after it, which it cannot do",
    "for a missing value"))
  yv <- series$values
  tb <- series$time_base
  n <- length(yv)
  select <- is.null(order)
  if (!select) {
    k <- check_count(order, "order", lower = 0)
    if (k == 0L) {
      arg_error(sys.call(), "`order` = 0 has no coefficients to vary: the model is white noise ",
                "with a constant variance; give an order from 1, or order = NULL to select ",
                "one by AIC (whose table shows the criterion of order 0)")
    }
  }
  m <- check_count(trend, "trend", lower = 1, upper = 2)
  span <- if (is.null(span)) as.integer(max(1L, min(20L, n %/% 10L))) else
    check_count(span, "span", lower = 1)
  demean <- check_flag(demean, "demean")
  decades <- check_count(decades, "decades", lower = 0, upper = 30)
  nb <- n %/% span
  used <- nb * span
  # Parameters besides the coefficients, which are integrated out: tau2, sigma2, the mean.
  extra_df <- 2L + as.integer(demean)
  if (!is.null(order.max)) order.max <- check_count(order.max, "order.max", lower = 1)
  if (!select && !is.null(order.max) && k > order.max) {
    arg_error(sys.call(), "`order` = ", k, " is above `order.max` = ", order.max, ": with a ",
              "given order, order.max only sets the observations the likelihood conditions on ",
              "(as for the orders up to it); give order <= order.max, or order = NULL to ",
              "select the order up to order.max")
  }
  if (select) {
    if (is.null(order.max)) {
      # As ar() has it, lowered to the largest order whose fit keeps more observations in the
      # likelihood than parameters when every order conditions on the first order.max * trend.
      order.max <- as.integer(min(n - 1L, floor(10 * log10(n))))
      while (order.max > 1L && used - order.max * m <= order.max + extra_df) {
        order.max <- order.max - 1L
      }
    }
    k <- order.max
  }
  sizes <- tv_ar_sizes(n, k, m, span, select, order.max, ncond, marks, extra_df,
                       call = sys.call())
  ncond <- sizes$ncond
  nobs <- sizes$nobs
  grid <- check_grid(grid)
  mark_blocks <- tv_ar_marks(marks, span, nb)

  x_mean <- if (demean) mean(yv) else 0
  scale <- rms_scale(yv - x_mean)
  z <- (yv - x_mean) / scale

  chosen <- if (select) {
    tv_ar_select(z, order.max, m, span, mark_blocks, grid, decades, ncond, scale, nobs, used,
                 demean, extra_df)
  } else {
    list(fit = tv_ar_estimate(z, k, m, span, mark_blocks, grid, decades, ncond, scale), k = k,
         orders = NULL)
  }
  fit <- chosen$fit
  k <- chosen$k
  first_block <- k %/% span + 1
  check_fit(fit$out$aic, fit$out$loglik, "variance ratio", "coefficients are")
  fit <- tv_ar_result(fit, call, yv, tb, k, m, span, nb, first_block, marks, grid, demean,
                      x_mean, scale, extra_df, nobs, ncond, order.max, chosen$orders, decades,
                      variance)
  if (variance == "tv") fit <- tv_ar_variance(fit)
  if (tv_ar_mostly_clipped(fit)) {
    warning(sprintf("PARCOR coefficients at the +-0.95 limit in %d of %d blocks: %s",
                    tv_ar_clip_count(fit), fit$nblocks - (fit$first_block - 1L),
                    tv_ar_difference_hint(fit)), call. = FALSE)
  }
  fit
}

# The sizes of a fit of order k (order.max when the order is selected) that tv_ar refuses,
# each as an error for `call`: a series too short for the first block or for the conditioning
# values, a storage or result beyond the limits, too few observations for the parameters.
# Returns list(ncond, nobs): the values the likelihood conditions on (checked when given) and
# the observations in it.
tv_ar_sizes <- function(n, k, m, span, select, order.max, ncond, marks, extra_df, call) {
  nb <- n %/% span
  used <- nb * span
  first_block <- k %/% span + 1
  if (nb < first_block) {
    # The first block fitted is the whole block that holds observation k + 1.
    arg_error(call, "`y` is too short: tv_ar fits whole blocks of `span` = ", span,
              " observations and needs the one that holds observation `",
              if (select) "order.max" else "order", "` + 1 = ", k + 1, " (observations ",
              (first_block - 1) * span + 1, " to ", first_block * span, "), that is length(y) >= ",
              first_block * span, " (got ", n, ")")
  }
  if (used <= k * m) {
    arg_error(call, "`y` is too short: the likelihood uses only observations after the ",
              "first order * trend = ", k * m, " values, and the ", nb,
              " whole block(s) of `span` = ", span, " end at ", used)
  }
  ncond <- if (is.null(ncond)) {
    max(k, if (is.null(order.max)) 0L else order.max) * m
  } else {
    check_count(ncond, "ncond", lower = k * m, upper = used - 1L, call = call)
  }
  check_memory(tvar_storage(n, k, m, span, length(marks), current_thread_limit()),
               paste0("`order` = ", k, " with `trend` = ", m, " over ", nb, " blocks of `span` = ",
                      span), call = call)
  check_result_size(k * nb, "the coefficient array (order * number of blocks)", call = call)
  nobs <- used - ncond
  if (nobs <= k + extra_df) {
    arg_error(call, "too few observations for the fit: ", nobs, " in the likelihood ",
              "(the ", used, " in whole blocks after the first ", ncond, ") for ",
              k + extra_df, " parameters; give a longer series or a lower ",
              if (select) "`order.max`" else "`order`")
  }
  list(ncond = ncond, nobs = nobs)
}

# The fits of orders 1 ... order.max on the scaled series z and the table of the orders with
# their AIC (order 0, white noise, included); the order of least AIC is chosen (the first of
# ties, order 1 when none is finite), with a warning when white noise beats every order.
# Returns list(fit, k, orders).
tv_ar_select <- function(z, order.max, m, span, mark_blocks, grid, decades, ncond, scale, nobs,
                         used, demean, extra_df) {
  fits <- lapply(seq_len(order.max), function(j) {
    tv_ar_estimate(z, j, m, span, mark_blocks, grid, decades, ncond, scale)
  })
  # Order 0, white noise: the mean square of the observations in the likelihood.
  white <- z[(ncond + 1L):used]
  s0 <- mean(white^2)
  loglik0 <- -0.5 * nobs * (log(truncated_two_pi * s0) + 1) - nobs * log(scale)
  orders <- data.frame(
    order = 0:order.max,
    tau2 = c(NA_real_, vapply(fits, function(f) f$out$tau2, numeric(1))),
    loglik = c(loglik0, vapply(fits, function(f) f$loglik, numeric(1))),
    df = c(1L + as.integer(demean), seq_len(order.max) + extra_df))
  orders$AIC <- 2 * orders$df - 2 * orders$loglik
  aic <- orders$AIC[-1L]
  k <- which.min(replace(aic, !is.finite(aic), Inf))
  if (!length(k)) k <- 1L
  orders$selected <- orders$order == k
  if (is.finite(orders$AIC[1L]) && orders$AIC[1L] < orders$AIC[k + 1L]) {
    warning("white noise (order 0) has a smaller AIC than every order from 1 to ", order.max,
            ": the series shows no autoregression whose change could be followed; the fit of",
            " order ", k, " is returned", call. = FALSE)
  }
  list(fit = fits[[k]], k = k, orders = orders)
}

# The tv_ar object of the estimate `fit` (from tv_ar_estimate) of order k, with the arguments
# and derived sizes of the call.
tv_ar_result <- function(fit, call, yv, tb, k, m, span, nb, first_block, marks, grid, demean,
                         x_mean, scale, extra_df, nobs, ncond, order.max, orders, decades,
                         variance) {
  out <- fit$out
  searched <- fit$searched
  loglik <- fit$loglik
  df <- k + extra_df
  # Blocks before the first one with an observation that has `order` predecessors hold no
  # usable observation: their coefficients are not estimates.
  unusable <- seq_len(nb) < first_block
  block_matrix <- function(v) {
    mat <- t(matrix(v[seq_len(k * nb)], nrow = k, ncol = nb))
    mat[unusable, ] <- NA_real_
    colnames(mat) <- paste0("lag", seq_len(k))
    mat
  }
  parcor <- block_matrix(out$parcor)
  clipped <- abs(parcor) == 0.95
  structure(list(call = call, y = with_time_base(yv, tb), order = k, trend = m,
                 span = span, nblocks = nb, first_block = as.integer(first_block),
                 marks = if (is.null(marks)) integer(0) else sort(unique(as.integer(marks))),
                 grid = grid, demean = demean, x.mean = x_mean, scale = scale,
                 tau2 = out$tau2, sigma2 = fit$sigma2 * scale^2, loglik = loglik,
                 aic = 2 * df - 2 * loglik, df = df, nobs = nobs, ncond = ncond,
                 order.max = order.max, orders = orders,
                 arcoef = block_time_base(block_matrix(out$arcoef), tb, span),
                 parcor = block_time_base(parcor, tb, span), clipped = clipped,
                 search = searched$search, bound_reached = searched$bound,
                 search_flat = searched$flat, decades = decades,
                 time_base = tb, variance = variance,
                 method = sprintf("tv_ar (order %d)", k)),
            class = "tv_ar")
}

# The time-varying innovation variance: the package's own tv_variance model fitted to the
# one-step prediction errors of the coefficient model. Its variance of each prediction error
# is sigma2(t); the times before the first error and after the last take the nearest value, and
# each block's spectrum gets the mean of sigma2(t) over its observations, so that the spectrum
# is in power units of y at every block and the forecasts' se follows the variance at the end.
# The coefficients, sigma2 and the log-likelihood stay those of the fit with a constant
# variance (the routine's model).
tv_ar_variance <- function(fit) {
  e <- as.numeric(fit$y) - as.numeric(fitted.tv_ar(fit))
  inside <- which(!is.na(e))
  if (length(inside) < 20L) {
    arg_error(sys.call(-1), "variance = \"tv\" needs at least 20 one-step prediction errors ",
              "to estimate the variance from (got ", length(inside), ")")
  }
  vfit <- tv_variance(e[inside])
  v <- as.numeric(vfit$variance)
  v[is.na(v)] <- v[!is.na(v)][sum(!is.na(v))]   # an odd last value: the last pair's
  path <- rep(NA_real_, length(e))
  path[inside] <- v
  n <- length(e)
  path[seq_len(n) < min(inside)] <- v[1L]
  path[seq_len(n) > max(inside)] <- v[length(v)]
  block <- (seq_len(fit$nblocks * fit$span) - 1L) %/% fit$span + 1L
  fit$variance_fit <- vfit
  fit$sigma2_t <- with_time_base(path, result_time_base(fit))
  fit$block_sigma2 <- as.numeric(tapply(path[seq_along(block)], block, mean))
  fit
}

# One fit of order k to the scaled series z: the search for tau2 on the routine's likelihood
# (which counts the observations after the first k * m), then the likelihood of the observations
# after the first `ncond` at the tau2 found, in the units of y (with the Jacobian
# -N log(scale) of the scaling).
#
# The routine returns sigma2 = S / N and loglik = -(N (log(2 pi sigma2) + 1) + L) / 2 for the
# sums S of e^2 / d and L of log d over its N terms. A second call over the first whole blocks
# that cover observations 1 ... ncond, with the later ones of them missing, gives the same sums
# for the terms up to ncond (the filter is causal, and a missing observation is skipped, so the
# values after ncond are never read); their difference is the prediction error decomposition of
# the observations after ncond given those before, with sigma2 concentrated out over them.
tv_ar_estimate <- function(z, k, m, span, mark_blocks, grid, decades, ncond, scale) {
  n <- length(z)
  nb <- n %/% span
  run_on <- function(series, g, blocks) {
    # In the domain that tv_ar checks, an aic that is not a number means the routine could not
    # obtain its scratch memory (a stop raises R's interrupt in fortran_polled).
    out <- fortran_polled(C_tvaromp, y = series, n = length(series), k = k, m = m, nspan = span,
                   igrid = if (is.null(g)) 0L else 1L,
                   nmark = length(blocks), mark = if (length(blocks)) blocks * span else 0L,
                   tau0 = if (is.null(g)) 0 else g[1L],
                   dtau = if (is.null(g)) 0 else g[2L],
                   tau2 = NA_real_, sigma2 = 0, loglik = 0, aic = 0,
                   arcoef = double(max(1, k * (length(series) %/% span))),
                   parcor = double(max(1, k * (length(series) %/% span))),
                   NAOK = TRUE)
    if (is.nan(out$aic)) {
      memory_failure(paste0("`order` = ", k, " with `trend` = ", m, " over ",
                            length(series) %/% span, " blocks of `span` = ", span),
                     call = exported_call())
    }
    out
  }
  full_terms <- nb * span - k * m
  builtin <- if (m == 1L) c(1e-9, 1e-1) else c(1e-10, 1e-2)
  searched <- tv_grid_search(function(g) run_on(z, g, mark_blocks), grid, builtin, decades,
                             shift = -full_terms * log(scale))
  out <- searched$out
  sigma2 <- out$sigma2
  loglik <- out$loglik
  if (ncond > k * m && is.finite(loglik) && loglik > failed_loglik) {
    cover <- ((ncond - 1L) %/% span + 1L) * span
    head <- z[seq_len(cover)]
    head[seq_len(cover) > ncond] <- NaN
    pre <- run_on(head, c(out$tau2, 0), mark_blocks[mark_blocks <= cover %/% span])
    sums <- function(s2, ll, terms) c(S = s2 * terms,
                                      L = -2 * ll - terms * (log(truncated_two_pi * s2) + 1))
    rest <- sums(sigma2, loglik, full_terms) - sums(pre$sigma2, pre$loglik, ncond - k * m)
    terms <- nb * span - ncond
    sigma2 <- rest[["S"]] / terms
    loglik <- -0.5 * (terms * (log(truncated_two_pi * sigma2) + 1) + rest[["L"]])
  }
  list(out = out, searched = searched, sigma2 = sigma2,
       loglik = loglik - (nb * span - ncond) * log(scale))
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

# Log10 power spectrum of every block's AR model, sigma2 / |1 - sum_l a_l exp(-2 pi i l f)|^2,
# at `nf` frequencies from 0 to 0.5 (cycles per observation): a blocks x nf matrix (NA rows for
# the blocks without a usable observation).
tv_ar_log_spectrum <- function(fit, nf = 201L) {
  freq <- seq(0, 0.5, length.out = nf)
  a <- unclass(fit$arcoef)
  dim(a) <- c(fit$nblocks, fit$order)
  level <- if (tv_ar_relative(fit)) rep(fit$sigma2, fit$nblocks) else fit$block_sigma2
  logspec <- matrix(log10(level), nrow = fit$nblocks, ncol = nf)
  if (fit$order > 0L) {
    lags <- seq_len(fit$order)
    re <- 1 - a %*% cos(2 * pi * outer(lags, freq))
    im <- a %*% sin(2 * pi * outer(lags, freq))
    logspec <- logspec - log10(re^2 + im^2)
  }
  logspec[seq_len(fit$nblocks) < tv_ar_first_block(fit), ] <- NA_real_
  list(frequency = freq, log_spectrum = logspec)
}

tv_ar_first_block <- function(fit) fit$first_block

tv_ar_spectrum_title <- function(fit) {
  if (tv_ar_relative(fit)) {
    "Time-varying log10 spectrum, relative (constant innovation variance)"
  } else {
    "Time-varying log10 power spectrum"
  }
}

tv_ar_clip_count <- function(x) {
  sum(apply(x$clipped, 1L, any), na.rm = TRUE)
}

# Whether most usable blocks have a PARCOR coefficient at the limit: the series then behaves
# like a random walk or a trend within the blocks, which no stationary AR model describes.
tv_ar_mostly_clipped <- function(x) {
  usable <- x$nblocks - (tv_ar_first_block(x) - 1L)
  usable > 0L && tv_ar_clip_count(x) > usable / 2
}

tv_ar_difference_hint <- function(x) {
  paste0("the series looks nonstationary within the blocks (a trend or a unit root",
         if (!x$demean) ", or a mean left in with demean = FALSE", "), where the coefficients ",
         "are not estimates of a stationary model; fit the differences, diff(y), or a ",
         "detrended series", if (!x$demean) ", or use demean = TRUE")
}

print.tv_ar <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Time-varying AR(%d) model, trend order %d, %d blocks of %d observations\n",
              x$order, x$trend, x$nblocks, x$span))
  cat(tv_estimates_line(tv_estimates(x), digits), "\n")
  print_notes(tv_ar_notes(x, digits))
  invisible(x)
}

# The remarks that print and summary add: the order selection, centring, the observations the
# likelihood conditions on, unusable blocks, PARCORs at the limit, the search beyond the grid.
tv_ar_notes <- function(x, digits = max(3L, getOption("digits") - 3L)) {
  notes <- character(0)
  if (!is.null(x$orders)) {
    notes <- c(notes, sprintf("Order %d selected by AIC among orders 1 to %d", x$order,
                              max(x$orders$order)))
  }
  if (x$ncond > x$order * x$trend) {
    notes <- c(notes, sprintf("Likelihood of the observations after the first %d", x$ncond))
  }
  if (x$demean) {
    notes <- c(notes, sprintf("Mean %s removed before fitting", format(x$x.mean, digits = digits)))
  }
  skipped <- tv_ar_first_block(x) - 1L
  if (skipped > 0L) {
    notes <- c(notes, sprintf(paste("%d block(s) lie within the first %d observations and hold no",
                                    "usable observation (NA coefficients)"), skipped, x$order))
  }
  nclip <- tv_ar_clip_count(x)
  if (nclip > 0L) {
    notes <- c(notes, sprintf("PARCOR coefficients at the +-0.95 limit in %d of %d blocks%s",
                              nclip, x$nblocks - skipped,
                              if (tv_ar_mostly_clipped(x)) {
                                paste0(": ", tv_ar_difference_hint(x))
                              } else ""))
  }
  notes <- c(notes, if (tv_ar_relative(x)) {
    paste("The spectrum is relative: the innovation variance is taken as constant over the",
          "series (variance = \"tv\" estimates its change, for a spectrum in power units)")
  } else {
    v <- range(as.numeric(x$sigma2_t))
    sprintf(paste("Innovation variance time-varying (tv_variance of the prediction errors),",
                  "from %s to %s; the spectrum is in power units"),
            format(v[1L], digits = digits), format(v[2L], digits = digits))
  })
  c(notes, tv_search_note(x$search, x$bound_reached, x$decades, x$search_flat))
}

summary.tv_ar <- function(object, digits = NULL, ...) {
  check_no_dots(...)
  coef_range <- function(v) {
    v <- unclass(v)
    if (!ncol(v)) return(NULL)
    rbind(min = apply(v, 2L, min, na.rm = TRUE), mean = colMeans(v, na.rm = TRUE),
          max = apply(v, 2L, max, na.rm = TRUE))
  }
  clipped <- colSums(object$clipped, na.rm = TRUE)
  structure(list(call = object$call, order = object$order, trend = object$trend,
                 span = object$span, nblocks = object$nblocks, nobs = length(object$y),
                 nobs_lik = object$nobs, ncond = object$ncond, orders = object$orders,
                 marks = object$marks, grid = object$grid,
                 estimates = tv_estimates(object),
                 arcoef = coef_range(object$arcoef), parcor = coef_range(object$parcor),
                 clipped = clipped, search = object$search, notes = tv_ar_notes(object),
                 digits = check_digits(digits)),
            class = "summary.tv_ar")
}

print.summary.tv_ar <- function(x, digits = NULL, ...) {
  digits <- summary_digits(x, digits)
  print_call(x$call)
  cat(sprintf("\nTime-varying AR(%d) model, trend order %d\n", x$order, x$trend))
  cat(sprintf("%d observations in %d blocks of %d%s\n", x$nobs, x$nblocks, x$span,
              if (x$nobs > x$nblocks * x$span)
                sprintf(" (the last %d observations are not used)", x$nobs - x$nblocks * x$span)
              else ""))
  cat(x$nobs_lik, "observations in the likelihood", sprintf("(after the first %d)", x$ncond),
      "\n")
  if (length(x$marks)) cat("Diffuse restarts at observations", x$marks, "\n")
  print_tv_search(x, "Variance ratio grid:", "powers of ten", digits)
  if (!is.null(x$orders)) {
    cat("\nOrders compared (the same observations for each):\n")
    print(x$orders, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$arcoef)) {
    cat("\nAR coefficients over the blocks:\n")
    print(x$arcoef, digits = digits)
    cat("\nPARCOR coefficients over the blocks:\n")
    print(x$parcor, digits = digits)
    if (any(x$clipped > 0)) {
      cat("\nBlocks with the PARCOR coefficient at the +-0.95 limit:\n")
      print(x$clipped)
    }
  }
  invisible(x)
}

# The time-varying log spectrum as an image over blocks and frequency with a colour key, and
# the PARCOR paths. Graphics arguments in `...` reach both panels (a list gives one value per
# panel); `type`, `lty`, `lwd` reach the PARCOR lines only.
plot.tv_ar <- function(x, which = c("both", "spectrum", "parcor"), nf = 201L, col = NULL,
                       main = NULL, legend = "auto", key = TRUE, ...) {
  which <- check_choice(which, c("both", "spectrum", "parcor"), "which")
  nf <- check_count(nf, "nf", lower = 2, upper = 1e5)
  key <- check_flag(key, "key")
  check_legend(legend)
  if (!is.null(col) && (!(is.character(col) || is.numeric(col)) || !length(col) || anyNA(col))) {
    arg_error(sys.call(), "`col` must be NULL (the default palette) or a vector of colours ",
              "for the spectrum, at least one, none missing", shown_value(col))
  }
  dots <- list(...)
  panels <- if (which == "both") c("spectrum", "parcor") else which
  npanels <- length(panels)
  mar <- graphics::par("mar")
  if (which == "both") {
    old <- graphics::par(mfrow = c(2L, 1L), mar = c(4, 4, 2.5, if (key) 5.5 else 1))
    on.exit(graphics::par(old))
  } else if (key && which == "spectrum" && mar[4L] < 5.5) {
    # The key needs a wider right margin. It stays wide after the call: restoring it would move
    # the plot region, and lines() or points() added to the image would then miss it.
    graphics::par(mar = c(mar[1:3], 5.5))
  }
  # Times of the observations (numbers; days or seconds for a Date or POSIXct index).
  time_base <- result_time_base(x)
  tt <- numeric_time(time_base, seq_len(length(x$y)))
  step <- time_step(tt)
  tb <- tt[(seq_len(x$nblocks) - 1L) * x$span + 1L]
  centre <- tb + (x$span - 1) * step / 2
  used <- seq_len(x$nblocks) >= tv_ar_first_block(x)
  calendar <- use_calendar_axis(time_base, dots)
  if (calendar) dots$xaxt <- "n"
  xlim_default <- c(tb[used][1L], tb[x$nblocks] + x$span * step) - step / 2
  for (i in seq_len(npanels)) {
    if (panels[i] == "spectrum") {
      s <- tv_ar_log_spectrum(x, nf)
      pal <- if (is.null(col)) grDevices::hcl.colors(64L, "YlOrRd", rev = TRUE) else col
      zlim <- base::range(s$log_spectrum, finite = TRUE)
      args <- panel_args(dots[setdiff(names(dots), c("type", "lty", "lwd", "pch"))], i,
                         list(xlim = xlim_default, xlab = "Time",
                              ylab = "Frequency (cycles per observation)", zlim = zlim))
      args$main <- panel_title(main, i, npanels, tv_ar_spectrum_title(x))
      do.call(graphics::image, c(list(centre[used], s$frequency,
                                      s$log_spectrum[used, , drop = FALSE], col = pal), args))
      if (sum(used) > 1L) {
        graphics::contour(centre[used], s$frequency, s$log_spectrum[used, , drop = FALSE],
                          add = TRUE, nlevels = 8, col = "grey20", lwd = 0.6, labcex = 0.6)
      }
      if (key) colour_key(if (is.null(args$zlim)) zlim else args$zlim, pal, "log10")
    } else {
      tv_ar_plot_parcor(x, centre, used, step, xlim_default, dots, i,
                        panel_title(main, i, npanels, "PARCOR coefficients by block"), legend)
    }
    if (calendar && !(panels[i] == "parcor" && x$order == 0L)) {
      calendar_axis(time_base)
    }
  }
  invisible(x)
}

tv_ar_plot_parcor <- function(x, centre, used, step, xlim, dots, i, main, legend) {
  if (x$order == 0L) {
    graphics::plot.new()
    graphics::title(main = "No PARCOR coefficients (order 0)")
    return(invisible(NULL))
  }
  pc <- unclass(x$parcor)[used, , drop = FALSE]
  tc <- centre[used]
  k <- x$order
  cols <- grDevices::hcl.colors(max(2L, min(k, 5L)), "Dark 3")[(seq_len(k) - 1L) %% 5L + 1L]
  # Beyond five lags the colours repeat with another line type.
  ltys <- (seq_len(k) - 1L) %/% 5L + 1L
  one_block <- nrow(pc) == 1L
  args <- panel_args(dots, i, list(type = if (one_block) "p" else "l", lty = ltys, lwd = 2,
                                   pch = 19, col = cols, xlim = xlim, ylim = c(-1, 1),
                                   xaxs = "i", xlab = "Time", ylab = "PARCOR", las = 1))
  args$main <- main
  do.call(graphics::matplot, c(list(tc, pc), args))
  if (one_block) {
    # One block: its coefficients hold over the whole block.
    half <- x$span * step / 2
    graphics::segments(tc - half + step / 2, pc, tc + half - step / 2, pc, col = args$col,
                       lty = args$lty, lwd = args$lwd)
  }
  graphics::abline(h = c(-0.95, 0.95), col = "grey75", lty = 3)
  graphics::abline(h = 0, col = "grey60", lty = 3)
  if (k > 10L && identical(legend, "auto")) {
    # Too many lags for a legend: each curve carries its lag at its right end.
    last <- pc[nrow(pc), ]
    usr <- graphics::par("usr")
    inside <- is.finite(last) & last >= usr[3L] & last <= usr[4L]
    graphics::text(tc[length(tc)], last[inside], seq_len(k)[inside], pos = 4, cex = 0.6,
                   col = cols[inside], xpd = NA)
    return(invisible(NULL))
  }
  curves <- if (one_block) list(x = rep(tc, k), y = as.vector(pc)) else dense_curves(tc, pc)
  place_legend(legend, curves$x, curves$y, bty = "n", cex = 0.8, lty = ltys, lwd = 2,
               col = cols, ncol = if (k > 5L) ceiling(k / 2) else k,
               legend = paste("lag", seq_len(k)))
  invisible(NULL)
}

# df = order + 2 (the coefficients' trend model is counted by tau2, plus sigma2), plus one for
# the mean when it was removed: AIC(fit) equals fit$aic.
logLik.tv_ar <- function(object, ...) {
  check_no_dots(...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

nobs.tv_ar <- function(object, ...) {
  check_no_dots(...)
  object$nobs
}

coef.tv_ar <- function(object, ...) {
  check_no_dots(...)
  object$arcoef
}

tv_ar_mean <- function(object) object$x.mean

# One-step predictions with each block's coefficients, for the observations that have `order`
# predecessors and lie in a whole block (NA elsewhere), with the mean added back.
fitted.tv_ar <- function(object, ...) {
  check_no_dots(...)
  mu <- tv_ar_mean(object)
  yv <- as.numeric(object$y) - mu
  n <- length(yv)
  k <- object$order
  used <- seq_len(object$nblocks * object$span)
  used <- used[used > k]
  pred <- rep(NA_real_, n)
  if (length(used)) {
    a <- unclass(object$arcoef)
    dim(a) <- c(object$nblocks, k)
    block <- (used - 1L) %/% object$span + 1L
    pred[used] <- mu
    for (l in seq_len(k)) pred[used] <- pred[used] + a[block, l] * yv[used - l]
  }
  with_time_base(pred, result_time_base(object))
}

# "innovation": the one-step prediction errors divided by the innovation sd; "response": the
# prediction errors themselves.
residuals.tv_ar <- function(object, type = c("innovation", "response"), ...) {
  check_no_dots(...)
  type <- check_choice(type, c("innovation", "response"), "type")
  e <- as.numeric(object$y) - as.numeric(fitted(object))
  if (type == "innovation") e <- e / sqrt(tv_ar_sigma2_path(object))
  with_time_base(e, result_time_base(object))
}

# The innovation variance at every observation: sigma2 throughout, or sigma2(t) for
# variance = "tv".
tv_ar_sigma2_path <- function(object) {
  if (identical(object$variance, "tv")) return(as.numeric(object$sigma2_t))
  rep(object$sigma2, length(object$y))
}

# Whether the spectrum is relative: with a constant innovation variance its level is that of
# the whole series, not of each block.
tv_ar_relative <- function(object) !identical(object$variance, "tv")

# Forecasts from the last block's coefficients, continuing the series from its last `order`
# values; standard errors from the MA(infinity) weights of that AR model and sigma2 (with
# variance = "tv", the last block's mean of sigma2(t)), as predict.ar forms them, and normal
# intervals for y at `level` per cent.
predict.tv_ar <- function(object, n.ahead = 1, se.fit = TRUE, level = c(80, 95), h = NULL,
                          ...) {
  check_no_dots(...)
  h <- forecast_steps(n.ahead, h)
  se.fit <- check_flag(se.fit, "se.fit")
  level <- check_level(level)
  mu <- tv_ar_mean(object)
  k <- object$order
  a <- if (k > 0L) as.numeric(unclass(object$arcoef)[object$nblocks, ]) else numeric(0)
  yv <- as.numeric(object$y) - mu
  n <- length(yv)
  x <- c(yv, numeric(h))
  for (i in seq_len(h)) {
    if (k > 0L) x[n + i] <- sum(a * x[n + i - seq_len(k)])
  }
  tb <- result_time_base(object)
  pred <- future_time_base(x[n + seq_len(h)] + mu, tb)
  if (!se.fit) return(pred)
  psi <- if (k > 0L && h > 1L) stats::ARMAtoMA(ar = a, lag.max = h - 1L) else numeric(h - 1L)
  # The innovation variance ahead: that of the block whose coefficients forecast.
  sigma2 <- if (tv_ar_relative(object)) object$sigma2 else object$block_sigma2[object$nblocks]
  se <- sqrt(sigma2 * cumsum(c(1, psi^2)))[seq_len(h)]
  normal_prediction(object, x[n + seq_len(h)] + mu, se, level)
}

# One row per block: its time, first and last observation, AR and PARCOR coefficients and
# whether a PARCOR coefficient is at the limit.
as.data.frame.tv_ar <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_no_dots(...)
  nb <- x$nblocks
  first <- (seq_len(nb) - 1L) * x$span + 1L
  tb <- result_time_base(x)
  a <- unclass(x$arcoef)
  p <- unclass(x$parcor)
  dim(a) <- dim(p) <- c(nb, x$order)
  colnames(a) <- if (x$order) paste0("ar", seq_len(x$order)) else NULL
  colnames(p) <- if (x$order) paste0("parcor", seq_len(x$order)) else NULL
  clipped <- if (length(x$clipped)) apply(x$clipped, 1L, any) else rep(FALSE, nb)
  row.names <- check_row_names(row.names, nb)
  out <- data.frame(time = block_times(tb, first), block = seq_len(nb), first = first,
                    last = first + x$span - 1L, a, p, clipped = clipped,
                    row.names = row.names, check.names = FALSE)
  out
}

# broom-style summaries (registered for generics::tidy and generics::glance when the generics
# package is installed): the coefficients one row per block and lag, and the fit in one row.
tidy.tv_ar <- function(x, ...) {
  check_no_dots(...)
  d <- as.data.frame(x)
  k <- x$order
  if (k == 0L) {
    return(data.frame(time = d$time[0], block = integer(0), term = character(0),
                      estimate = numeric(0), parcor = numeric(0), clipped = logical(0)))
  }
  rows <- rep(seq_len(nrow(d)), each = k)
  lag <- rep(seq_len(k), times = nrow(d))
  a <- as.matrix(d[paste0("ar", seq_len(k))])
  p <- as.matrix(d[paste0("parcor", seq_len(k))])
  cl <- if (length(x$clipped)) x$clipped else matrix(FALSE, nrow(d), k)
  data.frame(time = d$time[rows], block = d$block[rows], term = paste0("lag", lag),
             estimate = t(a)[seq_along(rows)], parcor = t(p)[seq_along(rows)],
             clipped = t(cl)[seq_along(rows)], stringsAsFactors = FALSE)
}

glance.tv_ar <- function(x, ...) {
  check_no_dots(...)
  data.frame(order = x$order, trend = x$trend, span = x$span, nblocks = x$nblocks,
             tau2 = x$tau2, sigma2 = x$sigma2, logLik = x$loglik, AIC = x$aic,
             BIC = stats::BIC(x), nobs = stats::nobs(x), clipped_blocks = tv_ar_clip_count(x),
             bound_reached = x$bound_reached)
}
