# Diagnostics of the fits: the one-step predictive distribution of every observation (its mean,
# sd and distribution function at the observation), the innovation residuals made from it,
# tsdiag(), simulate(), augment() and the degrees of freedom of the estimated parameters.

# ---- the one-step predictive distribution ---------------------------------------------------

# The law of y(t) given y(1), ..., y(t-1), for every t: list(mean, sd, pit, innovation), one
# value per observation, NA where y(t) is missing or the law is not defined (the first
# observation of a model with a diffuse start). `pit` is the predictive distribution function at
# y(t); `innovation` the standardised innovation (y - mean) / sd for a normal predictive law and
# the normal score qnorm(pit) of any other, so that both are standard normal under the model.
#
# For the trend model with normal noise the law is the exact Kalman filter's, from a diffuse
# start (the first observation fixes the level), as StructTS() has it; with Cauchy or mixture
# noise that of the exact grid filter (from the fit's initial law) where it has an answer. Otherwise, and for the nonlinear model, it is
# the law of the particle filter: the filtered state at t-1 (a run with lag 0, described by its
# seven quantiles) carried one step by the model, by quadrature.
one_step_predictive <- function(object) {
  switch(class(object)[1L],
         pf_trend = if (pf_trend_noise_laws[[object$noise]]$gaussian &&
                        pf_trend_obs_laws[[pf_obsnoise(object)]]$gaussian) {
           kalman_one_step(object)
         } else {
           exact <- grid_one_step(object)
           # The particle quadrature knows normal observations only.
           if (is.null(exact) && !pf_trend_obs_laws[[pf_obsnoise(object)]]$gaussian) {
             stop("the one-step predictive laws of this fit need its exact grid filter, which ",
                  "cannot hold it; a larger `obsvar` makes its lattice coarser", call. = FALSE)
           }
           if (is.null(exact)) particle_one_step(object) else exact
         },
         pf_nonlinear = particle_one_step(object),
         pf_components = pf_components_one_step(object),
         tv_ar = {
           mean <- as.numeric(fitted(object))
           sd <- sqrt(tv_ar_sigma2_path(object))
           normal_one_step(as.numeric(object$y), mean, sd)
         },
         tv_variance = {
           sd <- as.numeric(object$sd)
           mean <- rep(object$mean, length(sd))
           mean[is.na(sd)] <- NA_real_
           normal_one_step(as.numeric(object$y), mean, sd)
         })
}

normal_one_step <- function(y, mean, sd) {
  innovation <- (y - mean) / sd
  list(mean = mean, sd = sd, pit = stats::pnorm(innovation), innovation = innovation)
}

# The local level model's Kalman filter with a diffuse start.
kalman_one_step <- function(object) {
  y <- as.numeric(object$y)
  n <- length(y)
  mean <- sd <- rep(NA_real_, n)
  first <- which(!is.na(y))[1L]
  a <- y[first]
  p <- object$obsvar
  for (t in seq_len(n)[seq_len(n) > first]) {
    p <- p + object$sysvar
    if (is.na(y[t])) next
    f <- p + object$obsvar
    mean[t] <- a
    sd[t] <- sqrt(f)
    k <- p / f
    a <- a + k * (y[t] - a)
    p <- p - k * p
  }
  normal_one_step(y, mean, sd)
}

# The filtered quantiles of a particle fit: its own when it ran with lag 0, otherwise those of a
# run with lag 0 and the same parameters, particles and seed, over the default range (which is
# widened where the filtered bands, wider than the smoothed ones, reach its ends). The run's
# own remarks (on its log-likelihood, say) are the fit's, already made; quantiles that still
# reach an end of the widened range are warned about, as the innovations there are bounds only.
filtered_quantiles <- function(object) {
  if (object$lag == 0L) return(quantile_matrix(object$quantiles))
  args <- list(object$y, obsvar = object$obsvar, sysvar = object$sysvar, npart = object$npart,
               lag = 0L, seed = object$seed)
  if (inherits(object, "pf_trend")) {
    args <- c(list(object$y, npart = object$npart, lag = 0L, seed = object$seed,
                   noise = object$noise, init = object$init, obsnoise = pf_obsnoise(object)),
              as.list(pf_parameters(object)), object[c("initvar", "initmean")])
    args <- args[!vapply(args, is.null, logical(1))]
  }
  filtered <- withCallingHandlers(do.call(if (inherits(object, "pf_trend")) pf_trend else
    pf_nonlinear, args), warning = function(w) invokeRestart("muffleWarning"))
  q <- quantile_matrix(filtered$quantiles)
  if (!is.null(pf_wider_range(q, filtered$range))) {
    warning("the filtered quantiles reach an end of their histogram range even after it was ",
            "widened, so the one-step innovations there are bounds only; the residuals of ",
            "type = \"response\" do not depend on them", call. = FALSE)
  }
  q
}

# The one-step predictive laws of the trend model with Cauchy or mixture noise from the exact
# grid filter (exact_filter, R/grid_filter.R): its distribution function at each observation,
# and, from the filtered law at the observation before, the predictive mean and sd of y(t) where
# the noise has moments (filtered mean; filtered variance plus k steps of noise variance plus
# obsvar), or the filtered median of the level where it has none (Cauchy). Returns NULL where
# the grid filter has no answer (the particles then serve), else the one-step list with the
# grid's log-likelihood as `loglik`.
grid_one_step <- function(object) {
  exact <- tryCatch(exact_filter(object, lag = 0L), error = function(e) NULL)
  if (is.null(exact) || is.null(exact$pit) || !is.finite(exact$loglik)) return(NULL)
  y <- as.numeric(object$y)
  mean <- sd <- rep(NA_real_, length(y))
  observed <- which(!is.na(y))
  law <- pf_trend_noise_laws[[object$noise]]
  obs_var <- pf_trend_obs_laws[[pf_obsnoise(object)]]$variance(object)
  step_var <- law$variance(object)
  for (i in seq_along(observed)[-1L]) {
    t <- observed[i]
    s <- observed[i - 1L]
    if (!is.null(step_var) && !is.null(obs_var)) {
      mean[t] <- exact$filtered_mean[s]
      sd[t] <- sqrt(exact$filtered_sd[s]^2 + (t - s) * step_var + obs_var)
    } else {
      mean[t] <- exact$filtered[s, 4L]
    }
  }
  tiny <- 1e-16
  list(mean = mean, sd = sd, pit = exact$pit,
       innovation = stats::qnorm(pmin(pmax(exact$pit, tiny), 1 - tiny)), loglik = exact$loglik)
}

# Quadrature nodes of the laws that rows of quantiles describe: an n x J matrix, the quantile
# function at the midpoints (j - 1/2) / J of J equal slices of probability.
quantile_nodes <- function(q, J = 400L) {
  seg <- quantile_segments(q)
  z <- stats::qnorm((seq_len(J) - 0.5) / J)
  k <- findInterval(z, pf_scores) + 1L
  seg$a[, k, drop = FALSE] + seg$b[, k, drop = FALSE] * rep(z, each = nrow(q))
}

# The predictive law of each observation from the filtered state before it (see above).
particle_one_step <- function(object) {
  y <- as.numeric(object$y)
  n <- length(y)
  q <- filtered_quantiles(object)
  nodes <- quantile_nodes(q)
  gh <- gauss_hermite(30L)
  w <- gh$w / sqrt(pi)
  e <- sqrt(2) * gh$x   # standard normal nodes, weights w
  mean <- sd <- pit <- rep(NA_real_, n)
  if (inherits(object, "pf_trend")) {
    law <- pf_trend_noise_laws[[object$noise]]
    so <- sqrt(object$obsvar)
    cdf <- law$one_step_cdf(object, so * e, w)
    noise_var <- law$variance(object)
    for (t in seq_len(n)[-1L]) {
      if (is.na(y[t])) next
      x <- nodes[t - 1L, ]
      pit[t] <- mean(cdf(y[t] - x))
      if (!is.null(noise_var)) {
        mean[t] <- mean(x)
        sd[t] <- sqrt(stats::var(x) + noise_var + object$obsvar)
      } else {
        mean[t] <- stats::median(x)
      }
    }
  } else {
    s2 <- object$sysvar
    so <- sqrt(object$obsvar)
    for (t in seq_len(n)) {
      if (is.na(y[t])) next
      x <- if (t == 1L) sqrt(5) * stats::qnorm((seq_len(400L) - 0.5) / 400L) else
        nodes[t - 1L, ]
      f <- 0.5 * x + 25 * x / (1 + x^2) + 8 * cos(1.2 * t)
      p <- 0
      for (i in seq_along(e)) {
        p <- p + w[i] * mean(stats::pnorm((y[t] - (f + sqrt(s2) * e[i])^2 / 20) / so))
      }
      pit[t] <- p
      mean[t] <- mean(f^2 + s2) / 20
      fourth <- mean(f^4 + 6 * f^2 * s2 + 3 * s2^2) / 400
      sd[t] <- sqrt(max(fourth + object$obsvar - mean[t]^2, 0))
    }
  }
  tiny <- 1e-16
  list(mean = mean, sd = sd, pit = pit,
       innovation = stats::qnorm(pmin(pmax(pit, tiny), 1 - tiny)))
}

# ---- residuals of the particle fits ----------------------------------------------------------

# "innovation": the standardised one-step innovations (normal scores of the predictive
# distribution function where the law is not normal); "response": y minus the smoothed signal.
particle_residuals <- function(object, type = c("innovation", "response"), ...) {
  check_no_dots(...)
  type <- check_choice(type, c("innovation", "response"), "type")
  warn_collapsed(object)
  if (type == "response") return(object$y - pf_fitted_values(object))
  with_time_base(one_step_predictive(object)$innovation, result_time_base(object))
}

# ---- degrees of freedom ----------------------------------------------------------------------

# The number of parameters estimated from the data: the free variances (and mixture
# parameters) of a particle fit, the AR coefficients of a tv_ar fit, none for tv_variance's
# standardised series.
estimated_df <- function(object) {
  switch(class(object)[1L],
         pf_trend = , pf_nonlinear = length(object$estimation$estimates),
         pf_components = sum(object$free),
         tv_ar = object$order,
         tv_variance = 0L)
}

# ---- tsdiag ------------------------------------------------------------------------------------

# As tsdiag() of an arima fit: the innovation residuals, their autocorrelations and the p-values
# of the Ljung-Box statistic at lags 1 to gof.lag (with the estimated parameters as its fitdf).
tsdiag_fit <- function(object, gof.lag = 10, ...) {
  gof.lag <- check_count(gof.lag, "gof.lag", lower = 1)
  rv <- one_step_predictive(object)$innovation
  tt <- numeric_time(result_time_base(object), seq_along(rv))
  old <- graphics::par(mfrow = c(3L, 1L), mar = c(3.2, 4.2, 2.2, 1), mgp = c(2.2, 0.7, 0))
  on.exit(graphics::par(old))
  graphics::plot(tt, rv, type = "h", main = "Standardized one-step innovations", xlab = "Time",
                 ylab = "", ...)
  graphics::abline(h = 0)
  stats::acf(rv, na.action = stats::na.pass, main = "ACF of the innovations")
  fitdf <- estimated_df(object)
  lags <- seq_len(gof.lag)
  p <- vapply(lags, function(l) {
    if (l <= fitdf) return(NA_real_)
    stats::Box.test(rv[!is.na(rv)], l, type = "Ljung-Box", fitdf = fitdf)$p.value
  }, numeric(1))
  graphics::plot(lags, p, ylim = c(0, 1), main = "p values for Ljung-Box statistic",
                 xlab = "lag", ylab = "p value")
  graphics::abline(h = 0.05, lty = 2, col = "blue")
  invisible(data.frame(lag = lags, p.value = p))
}
tsdiag.pf_trend <- function(object, gof.lag = 10, ...) tsdiag_fit(object, gof.lag, ...)
tsdiag.pf_nonlinear <- tsdiag.pf_trend
tsdiag.tv_ar <- tsdiag.pf_trend
tsdiag.tv_variance <- tsdiag.pf_trend
tsdiag.pf_components <- tsdiag.pf_trend

# ---- simulate -----------------------------------------------------------------------------------

# Series of the fitted model's length, one per column (a ts matrix on the series' time base for
# a ts, otherwise a matrix), with the generator's state as attribute "seed", as
# stats::simulate methods keep it.
simulate_fit <- function(object, nsim, seed, draw) {
  nsim <- check_count(nsim, "nsim", lower = 1)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  sims <- vapply(seq_len(nsim), function(i) draw(), numeric(length(object$y)))
  sims <- matrix(sims, ncol = nsim, dimnames = list(NULL, paste0("sim_", seq_len(nsim))))
  tb <- result_time_base(object)
  out <- if (tb$kind == "ts") with_time_base(sims, tb) else sims
  attr(out, "seed") <- state
  out
}

# The trend model from the smoothed law of the level at the first time: x(1) is drawn from it,
# then x(t) = x(t-1) + v(t), y = x + e, each noise from the fit's law.
simulate.pf_trend <- function(object, nsim = 1, seed = NULL, ...) {
  check_no_dots(...)
  n <- object$nobs
  law <- pf_trend_noise_laws[[object$noise]]
  q <- quantile_matrix(object$quantiles)
  simulate_fit(object, nsim, seed, function() {
    x0 <- draw_from_quantiles(q[1L, ], 1L)
    x <- x0 + cumsum(c(0, law$draw(n - 1L, object)))
    x + pf_trend_obs_laws[[pf_obsnoise(object)]]$draw(n, object)
  })
}

# The nonlinear benchmark model from x(0) ~ N(0, 5).
simulate.pf_nonlinear <- function(object, nsim = 1, seed = NULL, ...) {
  check_no_dots(...)
  n <- object$nobs
  simulate_fit(object, nsim, seed, function() {
    x <- stats::rnorm(1L, sd = sqrt(5))
    v <- stats::rnorm(n, sd = sqrt(object$sysvar))
    state <- numeric(n)
    for (t in seq_len(n)) {
      x <- 0.5 * x + 25 * x / (1 + x^2) + 8 * cos(1.2 * t) + v[t]
      state[t] <- x
    }
    state^2 / 20 + stats::rnorm(n, sd = sqrt(object$obsvar))
  })
}

# Each block's AR model in turn (the first usable block's before it, the last block's after the
# last whole block), started from the first `order` observations, with the innovation variance
# of the fit (sigma2(t) for variance = "tv").
simulate.tv_ar <- function(object, nsim = 1, seed = NULL, ...) {
  check_no_dots(...)
  n <- length(object$y)
  k <- object$order
  a <- unclass(object$arcoef)
  dim(a) <- c(object$nblocks, k)
  usable <- seq_len(object$nblocks) >= object$first_block
  a[!usable, ] <- rep(a[object$first_block, ], each = sum(!usable))
  block <- pmin((seq_len(n) - 1L) %/% object$span + 1L, object$nblocks)
  sd <- sqrt(tv_ar_sigma2_path(object))
  sd[is.na(sd)] <- sqrt(object$sigma2)
  mu <- object$x.mean
  start <- as.numeric(object$y)[seq_len(k)] - mu
  simulate_fit(object, nsim, seed, function() {
    x <- c(start, numeric(n - k))
    e <- stats::rnorm(n) * sd
    for (t in seq_len(n)[seq_len(n) > k]) {
      x[t] <- sum(a[block[t], ] * x[t - seq_len(k)]) + e[t]
    }
    x + mu
  })
}

# y = mean + sd(t) e with the estimated sd of each value (the last pair's for an odd last value).
simulate.tv_variance <- function(object, nsim = 1, seed = NULL, ...) {
  check_no_dots(...)
  sd <- as.numeric(object$sd)
  sd[is.na(sd)] <- sd[!is.na(sd)][sum(!is.na(sd))]
  simulate_fit(object, nsim, seed, function() object$mean + sd * stats::rnorm(length(sd)))
}

# ---- augment --------------------------------------------------------------------------------------

# broom-style per-observation results (registered for generics::augment): the time and the
# observation, the fitted value, the residual y - fitted and the innovation residual.
augment_fit <- function(x, extra = NULL) {
  tb <- result_time_base(x)
  n <- length(x$y)
  fit <- as.numeric(fitted(x))
  out <- data.frame(time = time_of(tb, seq_len(n)), y = as.numeric(x$y), .fitted = fit,
                    .resid = as.numeric(x$y) - fit,
                    .innov = one_step_predictive(x)$innovation)
  if (!is.null(extra)) out <- cbind(out, extra)
  out
}
augment.pf_trend <- function(x, ...) {
  check_no_dots(...)
  q <- quantile_matrix(x$quantiles)
  augment_fit(x, data.frame(.lower = q[, 2L], .upper = q[, 6L]))
}
augment.pf_nonlinear <- augment.pf_trend
augment.tv_ar <- function(x, ...) {
  check_no_dots(...)
  augment_fit(x)
}
augment.tv_variance <- function(x, ...) {
  check_no_dots(...)
  out <- augment_fit(x)
  out$.fitted <- x$mean
  out$.resid <- as.numeric(x$y) - x$mean
  out$.sd <- as.numeric(x$sd)
  out
}
