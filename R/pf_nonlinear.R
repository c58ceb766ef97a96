# Particle filter and fixed-lag smoother for the nonlinear benchmark model, with its exact
# counterpart on a lattice (grid_nonlinear.R)
#   x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),  v(t) ~ N(0, sysvar),
#   y(t) = x(t)^2 / 20 + e(t),  e(t) ~ N(0, obsvar),  x(0) ~ N(0, 5).

pf_nonlinear <- function(y, obsvar = 1, sysvar = 10, npart = 10000, lag = NULL, range = NULL,
                         seed = NULL, replicates = 1, search_npart = NULL,
                         method = c("particle", "exact"), parallel = c("auto", "future", "session")) {
  site <- sys.call()
  method <- check_choice(method, c("particle", "exact"), "method", call = site)
  # search_npart is accepted for older calls and unused: the estimation needs no particles.
  particle_fit(function(yv) {
    pf_nonlinear_model(yv, obsvar, sysvar, site, method)
  }, y, npart, lag, range, seed, replicates, search_npart = NULL, call = match.call(),
  site = site, parallel = parallel)
}

# The declaration of the nonlinear model (particle_fit) for the series yv; `site` is the user's
# call, named in the errors.
pf_nonlinear_model <- function(yv, obsvar, sysvar, site, method = "particle") {
  check_pf_scale(yv, "values", estimated = FALSE, call = site)
  list(class = "pf_nonlinear", routine = quote(C_pftnlomp), flags = list(), shift = NULL,
       pars = list(obsvar = given_or_null(obsvar, "obsvar", lower = 0, open_lower = TRUE,
                                          call = site),
                   sysvar = given_or_null(sysvar, "sysvar", call = site)),
       arguments = function(pars, y, npart, lag, range, seed) {
         list(y = y, nobs = length(y), npart = npart, lag = lag, obsvar = pars$obsvar,
              sysvar = pars$sysvar, lower = range[1L], upper = range[2L], seed = seed,
              quant = double(8 * length(y)), loglik = 0)
       },
       search_range = function(ys) c(-1, 1),
       # The free variances maximise the exact likelihood of the grid filter (grid_nonlinear.R).
       estimate = function(ys, free, pars, loglik_at, npart, seed) {
         grid_nonlinear_fit(ys, free, pars, advice = "give `obsvar` or `sysvar`", call = site)
       },
       default_range = function(ys, pars, run, npart, lag, seed) {
         pf_nonlinear_range(yv, pars$obsvar)
       },
       exact_loglik = function(ys, pars) {
         # Without system noise the lattice has no kernel: the particle estimate stays.
         if (!(pars$sysvar > 0)) return(NULL)
         exact <- grid_nonlinear_loglik(ys, pars$obsvar, pars$sysvar)
         if (is.finite(exact)) return(exact)
         warning("the exact log-likelihood could not be computed (", attr(exact, "reason"),
                 "); logLik is the particle estimate", call. = FALSE)
         NULL
       },
       method = method,
       exact = function(ys, pars, lag) pf_nonlinear_exact(ys, pars, lag, method, site),
       check = list(advice = "a larger `obsvar` or `sysvar`, method = \"exact\", or more particles",
                    what = "state", exact = TRUE, exact_loglik = TRUE),
       fields = function(pars) list(obsvar = pars$obsvar, sysvar = pars$sysvar))
}

# The exact quantiles of the state at the run's lag (grid_nonlinear.R), as list(quantiles,
# note), skipped with a note (an error naming `method` with method = "exact") when the lattice
# cannot hold the model or its work, cells x the kernel's band x (lag + 1) x n, is beyond
# exact_work_limit; a lattice beyond the memory limit is always an error.
pf_nonlinear_exact <- function(ys, pars, lag, method, call) {
  n <- length(ys)
  skip <- function(why) {
    if (method == "exact") arg_error(call, "method = \"exact\" is not available here: ", why)
    list(quantiles = NULL, note = paste("exact quantiles skipped:", why))
  }
  if (!(pars$sysvar > 0)) return(skip("`sysvar` is 0, so the state has no lattice kernel"))
  sizes <- grid_nonlinear_call(ys, grid_nonlinear_model(pars$obsvar, pars$sysvar))
  if (sizes$reason != 0L) return(skip(grid_reasons[sizes$reason]))
  # The filtered and predictive laws of every time, the outputs.
  check_memory(c(lattice = 16 * n * sizes$cells, outputs = 8 * 20 * n),
               paste0("the exact quantiles of this series (`method`; a lattice of ",
                      format(sizes$cells, big.mark = ","), " cells at each of ", n, " times)"),
               call = call)
  band <- min(sizes$cells, 20 * sqrt(pars$sysvar) / sizes$cell_width)
  work <- sizes$cells * band * n * (min(lag, n) + 1)
  if (work > exact_work_limit) {
    return(skip(sprintf("%.2g products of lattice cells (lag %d), more than %.0e", work, lag,
                        exact_work_limit)))
  }
  ex <- grid_nonlinear_exact(ys, pars$obsvar, pars$sysvar, lag = lag)
  if (is.null(ex$quantiles)) return(skip(ex$reason))
  list(quantiles = ex$quantiles, note = NULL)
}

# Default histogram range, symmetric about 0: since y = x^2 / 20 + e, a state of magnitude |x|
# needs an observation near x^2 / 20, so |x| <= sqrt(20 (max y + 4 sd(e))) covers the states
# that the data support; a tenth more leaves room for the tails.
pf_nonlinear_range <- function(yv, obsvar) {
  bound <- 1.1 * sqrt(20 * (max(yv, 0, na.rm = TRUE) + 4 * sqrt(obsvar)))
  c(-bound, bound)
}

pf_nonlinear_title <- c("Particle filter, nonlinear benchmark model",
                        "  x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t)",
                        "  y(t) = x(t)^2 / 20 + e(t)")

pf_title.pf_nonlinear <- function(x) pf_nonlinear_title

pf_parameters.pf_nonlinear <- function(x) c(obsvar = x$obsvar, sysvar = x$sysvar)

# The observation's smoothed signal E[x(t)^2 | y] / 20 under the distribution that each row of
# quantiles describes (the median of x would be useless: the smoothed distribution is often
# bimodal about 0, since y depends on x^2).
pf_signal.pf_nonlinear <- function(x) {
  with_time_base(quantile_mean_square(x$quantiles) / 20, result_time_base(x))
}

print.pf_nonlinear <- particle_print

summary.pf_nonlinear <- particle_summary

print.summary.pf_nonlinear <- print_particle_summary

# Two panels: the observations, and the smoothed state with its bands (the state is on another
# scale than the data). `true_state`, when known (a simulation), is drawn over the bands. `main`
# and `ylab` hold one entry per panel drawn; `ylim` is the state panel's unless it is a list of
# one range per panel.
plot.pf_nonlinear <- function(x, true_state = NULL, which = c("observations", "state"),
                              main = NULL, xlab = NULL, ylab = NULL, xlim = NULL, ylim = NULL,
                              type = "l", col = "steelblue", legend = "auto", ...) {
  check_legend(legend)
  tb <- result_time_base(x)
  tt <- numeric_time(tb, seq_len(x$nobs))
  q <- quantile_matrix(x$quantiles)
  check_true_state(true_state, x$nobs)
  which <- unique(vapply(which, check_choice, character(1), c("observations", "state"),
                         "which"))
  panels <- length(which)
  titles <- c(observations = "Nonlinear benchmark model: observations",
              state = "Smoothed state: median and 68/95/99.7 % bands")
  ylabs <- c(observations = "y", state = "x")
  ylims <- if (is.list(ylim)) rep_len(ylim, panels) else
    lapply(which, function(w) if (w == "state") ylim else NULL)
  if (is.null(xlab)) xlab <- "Time"
  if (is.null(xlim)) xlim <- base::range(tt)
  dots <- list(...)
  calendar <- use_calendar_axis(tb, dots)
  if (calendar) dots$xaxt <- "n"
  if (panels == 2L) {
    old <- graphics::par(mfrow = c(2L, 1L), mar = c(4, 4, 2.5, 1))
    on.exit(graphics::par(old))
  }
  for (i in seq_len(panels)) {
    labels <- list(main = panel_title(main, i, panels, titles[[which[i]]]), xlab = xlab,
                   ylab = panel_title(ylab, i, panels, ylabs[[which[i]]]), xlim = xlim)
    if (which[i] == "observations") {
      yv <- as.numeric(x$y)
      do.call(graphics::plot, c(list(tt, yv, type = type, col = "grey25"), labels,
                                list(ylim = if (is.null(ylims[[i]])) {
                                  base::range(yv, finite = TRUE)
                                } else ylims[[i]]), dots))
      if (calendar) calendar_axis(tb)
    } else {
      yl <- ylims[[i]]
      if (is.null(yl)) {
        yl <- base::range(q, true_state, finite = TRUE)
        yl[2L] <- yl[2L] + 0.15 * diff(yl)   # room for the legend
      }
      do.call(graphics::plot, c(list(tt, q[, 4L], type = "n"), labels, list(ylim = yl), dots))
      if (calendar) calendar_axis(tb)
      pf_draw_bands(tt, q, col = col)
      show <- pf_covered_points(tt, q, true_state)
      if (!is.null(true_state)) {
        graphics::points(tt, as.numeric(true_state), pch = 20, cex = 0.6, col = "firebrick")
        args <- pf_band_legend_args("true state", col)
        args$col[1L] <- "firebrick"
      } else {
        args <- pf_band_legend_args("", col)
        for (nm in c("legend", "col", "lty", "lwd", "pch", "pt.cex")) args[[nm]] <- args[[nm]][-1L]
      }
      do.call(place_legend, c(list(legend, show$x, show$y), args,
                              list(horiz = TRUE, positions = pf_legend_positions)))
    }
  }
  invisible(x)
}

logLik.pf_nonlinear <- particle_logLik

coef.pf_nonlinear <- particle_coef

fitted.pf_nonlinear <- particle_fitted

residuals.pf_nonlinear <- particle_residuals

nobs.pf_nonlinear <- particle_nobs

as.data.frame.pf_nonlinear <- particle_data_frame

# The state h steps ahead through the model's own recursion, at the times nobs + h, and the
# observation x^2 / 20 + e.
predict.pf_nonlinear <- function(object, n.ahead = 1, npaths = 10000, level = c(80, 95),
                                 h = NULL, seed = NULL, ...) {
  check_no_dots(...)
  n.ahead <- forecast_steps(n.ahead, h)
  sdsys <- sqrt(object$sysvar)
  pf_predict(object, n.ahead, npaths, level,
             advance = function(x, h) {
               0.5 * x + 25 * x / (1 + x^2) + 8 * cos(1.2 * (object$nobs + h)) +
                 stats::rnorm(length(x), sd = sdsys)
             },
             observe = function(x) x^2 / 20 + stats::rnorm(length(x), sd = sqrt(object$obsvar)),
             seed = seed)
}

tidy.pf_nonlinear <- particle_tidy
glance.pf_nonlinear <- function(x, ...) particle_glance(x, ...)
