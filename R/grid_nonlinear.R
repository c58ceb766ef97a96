# The exact likelihood and marginals of the nonlinear benchmark model
#   x(t) = 0.5 x + 25 x / (1 + x^2) + 8 cos(1.2 t) + v,  y = x^2 / 20 + e,  x(0) ~ N(0, 5),
# by the point-mass (grid) filter of the compiled library (src/grid/nonlinear.h): a bounded
# lattice that holds the state's law (its half width from the dynamics, the start and the data),
# cells a third of the narrowest scale of the laws. Deterministic; the log-likelihood is within
# a few 1e-4 of a brute-force lattice (and of one twice as fine) on the series of the tests.

# The model list of the library's entry.
grid_nonlinear_model <- function(obsvar, sysvar, refine = 1, widen = 1, lag = -1,
                                 summaries = FALSE) {
  list(obsvar = as.double(obsvar), sysvar = as.double(sysvar), refine = as.double(refine),
       widen = as.double(widen), max_cells = grid_max_cells, lag = as.double(lag),
       summaries = isTRUE(summaries))
}

# One call with the poll hook armed (Ctrl-C stops it).
grid_nonlinear_call <- function(y, model) {
  polled <- with_poll_hook(function() .Call(C_quavlen_grid_nonlinear, as.double(y), model))
  if (polled$stopped) raise_interrupt()
  polled$value
}

# The log-likelihood of y; -Inf with attribute "reason" for variances outside (0, Inf), a
# lattice beyond grid_max_cells, or an observation no predictive mass reaches.
grid_nonlinear_loglik <- function(y, obsvar, sysvar, refine = 1, widen = 1) {
  out <- grid_nonlinear_call(y, grid_nonlinear_model(obsvar, sysvar, refine, widen))
  if (out$reason == 0L) return(out$loglik)
  structure(-Inf, reason = grid_reasons[out$reason])
}

# The exact filtered and smoothed (fixed lag `lag`, or full with lag >= length(y)) marginals
# of the state and the one-step predictive distribution function at each observation, in the
# layout of grid_trend_exact.
grid_nonlinear_exact <- function(y, obsvar, sysvar, lag = length(y), refine = 1, widen = 1) {
  out <- grid_nonlinear_call(y, grid_nonlinear_model(obsvar, sysvar, refine, widen, lag = lag,
                                                     summaries = TRUE))
  if (out$reason != 0L) return(list(loglik = -Inf, reason = grid_reasons[out$reason]))
  name <- function(q) {
    colnames(q) <- pf_quantile_names
    q
  }
  list(loglik = out$loglik, reason = NULL, quantiles = name(out$smoothed),
       filtered = name(out$filtered), mean = out$smoothed_mean, sd = out$smoothed_sd,
       filtered_mean = out$filtered_mean, filtered_sd = out$filtered_sd, pit = out$pit,
       cell_width = out$cell_width, cells = out$cells)
}

# The log variances searched lie within this many units of the benchmark values' logarithms.
grid_nonlinear_bound <- 25

# Maximum likelihood of the free variances (`free`, names in pars; `pars` holds the given
# ones) by the grid likelihood: the best of a few starts about the benchmark values (obsvar 1,
# sysvar 10) and the data's own scale, then Nelder-Mead (Brent for one) over the log variances.
# Returns the list pf_nonlinear stores as `estimation`.
grid_nonlinear_fit <- function(y, free, pars, advice, call = sys.call(-1)) {
  spread <- max(stats::var(y, na.rm = TRUE), 1e-8, na.rm = TRUE)
  base <- list(obsvar = 1, sysvar = 10)
  starts <- list(base, list(obsvar = spread / 4, sysvar = 10), list(obsvar = 0.25, sysvar = 10),
                 list(obsvar = 1, sysvar = 2.5), list(obsvar = 1, sysvar = 40))
  starts <- lapply(starts, function(s) {
    for (nm in names(pars)) if (!is.null(pars[[nm]])) s[[nm]] <- pars[[nm]]
    s
  })
  starts <- unique(starts)
  centre <- log(unlist(base[free]))
  from <- function(u) {
    p <- pars
    for (i in seq_along(free)) p[[free[i]]] <- exp(u[[i]])
    p
  }
  record <- list()
  # One progress step per evaluation, of the usual number (Brent about 20, Nelder-Mead about 45
  # a variance).
  progress <- progress_steps(length(starts) + if (length(free) == 1L) 20L else 45L * length(free),
                             estimate = TRUE)
  objective <- function(u) {
    if (any(abs(u - centre) > grid_nonlinear_bound)) return(Inf)
    p <- from(u)
    ll <- grid_nonlinear_loglik(y, p$obsvar, p$sysvar)
    record[[length(record) + 1L]] <<- c(unlist(p[free]), loglik = ll)
    progress$step()
    if (is.finite(ll)) -ll else Inf
  }
  values <- vapply(starts, function(s) objective(log(unlist(s[free]))), numeric(1))
  if (!any(is.finite(values))) {
    arg_error(call, "no starting point of the estimation has a finite likelihood; ", advice)
  }
  best <- log(unlist(starts[[which.min(values)]][free]))
  value <- min(values)
  o <- if (length(free) == 1L) {
    stats::optim(best, objective, method = "Brent", lower = best - 10, upper = best + 10,
                 control = list(reltol = grid_fit_reltol))
  } else {
    stats::optim(best, objective, method = "Nelder-Mead",
                 control = list(reltol = grid_fit_reltol, maxit = 400L))
  }
  if (o$value < value) {
    best <- o$par
    value <- o$value
  }
  progress$done()
  profile <- as.data.frame(do.call(rbind, record))
  list(estimates = unlist(from(best)[free]), method = "grid",
       how = paste0("the grid filter's exact likelihood (", if (length(free) == 1L) "Brent" else
                      "Nelder-Mead", " over the log variances, from the best of a few starts)"),
       loglik = -value,
       evaluations = length(record),
       profile = profile[order(-profile$loglik), , drop = FALSE])
}
