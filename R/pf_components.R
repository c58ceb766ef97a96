# Structural component models: level (trend = 1) or local linear trend (trend = 2), plus the
# dummy seasonal of StructTS(type = "BSM") for period > 1, with a law of its own for every noise.
# The library's filter is Rao-Blackwellised (each particle a Kalman filter given its drawn
# variances); with normal laws it is the exact Kalman filter and smoother.

# The laws of a noise, one row each: the parameters beside the variance (squared scale) and a
# simulation of m values for predict.
pf_components_laws <- list(
  normal = list(label = "normal", draw = function(m, v, fit) stats::rnorm(m, sd = sqrt(v))),
  cauchy = list(label = "Cauchy", draw = function(m, v, fit) stats::rcauchy(m, scale = sqrt(v))),
  t = list(label = "Student t", draw = function(m, v, fit) stats::rt(m, fit$df) * sqrt(v)),
  mixture = list(label = "normal mixture", draw = function(m, v, fit) {
    stats::rnorm(m) * sqrt(ifelse(stats::runif(m) <= fit$mixprob, v, v * fit$mixratio))
  }))

pf_components_noises <- c("level", "slope", "seasonal")

# The largest variance (squared scale) taken: a mixture's second variance (up to 1e6 times it)
# and the Kalman covariances stay finite.
pf_components_most_variance <- 1e100

pf_components <- function(y, trend = 1, period = stats::frequency(y), obsvar = NULL, sysvar = NULL,
                          noise = "normal", obsnoise = "normal", df = 4, mixprob = 0.95,
                          mixratio = 100, npart = 1000, lag = NULL, seed = NULL, nsmooth = 50,
                          level = 0.95, estimate = c("auto", "normal", "particle"),
                          grid = 10^seq(-3, 0.5, by = 0.5)) {
  site <- sys.call()
  series <- check_pf_series(y, call = site)
  yv <- series$values
  if (is.na(yv[1L])) arg_error(site, "`y` must not start with a missing value")
  trend <- check_count(trend, "trend", lower = 1, upper = 2, call = site)
  period <- check_count(period, "period", lower = 1, upper = 1000, call = site)
  names_here <- c("level", if (trend == 2L) "slope", if (period > 1L) "seasonal")
  noise <- pf_components_law_vector(noise, names_here, "noise", site)
  obsnoise <- check_choice(obsnoise, names(pf_components_laws), "obsnoise", call = site)
  sysvar <- pf_components_sysvar(sysvar, names_here, site)
  obsvar <- given_or_null(obsvar, "obsvar", upper = pf_components_most_variance, call = site)
  # Below 0.1 degrees of freedom the scale variates overflow; above 1e6 the law is normal.
  df <- check_real(df, "df", lower = 0.1, upper = 1e6, call = site)
  mixprob <- check_real(mixprob, "mixprob", lower = 0, upper = 1, call = site)
  mixratio <- check_real(mixratio, "mixratio", lower = 0, upper = 1e6, call = site)
  npart <- check_count(npart, "npart", lower = 1, call = site)
  if (!is.null(lag)) lag <- check_count(lag, "lag", lower = 0, call = site)
  nsmooth <- check_count(nsmooth, "nsmooth", lower = 1, call = site)
  level <- check_real(level, "level", lower = 0, upper = 1, open_lower = TRUE, call = site)
  seed <- check_seed(seed, call = site)
  if (length(yv) < 3L) arg_error(site, "`y` must have at least 3 values")
  estimate_by <- check_choice(estimate, c("auto", "normal", "particle"), "estimate", call = site)
  grid <- pf_components_check_grid(grid, site)
  model <- pf_components_structure(yv, trend, period)
  free <- c(is.na(sysvar), is.na(obsvar %||% NA))
  estimate <- pf_components_estimate(yv, model, c(sysvar, obsvar %||% NA), site)
  variances <- estimate$variances
  normal <- all(c(noise, obsnoise) == "normal")
  if (normal) {
    npart <- 1L
    nsmooth <- 1L
  }
  nsmooth <- min(nsmooth, npart)
  heavy <- c(noise, epsilon = obsnoise) != "normal"
  if (estimate_by == "auto") estimate_by <- if (any(free & heavy)) "particle" else "normal"
  gridded <- if (estimate_by == "particle") free & (heavy | normal) else free & FALSE
  runner <- function(variances, nsmooth, lag, seed) {
    pf_components_run(yv, model, trend, period, noise, obsnoise, variances, df, mixprob,
                      mixratio, npart, nsmooth, lag, seed, normal)
  }
  search <- NULL
  if (any(gridded)) {
    if (seed < 0) {
      arg_error(site, "`seed` must be at least 0 when variances are estimated by the particle ",
                "likelihood (the same seed at every grid point)", shown_value(seed))
    }
    search <- pf_components_grid_search(runner, variances, gridded, grid, model$vx, seed, site)
    variances <- search$variances
  }
  out <- runner(variances, nsmooth, if (is.null(lag)) length(yv) - 1L else
    min(lag, length(yv) - 1L), seed)
  if (is.nan(out$loglik)) pf_components_failed(site)
  components <- pf_components_summaries(out, names_here, level, series$time_base, y)
  loglik_exact <- if (normal) {
    if (is.null(search)) estimate$loglik else out$loglik
  } else NULL
  fit <- list(y = y, trend = trend, period = period, noise = noise, obsnoise = obsnoise,
              variances = variances, free = free, df = df, mixprob = mixprob,
              mixratio = mixratio, npart = npart, nsmooth = nsmooth, lag = lag, seed = seed,
              level = level,
              loglik = if (normal) loglik_exact else out$loglik,
              loglik_method = if (normal) "exact" else "particle",
              loglik_particle = out$loglik, components = components,
              final = list(mean = out$final_mean, cov = out$final_cov),
              one_step = list(pit = out$pit, predicted = out$predicted),
              structure = model, estimation = estimate$optim, grid_search = search,
              time_base = series$time_base,
              call = match.call())
  class(fit) <- "pf_components"
  # The model's name, as the forecast package reads it (checkresiduals' title).
  fit$method <- pf_components_method_name(fit)
  fit
}

`%||%` <- function(a, b) if (is.null(a)) b else a

pf_components_failed <- function(site) {
  arg_error(site, "the particle filter could not run: no scratch memory, or the particle ",
            "weights were not numbers (extreme variances?); try fewer particles or other ",
            "variances")
}

# One run of the library's filter and smoother with the given variances (named level, slope,
# seasonal as far as the model has them, and epsilon), polled for Ctrl-C.
pf_components_run <- function(yv, model, trend, period, noise, obsnoise, variances, df, mixprob,
                              mixratio, npart, nsmooth, lag, seed, normal) {
  laws <- c(obsnoise, "normal", "normal", "normal")
  laws[match(names(noise), c("", pf_components_noises))] <- noise
  parameters <- matrix(0, 4L, 3L)
  parameters[, 1L] <- c(variances[["epsilon"]], variances[["level"]],
                        if (trend == 2L) variances[["slope"]] else 0,
                        if (period > 1L) variances[["seasonal"]] else 0)
  for (k in 1:4) {
    if (laws[k] == "t") parameters[k, 2L] <- df
    if (laws[k] == "mixture") parameters[k, 2:3] <- c(mixprob, mixratio * parameters[k, 1L])
  }
  # StructTS's initial covariance has every entry equal, diffuse in one direction only; with
  # normal laws it is kept (the fit is StructTS's), otherwise the state starts diffuse in every
  # direction, so that a heavy-tailed level does not take up the seasonal pattern before the
  # seasonal states are learnt (the lineages traced back keep those early jumps).
  p0 <- if (normal) model$P else diag(model$P[1L, 1L], model$m)
  call_model <- list(y = yv, trend = trend, period = period, laws = laws,
                     parameters = parameters, a0 = model$a, p0 = p0, npart = npart,
                     nsmooth = nsmooth, seed = seed, lag = lag,
                     max_bytes = 8 * getOption("quavlen.max_cells", 2^28))
  suspendInterrupts({
    polled <- with_poll_hook(function() .Call(C_quavlen_pf_components, call_model))
  })
  if (polled$stopped) raise_interrupt()
  polled$value
}

# The multipliers of the grid search: at least 3 positive finite numbers, increasing.
pf_components_check_grid <- function(grid, site) {
  if (!is.numeric(grid) || length(grid) < 3L || anyNA(grid) || any(!is.finite(grid)) ||
      any(grid <= 0) || any(diff(grid) <= 0)) {
    arg_error(site, "`grid` must be at least 3 increasing positive finite multipliers",
              shown_value(grid))
  }
  as.double(grid)
}

# Replicate runs at the best grid point, with other seeds, for the Monte Carlo error of its
# log-likelihood.
pf_components_replicates <- 4L

# The variances marked `gridded` maximise the particle log-likelihood over the product grid of
# `grid` times their normal estimates (times var(y) / 10^4 where that estimate is 0), every
# point run with the same seed (common random numbers: the differences between points carry less
# Monte Carlo error than the values). The Monte Carlo error is the standard deviation of the best
# point's log-likelihood over runs with other seeds; the grid points within two of those of the
# best give the range of each estimate that the particles cannot tell apart.
pf_components_grid_search <- function(runner, variances, gridded, grid, vx, seed, site) {
  which_free <- names(variances)[gridded]
  centre <- variances[which_free]
  centre[centre <= 0] <- vx / 100
  k <- length(which_free)
  points <- as.matrix(expand.grid(rep(list(seq_along(grid)), k)))
  if (nrow(points) > 4096) {
    arg_error(site, "the grid search would run ", nrow(points), " filters (", length(grid),
              " multipliers for each of ", k, " variances); give some of the variances or a ",
              "shorter `grid`")
  }
  progress <- progress_steps(nrow(points) + pf_components_replicates)
  candidate <- function(row) {
    v <- variances
    v[which_free] <- centre * grid[points[row, ]]
    v
  }
  loglik <- vapply(seq_len(nrow(points)), function(row) {
    value <- runner(candidate(row), 1L, .Machine$integer.max, seed)$loglik
    progress$step()
    if (is.nan(value)) -Inf else value
  }, 0)
  if (all(loglik == -Inf)) pf_components_failed(site)
  best <- which.max(loglik)
  others <- (seed + seq_len(pf_components_replicates)) %% int32_max
  again <- vapply(others, function(s) {
    value <- runner(candidate(best), 1L, .Machine$integer.max, s)$loglik
    progress$step()
    value
  }, 0)
  progress$done()
  mc_sd <- stats::sd(c(loglik[best], again), na.rm = TRUE)
  close <- loglik >= loglik[best] - 2 * mc_sd
  ranges <- vapply(seq_len(k), function(j) range(centre[j] * grid[points[close, j]]), c(0, 0))
  dimnames(ranges) <- list(c("from", "to"), which_free)
  edge <- which_free[points[best, ] == 1L | points[best, ] == length(grid)]
  if (length(edge) > 0L) {
    warning("the particle likelihood is largest at the edge of the grid for ",
            paste0("`", edge, "`", collapse = ", "), "; widen `grid` (multipliers of the ",
            "normal estimates) or give the variance in `sysvar` / `obsvar`", call. = FALSE)
  }
  list(variances = candidate(best), gridded = which_free, grid = grid, centre = centre,
       points = points, loglik = loglik, best = best, mc_sd = mc_sd, replicates = again,
       within = ranges, edge = edge, seed = seed)
}

# A law name for every noise the model has: one name for all, or a vector named by noise.
pf_components_law_vector <- function(x, names_here, name, site) {
  choices <- names(pf_components_laws)
  if (!is.character(x) || length(x) < 1L || anyNA(x)) {
    arg_error(site, "`", name, "` must be a law name or a vector named by component",
              shown_value(x))
  }
  if (length(x) == 1L && is.null(names(x))) x <- stats::setNames(rep(x, length(names_here)),
                                                                  names_here)
  if (is.null(names(x)) || !all(names(x) %in% names_here) || anyDuplicated(names(x))) {
    arg_error(site, "`", name, "` must be named by the model's components (",
              paste0("\"", names_here, "\"", collapse = ", "), ")", shown_value(x))
  }
  full <- stats::setNames(rep("normal", length(names_here)), names_here)
  full[names(x)] <- vapply(x, check_choice, "", choices = choices, name = name, call = site)
  full
}

# The system variances (squared scales): NULL estimates all, or a vector named by component
# with NA for the ones to estimate.
pf_components_sysvar <- function(x, names_here, site) {
  out <- stats::setNames(rep(NA_real_, length(names_here)), names_here)
  if (is.null(x)) return(out)
  if (!is.numeric(x) || is.null(names(x)) || !all(names(x) %in% names_here) ||
      anyDuplicated(names(x)) || any(x[!is.na(x)] < 0) ||
      any(x[!is.na(x)] > pf_components_most_variance)) {
    arg_error(site, "`sysvar` must be NULL or a vector of variances from 0 to 1e100 named by the ",
              "model's components (", paste0("\"", names_here, "\"", collapse = ", "), ")",
              shown_value(x))
  }
  out[names(x)] <- as.double(x)
  out
}

# The state-space form as StructTS builds it: transition, initial state a (before the first
# observation) and its covariance, all of whose entries are 1e6 var(y) / 100.
pf_components_structure <- function(yv, trend, period) {
  ns <- if (period > 1L) period - 1L else 0L
  m <- trend + ns
  T <- matrix(0, m, m)
  T[1L, 1L] <- 1
  if (trend == 2L) T[1L, 2L] <- T[2L, 2L] <- 1
  if (ns > 0L) {
    s <- trend + 1L
    T[s, s:m] <- -1
    if (ns > 1L) T[cbind((s + 1L):m, s:(m - 1L))] <- 1
  }
  Z <- c(1, rep(0, trend - 1L), if (ns > 0L) c(1, rep(0, ns - 1L)))
  vx <- stats::var(yv, na.rm = TRUE) / 100
  list(T = T, Z = Z, a = c(yv[1L], rep(0, m - 1L)), P = matrix(1e6 * vx, m, m),
       Pn = matrix(0, m, m), h = 1, V = diag(0, m), vx = vx, m = m,
       noise_rows = c(1L, if (trend == 2L) 2L, if (ns > 0L) trend + 1L))
}

# The variances of the normal model with the same structure, the NA ones estimated by maximising
# the exact Kalman likelihood (stats::KalmanLike) over variances scaled by var(y) / 100, as
# StructTS does; and that log-likelihood.
pf_components_estimate <- function(yv, model, given, site) {
  vx <- model$vx
  nu <- sum(!is.na(yv))
  names(given)[length(given)] <- "epsilon"
  np <- length(given)
  minus_loglik <- function(p) {
    if (all(p == 0)) return(1000)
    mod <- model
    mod$V[cbind(model$noise_rows, model$noise_rows)] <- p[-np] * vx
    mod$h <- p[np] * vx
    k <- stats::KalmanLike(yv, mod, nit = -1L)
    # KalmanLike profiles the scale out: Lik = (log s2 + sumlog / nu) / 2 with s2 = ssq / nu.
    0.5 * k$s2 + k$Lik - 0.5 * log(k$s2)
  }
  mask <- is.na(given)
  start <- given / vx
  opt <- NULL
  if (any(mask)) {
    opt <- stats::optim(rep(1, sum(mask)), function(par) {
      p <- start
      p[mask] <- par
      minus_loglik(p)
    }, method = "L-BFGS-B", lower = 0, upper = Inf)
    if (opt$convergence > 0) {
      warning("the variances may not have converged: optim gave code ", opt$convergence, " (",
              opt$message, "); give `sysvar` and `obsvar`", call. = FALSE)
    }
    start[mask] <- opt$par
  }
  value <- minus_loglik(start)
  list(variances = pmax(start * vx, 0), optim = opt,
       loglik = -nu * value - 0.5 * nu * log(2 * pi))
}

# The smoothed components: the mixture over the smoothed lineages of their normal laws, its mean
# and its quantiles (found by bisection on the mixture's distribution function).
pf_components_summaries <- function(out, names_here, level, tb, y) {
  position <- c(level = 1L, slope = 2L, seasonal = 3L)
  alpha <- (1 - level) / 2
  lapply(stats::setNames(names_here, names_here), function(comp) {
    mu <- matrix(out$smooth_mean[, position[[comp]], ], ncol = dim(out$smooth_mean)[3L])
    sd <- sqrt(pmax(matrix(out$smooth_var[, position[[comp]], ],
                           ncol = dim(out$smooth_var)[3L]), 0))
    # A lineage with no spread left (a variance of 0) is a point at its mean.
    mixture_cdf <- function(x) rowMeans(stats::pnorm((x - mu) / pmax(sd, .Machine$double.xmin)))
    bound <- function(p) {
      lo <- apply(mu - 10 * sd, 1L, min)
      hi <- apply(mu + 10 * sd, 1L, max)
      for (i in 1:60) {
        mid <- (lo + hi) / 2
        below <- mixture_cdf(mid) < p
        lo[below] <- mid[below]
        hi[!below] <- mid[!below]
      }
      (lo + hi) / 2
    }
    mean <- rowMeans(mu)
    data <- cbind(mean = mean, lower = bound(alpha), upper = bound(1 - alpha),
                  sd = sqrt(rowMeans(sd^2 + mu^2) - mean^2))
    with_time_base(data, tb)
  })
}

print.pf_components <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Structural component model by particle filter\n")
  cat("Components:", paste(names(x$components), collapse = ", "), "\n")
  laws <- c(x$noise, observation = x$obsnoise)
  cat("Laws:", paste0(names(laws), " ", laws, collapse = ", "), "\n")
  cat("Variances (squared scales):\n")
  print(x$variances, digits = digits)
  cat("Log-likelihood", if (x$loglik_method == "exact") "(exact, Kalman)" else
    paste0("(particle, ", x$npart, " particles)"), ":", format(x$loglik, digits = digits), "\n")
  g <- x$grid_search
  if (!is.null(g)) {
    cat("Variances by the particle likelihood over a grid (", paste(g$gridded, collapse = ", "),
        "): ", nrow(g$points), " points, multipliers ", format(min(g$grid), digits = 2), " to ",
        format(max(g$grid), digits = 2), " of the normal estimates, seed ", g$seed,
        " at every point\n", sep = "")
    cat("Monte Carlo sd of the best point's log-likelihood: ", format(g$mc_sd, digits = digits),
        " (", length(g$replicates) + 1L, " seeds); within 2 sd of the best:\n", sep = "")
    print(g$within, digits = digits)
    if (length(g$edge) > 0L) {
      cat("The best point is at the edge of the grid for ", paste(g$edge, collapse = ", "),
          ": widen `grid`\n", sep = "")
    }
  }
  invisible(x)
}

summary.pf_components <- function(object, ...) {
  structure(list(fit = object, coef = coef(object), loglik = logLik(object),
                 aic = stats::AIC(object)), class = "summary.pf_components")
}

print.summary.pf_components <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(x$fit, digits = digits)
  cat("AIC:", format(x$aic, digits = digits), " (", attr(x$loglik, "df"),
      " estimated variances)\n", sep = "")
  invisible(x)
}

logLik.pf_components <- function(object, ...) {
  structure(object$loglik, df = sum(object$free), nobs = nobs(object), class = "logLik")
}

nobs.pf_components <- function(object, ...) sum(!is.na(as.numeric(object$y)))

coef.pf_components <- function(object, ...) object$variances

# The smoothed mean of a component (its columns mean, lower, upper with bands) on the time
# base of the series.
pf_components_column <- function(object, component, columns = "mean") {
  x <- unclass(as.matrix(object$components[[component]]))[, columns, drop = FALSE]
  with_time_base(if (length(columns) == 1L) as.numeric(x) else x, result_time_base(object))
}

fitted.pf_components <- function(object, component = NULL, bands = FALSE, ...) {
  check_no_dots(...)
  if (is.null(component)) {
    signal <- as.numeric(pf_components_column(object, "level"))
    if (!is.null(object$components$seasonal)) {
      signal <- signal + as.numeric(pf_components_column(object, "seasonal"))
    }
    return(with_time_base(signal, result_time_base(object)))
  }
  component <- check_choice(component, names(object$components), "component")
  pf_components_column(object, component,
                       if (isTRUE(bands)) c("mean", "lower", "upper") else "mean")
}

# "innovation": the standardised one-step innovations, as residuals(StructTS()) gives them for
# normal laws (the exact Kalman filter's) and otherwise the normal scores qnorm(PIT) of the
# particle filter's one-step predictive law; "response": y minus the smoothed signal.
residuals.pf_components <- function(object, type = c("innovation", "response"), ...) {
  check_no_dots(...)
  type <- check_choice(type, c("innovation", "response"), "type")
  r <- if (type == "response") as.numeric(object$y) - as.numeric(fitted(object)) else
    one_step_predictive(object)$innovation
  with_time_base(r, result_time_base(object))
}

as.data.frame.pf_components <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- data.frame(time = time_of(result_time_base(x), seq_along(x$y)), y = as.numeric(x$y))
  for (comp in names(x$components)) {
    block <- as.matrix(x$components[[comp]])[, c("mean", "lower", "upper"), drop = FALSE]
    colnames(block) <- c(comp, paste0(comp, c("_lower", "_upper")))
    out <- cbind(out, block)
  }
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

plot.pf_components <- function(x, ...) {
  comps <- names(x$components)
  old <- graphics::par(mfrow = c(length(comps), 1L), mar = c(3, 4, 1.5, 1))
  on.exit(graphics::par(old))
  for (comp in comps) {
    b <- unclass(as.matrix(x$components[[comp]]))
    tt <- numeric_time(result_time_base(x), seq_len(nrow(b)))
    graphics::plot(tt, b[, "mean"], type = "n", ylim = range(b[, c("lower", "upper")],
                   if (comp == "level") as.numeric(x$y), na.rm = TRUE), xlab = "", ylab = comp,
                   ...)
    graphics::polygon(c(tt, rev(tt)), c(b[, "lower"], rev(b[, "upper"])), col = "grey85",
                      border = NA)
    if (comp == "level" && is.null(x$components$seasonal))
      graphics::points(tt, as.numeric(x$y), pch = 20, cex = 0.5)
    graphics::lines(tt, b[, "mean"])
  }
  invisible(x)
}

# ---- the exact Kalman filter of normal laws ---------------------------------------------------

# The fit's model in the form of stats::KalmanLike (T, Z, a, P, V, h), with its variances.
pf_components_kalman_model <- function(object, variances = object$variances) {
  mod <- object$structure
  mod$V[cbind(mod$noise_rows, mod$noise_rows)] <- variances[names(object$noise)]
  mod$h <- variances[["epsilon"]]
  mod
}

# The Kalman filter of the normal model, step for step as stats::KalmanRun runs it from
# StructTS's start (a <- T a, P <- T P T' + V before every observation): the one-step
# predictive mean and sd of each observation and the filtered state after the last one.
pf_components_kalman <- function(object) {
  mod <- pf_components_kalman_model(object)
  y <- as.numeric(object$y)
  mean <- sd <- rep(NA_real_, length(y))
  a <- mod$a
  P <- mod$P
  for (t in seq_along(y)) {
    a <- drop(mod$T %*% a)
    P <- mod$T %*% P %*% t(mod$T) + mod$V
    if (is.na(y[t])) next
    M <- drop(P %*% mod$Z)
    f <- sum(mod$Z * M) + mod$h
    mean[t] <- sum(mod$Z * a)
    sd[t] <- sqrt(f)
    a <- a + M * (y[t] - mean[t]) / f
    P <- P - tcrossprod(M) / f
  }
  list(mean = mean, sd = sd, a = a, P = P, model = mod)
}

# The exact log-likelihood of the normal model with the given variances (named as the fit's),
# from stats::KalmanLike as pf_components() maximises it.
pf_components_exact_loglik <- function(object, variances) {
  y <- as.numeric(object$y)
  nu <- sum(!is.na(y))
  k <- stats::KalmanLike(y, pf_components_kalman_model(object, variances), nit = -1L)
  -nu * (0.5 * k$s2 + k$Lik - 0.5 * log(k$s2)) - 0.5 * nu * log(2 * pi)
}

# Whether all the fit's laws are normal (the model is then linear and Gaussian).
pf_components_normal <- function(object) all(c(object$noise, object$obsnoise) == "normal")

# The one-step predictive law of every observation (as one_step_predictive() gives it): for
# normal laws the exact Kalman filter's, otherwise the particle filter's (the mixture over the
# cloud of each particle's Kalman predictive normal given the variances it drew), whose
# distribution function at the observation gives the normal score qnorm(PIT) as innovation and
# whose centre (the mean of the particles' predictive means) is the one-step prediction.
pf_components_one_step <- function(object) {
  y <- as.numeric(object$y)
  if (pf_components_normal(object)) {
    k <- pf_components_kalman(object)
    return(normal_one_step(y, k$mean, k$sd))
  }
  tiny <- 1e-16
  pit <- object$one_step$pit
  list(mean = object$one_step$predicted, sd = rep(NA_real_, length(y)), pit = pit,
       innovation = stats::qnorm(pmin(pmax(pit, tiny), 1 - tiny)))
}

# Forecasts. With normal laws those of the exact Kalman filter from its state after the last
# observation (stats::KalmanForecast, as predict.StructTS gives them): a normal law with that mean
# and standard error. Otherwise from the joint law of the final filtered cloud: each path starts
# from a particle's Kalman law N(mean, cov) and runs the model forward with every noise drawn from
# its own law; the centre and spread are the paths' median and half the 15.87-84.13 % range.
predict.pf_components <- function(object, n.ahead = 1, npaths = 10000, level = c(80, 95),
                                  h = NULL, seed = NULL, ...) {
  check_no_dots(...)
  n.ahead <- forecast_steps(n.ahead, h)
  npaths <- check_count(npaths, "npaths", lower = 2, upper = 1e7)
  level <- check_level(level)
  if (pf_components_normal(object)) {
    k <- pf_components_kalman(object)
    mod <- k$model
    mod$a <- k$a
    mod$P <- k$P
    f <- stats::KalmanForecast(n.ahead, mod)
    return(normal_prediction(object, as.numeric(f$pred), sqrt(as.numeric(f$var)), level,
                             list(centre = "mean")))
  }
  seed <- forecast_seed(object, seed)
  s <- object$structure
  m <- s$m
  tails <- (1 - level / 100) / 2
  lower <- upper <- matrix(NA_real_, n.ahead, length(level),
                           dimnames = list(NULL, level_labels(level)))
  centre <- matrix(NA_real_, n.ahead, 2L)
  v <- object$variances
  with_seed(seed, {
    pick <- sample.int(ncol(object$final$mean), npaths, replace = TRUE)
    x <- matrix(0, m, npaths)
    for (j in unique(pick)) {
      at <- which(pick == j)
      e <- eigen(matrix(object$final$cov[, , j], m, m), symmetric = TRUE)
      root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), m)
      x[, at] <- object$final$mean[, j] + root %*% matrix(stats::rnorm(m * length(at)), m)
    }
    for (step in seq_len(n.ahead)) {
      x <- s$T %*% x
      for (k in seq_along(object$noise)) {
        comp <- names(object$noise)[k]
        x[s$noise_rows[k], ] <- x[s$noise_rows[k], ] +
          pf_components_laws[[object$noise[[comp]]]]$draw(npaths, v[[comp]], object)
      }
      yh <- colSums(s$Z * x) +
        pf_components_laws[[object$obsnoise]]$draw(npaths, v[["epsilon"]], object)
      lower[step, ] <- stats::quantile(yh, tails, names = FALSE, type = 7)
      upper[step, ] <- stats::quantile(yh, 1 - tails, names = FALSE, type = 7)
      qs <- stats::quantile(yh, c(0.1587, 0.5, 0.8413), names = FALSE, type = 7)
      centre[step, ] <- c(qs[2L], (qs[3L] - qs[1L]) / 2)
    }
  })
  tb <- object$time_base
  new_prediction(list(pred = future_time_base(centre[, 1L], tb),
                      se = future_time_base(centre[, 2L], tb),
                      lower = future_time_base(lower, tb), upper = future_time_base(upper, tb),
                      level = level, npaths = npaths, seed = seed,
                      centre = "median"), object)
}

# ---- broom-style summaries and ggplot2 ------------------------------------------------------
# (registered for generics::tidy, glance, augment and ggplot2::autoplot when those packages are
# installed, as for the other fits)

# How each variance was found: given, by the normal model's exact likelihood, or by the
# particle-likelihood grid.
pf_components_methods <- function(x) {
  out <- ifelse(x$free, "normal likelihood", "given")
  names(out) <- names(x$variances)
  if (!is.null(x$grid_search)) out[x$grid_search$gridded] <- "particle grid"
  out
}

tidy.pf_components <- function(x, ...) {
  check_no_dots(...)
  how <- pf_components_methods(x)
  g <- x$grid_search
  # The range of a grid estimate over the points within two Monte Carlo sd of the best.
  low <- high <- stats::setNames(rep(NA_real_, length(how)), names(how))
  if (!is.null(g)) {
    low[colnames(g$within)] <- g$within["from", ]
    high[colnames(g$within)] <- g$within["to", ]
  }
  data.frame(term = names(x$variances), estimate = unname(x$variances),
             law = unname(c(x$noise, epsilon = x$obsnoise)[names(x$variances)]),
             estimated = unname(x$free), method = unname(how), mc.low = unname(low),
             mc.high = unname(high), stringsAsFactors = FALSE)
}

glance.pf_components <- function(x, ...) {
  check_no_dots(...)
  n <- stats::nobs(x)
  df <- sum(x$free)
  g <- x$grid_search
  # logLik.se: 0 for the exact likelihood; for a particle likelihood the sd over seeds of a grid
  # search, NA when none was run.
  se <- if (x$loglik_method == "exact") 0 else if (!is.null(g)) g$mc_sd else NA_real_
  # noise and obsnoise as pf_trend's glance names them: one system law, or each component's.
  noise <- if (length(unique(x$noise)) == 1L) x$noise[[1L]] else
    paste0(names(x$noise), "=", x$noise, collapse = ", ")
  data.frame(nobs = n, trend = x$trend, period = x$period, npart = x$npart,
             lag = if (is.null(x$lag)) NA_integer_ else x$lag, logLik = x$loglik,
             logLik.se = se, logLik.method = x$loglik_method, AIC = -2 * x$loglik + 2 * df,
             BIC = -2 * x$loglik + log(n) * df,
             grid_points = if (is.null(g)) 0L else nrow(g$points), noise = noise,
             obsnoise = x$obsnoise, stringsAsFactors = FALSE)
}

augment.pf_components <- function(x, ...) {
  check_no_dots(...)
  fit <- as.numeric(fitted(x))
  out <- data.frame(time = time_of(result_time_base(x), seq_along(x$y)), y = as.numeric(x$y),
                    .fitted = fit, .resid = as.numeric(x$y) - fit,
                    .innov = one_step_predictive(x)$innovation)
  for (comp in names(x$components)) {
    b <- unclass(as.matrix(x$components[[comp]]))
    out[[paste0(".", comp)]] <- as.numeric(b[, "mean"])
    out[[paste0(".", comp, "_lower")]] <- as.numeric(b[, "lower"])
    out[[paste0(".", comp, "_upper")]] <- as.numeric(b[, "upper"])
  }
  out
}

# The panels of plot(): each component's smoothed mean in its band, the data beside the level
# when the model has no seasonal.
autoplot.pf_components <- function(object, col = "steelblue", main = NULL, xlab = "Time",
                                   ylab = NULL, ...) {
  check_no_dots(...)
  need_ggplot2()
  tb <- result_time_base(object)
  tt <- gg_time(tb, numeric_time(tb, seq_along(object$y)))
  comps <- names(object$components)
  band <- paste0(format(100 * object$level, drop0trailing = TRUE), " % band")
  bands <- do.call(rbind, lapply(comps, function(comp) {
    b <- unclass(as.matrix(object$components[[comp]]))
    data.frame(time = tt, mean = as.numeric(b[, "mean"]), lower = as.numeric(b[, "lower"]),
               upper = as.numeric(b[, "upper"]),
               panel = factor(comp, levels = comps), band = band, what = "smoothed mean")
  }))
  p <- ggplot2::ggplot() +
    ggplot2::geom_ribbon(gg_aes(x = "time", ymin = "lower", ymax = "upper", fill = "band"),
                         data = bands, alpha = 0.25) +
    ggplot2::geom_line(gg_aes(x = "time", y = "mean", colour = "what"), data = bands,
                       linewidth = 0.8)
  data_label <- NULL
  if (is.null(object$components$seasonal)) {
    data_label <- "data"
    points <- data.frame(time = tt, value = as.numeric(object$y), what = "data",
                         panel = factor("level", levels = comps))
    p <- p + ggplot2::geom_point(gg_aes(x = "time", y = "value", colour = "what"),
                                 data = points, size = 0.8, na.rm = TRUE)
  }
  title <- "Smoothed components"
  subtitle <- paste0(pf_components_law_label(object), "; ", band, "s")
  shown <- c(data_label, "smoothed mean")
  p + ggplot2::facet_wrap(ggplot2::vars(!!as.name("panel")), ncol = 1L, scales = "free_y") +
    ggplot2::scale_fill_manual(values = col, name = NULL) +
    ggplot2::scale_colour_manual(values = stats::setNames(c(if (length(data_label)) "grey25",
                                                            col), shown),
                                 breaks = shown, name = NULL) +
    gg_time_scale(tb) +
    gg_labs(title, main, xlab, ylab) +
    ggplot2::labs(subtitle = if (is.null(main)) subtitle)
}

# ---- the methods the other fits have ------------------------------------------------------------
# (forecast, accuracy, modeldf and tsdiag through the shared code of R/forecast.R and
# R/diagnostics.R, from one_step_predictive(); confint and vcov through R/inference.R)

# The laws in a few words: "normal laws", "Cauchy laws", or those that are not normal ("level
# Cauchy, observation t; others normal").
pf_components_law_label <- function(object) {
  laws <- c(object$noise, observation = object$obsnoise)
  shown <- ifelse(laws == "cauchy", "Cauchy", laws)
  if (length(unique(laws)) == 1L) return(paste(shown[[1L]], "laws"))
  heavy <- laws != "normal"
  paste0(paste(names(laws)[heavy], shown[heavy], collapse = ", "),
         if (!all(heavy)) "; others normal")
}

pf_components_method_name <- function(object) {
  sprintf("pf_components (%s)", pf_components_law_label(object))
}

# The exact likelihood of confint() and vcov() (as exact_likelihood() describes it): the Kalman
# filter's, which is the likelihood of the fit with normal laws only. The variances of other laws
# are estimated on a grid of the particle likelihood (or by the normal model's likelihood, which is
# not theirs), which has no curvature to read.
pf_components_likelihood <- function(object, call) {
  if (!pf_components_normal(object)) {
    how <- if (!is.null(object$grid_search)) {
      paste0("the variances of its heavy-tailed laws come from a grid of the particle ",
             "likelihood, whose Monte Carlo error hides its curvature; tidy() gives, as mc.low ",
             "and mc.high, the range of the grid points within two Monte Carlo sd of the best")
    } else {
      "its variances were given or found by the normal model's likelihood, which is not its own"
    }
    arg_error(call, "confidence intervals need the exact likelihood, which a fit has with ",
              "normal laws only (this one has ", pf_components_law_label(object), "): ", how)
  }
  free <- names(object$variances)[object$free]
  if (!length(free)) {
    arg_error(call, "no parameter of this fit was estimated (all were given), so there is ",
              "nothing to give an interval for")
  }
  v <- object$variances
  from <- function(u) exp(unlist(u))
  list(free = free, est = v[free], to = function(p) log(unlist(p)), from = from,
       loglik = function(u) {
         w <- v
         w[free] <- from(u)
         pf_components_exact_loglik(object, w)
       }, lower = rep(0, length(free)), upper = rep(Inf, length(free)))
}

# Series from the fitted model, started at the smoothed state of the first time (level and slope
# drawn from their smoothed normal laws there; the seasonal states, s(1), s(0), ..., those the
# smoothed seasonal takes a period later, season by season), every noise drawn from its law.
simulate.pf_components <- function(object, nsim = 1, seed = NULL, ...) {
  check_no_dots(...)
  s <- object$structure
  n <- length(object$y)
  v <- object$variances
  first <- function(comp) unclass(as.matrix(object$components[[comp]]))[1L, ]
  start_mean <- numeric(s$m)
  start_sd <- numeric(s$m)
  start_mean[1L] <- first("level")[["mean"]]
  start_sd[1L] <- first("level")[["sd"]]
  if (object$trend == 2L) {
    start_mean[2L] <- first("slope")[["mean"]]
    start_sd[2L] <- first("slope")[["sd"]]
  }
  if (object$period > 1L) {
    seasonal <- as.numeric(unclass(as.matrix(object$components$seasonal))[, "mean"])
    lags <- seq_len(object$period - 1L) - 1L            # s(1 - k), k = 0, ..., period - 2
    at <- ifelse(lags == 0L, 1L, 1L - lags + object$period)
    start_mean[object$trend + seq_along(lags)] <- ifelse(at <= n, seasonal[pmin(at, n)], 0)
  }
  simulate_fit(object, nsim, seed, function() {
    x <- start_mean + start_sd * stats::rnorm(s$m)
    out <- numeric(n)
    for (t in seq_len(n)) {
      if (t > 1L) {
        x <- drop(s$T %*% x)
        for (k in seq_along(object$noise)) {
          comp <- names(object$noise)[k]
          x[s$noise_rows[k]] <- x[s$noise_rows[k]] +
            pf_components_laws[[object$noise[[comp]]]]$draw(1L, v[[comp]], object)
        }
      }
      out[t] <- sum(s$Z * x)
    }
    out + pf_components_laws[[object$obsnoise]]$draw(n, v[["epsilon"]], object)
  })
}
