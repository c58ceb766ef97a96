# The exact likelihood, filtered and smoothed marginals of the trend model
#   x(t) = x(t-1) + v(t), y(t) = x(t) + e(t),
# for any of its system noises v and observation noises e, by the point-mass (grid) filter of the compiled library
# (src/grid). The level is one-dimensional, so its law is held as masses on a lattice; the
# result is deterministic and converges to the exact one as the cells shrink. The cell width
# keeps the log-likelihood within about 1e-4 of its limit for Cauchy and mixture noise and within
# 1e-8 of the exact Kalman likelihood for normal noise; every sum is a direct sum of non-negative
# terms (with a log-domain form where they underflow), so no round-off swamps a far tail.

grid_fit_reltol <- 1e-8        # Nelder-Mead's relative tolerance on the log-likelihood
grid_coarse_reltol <- 1e-7     # the same on the wide cells, whose likelihood is only within
                               # about 2e-3 of the reported one: the polish takes it from there
grid_max_cells <- 2e6          # the largest window: beyond it the log-likelihood is -Inf

# Why a grid log-likelihood is -Inf, by the library's reason code.
grid_reasons <- c("parameters outside the model's domain",
                  "an observation that no predictive mass reaches",
                  "a lattice window beyond the largest allowed",
                  "the call was interrupted")

# The model list of the library's grid entry: each of the three laws (`laws`, as trend_laws
# gives them) by its row's name and its parameter vector from the list `p` (obsvar, sysvar,
# initvar and the rows' own parameters: law_vector, R/pf_trend.R).
grid_trend_model <- function(laws, p, refine = 1, lag = -1, summaries = FALSE) {
  list(system = laws$noise$name, system_parameters = law_vector(laws$noise, "sysvar", p),
       observation = laws$obsnoise$name,
       observation_parameters = law_vector(laws$obsnoise, "obsvar", p),
       init = laws$init$name, init_parameters = law_vector(laws$init, NULL, p),
       refine = as.double(refine), max_cells = grid_max_cells, lag = as.double(lag),
       summaries = isTRUE(summaries))
}

# One call of the grid filter of y (NA missing) under `model` (grid_trend_model), with the
# poll hook armed so that Ctrl-C stops it.
grid_trend_call <- function(y, model) {
  polled <- with_poll_hook(function() .Call(C_quavlen_grid_trend, as.double(y), model))
  if (polled$stopped) raise_interrupt()
  polled$value
}

# The log-likelihood of y under the trend model of `laws` at the parameters `p`. `refine`
# divides the cell width (for convergence checks). Returns -Inf for parameters outside the
# model's domain, when an observation has no predictive mass within the windows' reach, or when
# a window would exceed grid_max_cells; attribute "reason" then says which.
grid_loglik <- function(y, laws, p, refine = 1) {
  out <- grid_trend_call(y, grid_trend_model(laws, p, refine))
  if (out$reason == 0L) return(out$loglik)
  structure(-Inf, reason = grid_reasons[out$reason])
}

# grid_loglik with the laws by name and every parameter an argument (for the tests and the
# inference's profiles): `sysvar` is the variance (the squared scale for Cauchy noise) of the
# first component, `mixprob` its probability and `mixvar` the second component's variance,
# `sysdf` the t noise's degrees of freedom;
# `init` the initial law for x(0): "uniform" over the range of y, "normal" or "cauchy" about 0
# with variance (squared scale) initvar, or "zero". `obsnoise` is the observation law: `obsvar`
# its variance (the squared scale for Cauchy and t; the first component's variance for the
# mixture), `obsdf` the t law's degrees of freedom, `obsmixprob` the mixture's first
# probability and `obsmixvar` its second variance. A parameter a law does not read is ignored.
grid_trend_loglik <- function(y, obsvar, sysvar, noise = "normal", mixprob = 1, mixvar = 0,
                              init = "uniform", initvar = 0, refine = 1, obsnoise = "normal",
                              obsdf = 4, obsmixprob = 1, obsmixvar = 1, sysdf = 4) {
  pars <- c(obsvar, sysvar, mixprob, mixvar, initvar, refine, obsdf, obsmixprob, obsmixvar,
            sysdf)
  if (length(pars) != 10L || !is.numeric(pars)) return(-Inf)
  grid_loglik(y, trend_laws(noise, obsnoise, init),
              list(obsvar = obsvar, sysvar = sysvar, mixprob = mixprob, mixvar = mixvar,
                   sysdf = sysdf, initvar = initvar, obsdf = obsdf, obsmixprob = obsmixprob,
                   obsmixvar = obsmixvar), refine)
}

# The exact filtered and smoothed marginals of the level (fixed lag `lag`, or full smoothing
# with lag >= length(y)) and the one-step predictive distribution function at each observation:
# list(loglik, reason, quantiles (n x 7, smoothed), filtered (n x 7), mean, sd, filtered_mean,
# filtered_sd, pit, cell_width). An -Inf log-likelihood comes with reason (text) and no
# marginals.
grid_exact <- function(y, laws, p, lag = length(y), refine = 1) {
  grid_exact_result(grid_trend_call(y, grid_trend_model(laws, p, refine, lag = lag,
                                                        summaries = TRUE)))
}

# grid_exact with the laws by name and the parameters as arguments, as grid_trend_loglik.
grid_trend_exact <- function(y, obsvar, sysvar, noise = "normal", mixprob = 1, mixvar = 0,
                             init = "uniform", initvar = 0, lag = length(y), refine = 1,
                             obsnoise = "normal", obsdf = 4, obsmixprob = 1, obsmixvar = 1,
                             sysdf = 4) {
  grid_exact(y, trend_laws(noise, obsnoise, init),
             list(obsvar = obsvar, sysvar = sysvar, mixprob = mixprob, mixvar = mixvar,
                  sysdf = sysdf, initvar = initvar, obsdf = obsdf, obsmixprob = obsmixprob,
                  obsmixvar = obsmixvar), lag, refine)
}

# The marginals of a grid call with summaries (the list of the library's entry), named as
# grid_trend_exact returns them; -Inf with the reason where the call has no answer.
grid_exact_result <- function(out) {
  if (out$reason != 0L) {
    return(list(loglik = -Inf, reason = grid_reasons[out$reason]))
  }
  name <- function(q) {
    colnames(q) <- pf_quantile_names
    q
  }
  list(loglik = out$loglik, reason = NULL, quantiles = name(out$smoothed),
       filtered = name(out$filtered), mean = out$smoothed_mean, sd = out$smoothed_sd,
       filtered_mean = out$filtered_mean, filtered_sd = out$filtered_sd, pit = out$pit,
       cell_width = out$cell_width, cells = out$cells)
}

# The exact one-step predictive distribution function of each observation of a pf_trend fit
# (or of the series `y` under it): P(y(t) <= y | y(1..t-1)), NA at missing values, for
# innovation residuals (qnorm of it is standard normal under the model). The fit's own initial
# law and shift are used.
exact_filter <- function(fit, y = NULL, lag = NULL) {
  if (!inherits(fit, "pf_trend")) stop("`fit` must be a pf_trend fit", call. = FALSE)
  yv <- if (is.null(y)) as.numeric(fit$y) else as.numeric(y)
  shift <- if (is.null(fit$initmean)) 0 else fit$initmean
  out <- grid_exact(yv - shift, fit_laws(fit), fit_grid_pars(fit),
                    lag = if (is.null(lag)) fit$lag else lag)
  if (!is.null(out$quantiles)) {
    out$quantiles <- out$quantiles + shift
    out$filtered <- out$filtered + shift
    out$mean <- out$mean + shift
    out$filtered_mean <- out$filtered_mean + shift
  }
  out
}

# The parameters of a fit as the grid filter reads them: its laws' and its initial law's.
fit_grid_pars <- function(fit) {
  c(as.list(pf_parameters(fit)), list(initvar = if (is.null(fit$initvar)) 0 else fit$initvar))
}

# The starting points of the grid estimation: the centre (the Kalman estimates and the laws'
# own centres) and the variants each law's row gives.
grid_fit_starts <- function(y, pars, laws) {
  centre <- pf_trend_centres(y, pars, laws$noise$name)
  # A heavy-tailed observation law's squared scale is below the variance of normal noise fitted
  # to the same data; the mixture's calm component too, its wide one well above.
  kalman_obsvar <- centre$obsvar
  if (is.null(pars$obsvar)) centre$obsvar <- centre$obsvar * laws$obsnoise$start_scale
  centre <- c(centre, laws$noise$centre(pars), laws$obsnoise$centre(pars, kalman_obsvar))
  vary <- function(...) {
    start <- centre
    changes <- list(...)
    start[names(changes)] <- changes
    start
  }
  c(list(centre), laws$noise$starts(centre, pars, vary),
    laws$obsnoise$starts(vary, kalman_obsvar))
}

# Maximum likelihood of the free parameters of the trend model with Cauchy or mixture noise by
# the grid likelihood: Nelder-Mead (Brent for one) over the log variances and the logit of
# mixprob, from the best of a few starts (the normal-noise Kalman estimates and variants at the
# data's scale, and for the mixture the nested normal model, whose two components are equal),
# then once more from its end. The result is never below the best start, so a mixture fit is
# never below the nested normal model's likelihood (under the same initial law) by more than
# the grid's error.
# `pars` holds the given parameters (NULL for free ones). Returns the list that pf_trend stores
# as `estimation`.
grid_trend_fit <- function(y, free, pars, laws, initvar, advice, call = sys.call(-1)) {
  starts <- grid_fit_starts(y, pars, laws)
  kinds <- lapply(free, function(nm) pf_parameter_kinds[[pf_trend_parameters[[nm]]$kind]])
  to <- function(p) {
    vapply(stats::setNames(seq_along(free), free), function(i) kinds[[i]]$to(p[[free[i]]]),
           numeric(1))
  }
  from <- function(u) {
    p <- pars
    for (i in seq_along(free)) p[[free[i]]] <- kinds[[i]]$from(u[[i]])
    p
  }
  refine <- 1
  loglik <- function(p) grid_loglik(y, laws, c(p, list(initvar = initvar)), refine)
  scale <- max(stats::var(diff(y), na.rm = TRUE), stats::var(y, na.rm = TRUE), 1e-300,
               na.rm = TRUE)
  # Each coordinate stays within its kind's bound of its middle.
  bounds <- vapply(kinds, `[[`, numeric(1), "bound")
  middle <- vapply(kinds, function(k) k$middle(scale), numeric(1))
  record <- list()
  # One progress step per evaluation, of the usual number (about 45 a free parameter).
  progress <- progress_steps(length(starts) + 45L * length(free), estimate = TRUE)
  # Each search begins at the best point so far, which the last call has just evaluated on the
  # same cells: that value is reused.
  last <- list(u = NULL, refine = NULL, value = NULL)
  objective <- function(u) {
    if (any(abs(u - middle) > bounds)) return(Inf)
    if (identical(u, last$u) && identical(refine, last$refine)) return(last$value)
    p <- from(u)
    value <- -loglik(p)
    record[[length(record) + 1L]] <<- c(unlist(p[free]), loglik = -value, cells = 1 / refine)
    progress$step()
    value <- if (is.finite(value)) value else Inf
    last <<- list(u = u, refine = refine, value = value)
    value
  }
  # The first search runs on cells twice as wide (the likelihood within about 2e-3), the second
  # from its end on the reported cells.
  refine <- 0.5
  values <- vapply(starts, function(s) objective(to(s)), numeric(1))
  if (!any(is.finite(values))) {
    arg_error(call, "no starting point of the estimation has a finite likelihood; ", advice)
  }
  best <- to(starts[[which.min(values)]])
  value <- min(values)
  for (round in 1:2) {
    if (round == 2L) {
      refine <- 1
      value <- objective(best)
    }
    o <- if (length(free) == 1L) {
      # One coordinate: Brent's method within 15 (then 1) units of the best point so far.
      width <- if (round == 1L) 15 else 1
      stats::optim(best, objective, method = "Brent", lower = best - width, upper = best + width,
                   control = list(reltol = grid_fit_reltol))
    } else {
      # Nelder-Mead's first simplex has edges of 0.1 about a start at 0: the search runs in
      # steps of `stride` about the best point, 0.5 (a factor 1.65 in a variance) on the wide
      # cells, then 0.1 to polish on the reported ones.
      stride <- if (round == 1L) 10 else 0.5
      origin <- best
      reltol <- if (round == 1L) grid_coarse_reltol else grid_fit_reltol
      found <- stats::optim(numeric(length(best)), function(d) objective(origin + stride * d),
                            method = "Nelder-Mead",
                            control = list(reltol = reltol, maxit = 200L * length(free)))
      list(par = origin + stride * found$par, value = found$value)
    }
    if (o$value < value) {
      best <- o$par
      value <- o$value
    }
  }
  progress$done()
  profile <- as.data.frame(do.call(rbind, record))
  profile$cells <- ifelse(profile$cells == 1, "reported", "double")
  list(estimates = unlist(from(best)[free]), method = "grid", loglik = -value,
       evaluations = length(record),
       profile = profile[order(profile$cells != "reported", -profile$loglik), , drop = FALSE])
}
