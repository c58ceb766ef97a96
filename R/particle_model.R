# The pipeline of the particle models. A model function (pf_trend, pf_nonlinear) checks its own
# arguments and declares its model; particle_fit() does the rest the same way for every model:
# the common checks, the estimation of the free parameters, the histogram range, the run with
# its replicates and the checks of what it returned, and the fit. The methods that do not depend
# on the model are here too; the model's file gives the rest (its title, parameters, fitted
# values, plot and forecasts).
#
# A declaration is a list:
#   class          the class of the fit
#   routine        the name of the registered routine as a symbol (quote(C_pfiltomp)), looked up
#                  where the call runs: the routine's object holds an address that does not
#                  survive the trip to a worker process of the search
#   arguments(pars, y, npart, lag, range, seed)  the routine's arguments in its order (nobs,
#                  npart, quant and loglik among them)
#   flags          named list of the routine's flags that change its storage (pfiltomp's
#                  noisetype), list() for none (pf_storage)
#   pars           named list of the parameters that the likelihood tunes, NULL for a free one
#   shift          NULL, or the number that the series is moved by before it runs (a model
#                  unchanged by a shift of its level); quantiles come back on the series' scale
#   search_range(ys)  the histogram range of the runs of the estimation (lag 0, so it does not
#                  change their log-likelihood)
#   estimate(ys, free, pars, loglik_at, npart, seed)  the estimates of the free parameters (a
#                  list with `estimates`); loglik_at(pars, npart, seed) runs the filter alone
#   default_range(ys, pars, run, npart, lag, seed)  the histogram range when none is given, on
#                  the series' scale; run(pars, npart, lag, range, seed) takes the range moved
#   exact_loglik(ys, pars)  the exact log-likelihood, NULL where the model has none
#   check          list(advice, what, exact, exact_loglik): how pf_check_run words its warnings
#   exact(ys, pars, lag)  optional: the exact quantiles of the state (grid_filter.R) as
#                  list(quantiles (on the scale of ys), note), or NULL where the model has none
#   method         optional: "exact" reports those as the fit's quantiles
#   fields(pars)   the model's own fields of the fit, which follow `lag`
#   range_hold     values that a wider histogram range should hold (the data, for a state on
#                  their scale), or NULL
#   run            optional: run(pars, y, npart, lag, range, seed, call), list(quant, loglik),
#                  for a model that runs through a .Call entry rather than `routine`
# `ys` is the series as it runs (moved by `shift`).

# The fit of a declared model. `declare(yv)` makes the declaration from the checked series;
# `call` is the user's call as match.call() gives it (kept in the fit), `site` as sys.call()
# gives it (named in the errors); `parallel` places the replicates and the estimation's runs.
particle_fit <- function(declare, y, npart, lag, range, seed, replicates, search_npart, call,
                         site, parallel = "auto") {
  series <- check_pf_series(y, call = site)
  yv <- series$values
  tb <- series$time_base
  nobs <- length(yv)
  model <- declare(yv)
  pars <- model$pars
  sizes <- check_pf_sizes(npart, lag, nobs, model, call = site)
  npart <- sizes$npart
  lag <- sizes$lag
  given_range <- !is.null(range)
  if (given_range) range <- check_pf_range(range, call = site)
  seed <- check_seed(seed, call = site)
  replicates <- check_replicates(replicates, call = site)
  # Where the replicates and the runs of the estimation go (R/parallel.R).
  previous_mode <- parallel_state$mode
  parallel_state$mode <- check_choice(parallel, parallel_choices, "parallel", call = site)
  on.exit(parallel_state$mode <- previous_mode, add = TRUE)
  free <- names(pars)[vapply(pars, is.null, logical(1))]
  if (length(free)) search_npart <- check_search_npart(search_npart, model, nobs, site)

  shift <- model$shift
  moved <- function(x) if (is.null(shift)) x else x - shift
  ys <- moved(yv)
  run <- function(pars, npart, lag, range, seed, y = ys) {
    if (!is.null(model[["run"]])) return(model$run(pars, y, npart, lag, range, seed, call))
    run_particle_routine(model$routine, model$arguments(pars, y, npart, lag, range, seed),
                         call = call)
  }

  estimation <- if (length(free)) pf_estimation(model, yv, ys, free, pars, run, search_npart,
                                                 seed, site)
  for (nm in free) pars[[nm]] <- estimation$estimates[[nm]]
  if (is.null(range)) range <- model$default_range(ys, pars, run, npart, lag, seed)

  seeds <- replicate_seeds(seed, replicates)
  fitted <- pf_run_in_range(function(range) run(pars, npart, lag, moved(range), seed), range,
                            given_range, model$range_hold, shift, nobs, tb)
  out <- fitted$out
  range <- fitted$range
  widened <- fitted$widened
  inside <- moved(range)
  runs <- c(out$loglik, replicate_runs(seeds[-1L], function(s)
    run(pars, npart, 0L, inside, s)$loglik))
  loglik <- pf_loglik_fields(runs, exact = model$exact_loglik(ys, pars), second_run = function() {
    run(pars, npart, 0L, inside, replicate_seeds(seed, 2L)[2L])$loglik
  })
  quantiles <- pf_quantiles(if (is.null(shift)) out$quant else out$quant + shift, nobs, tb)
  checked <- pf_check_run(quantiles, out$loglik, range, time_of(tb, seq_len(nobs)),
                          advice = model$check$advice, what = model$check$what,
                          exact = model$check$exact, exact_loglik = model$check$exact_loglik,
                          hold = model$range_hold,
                          prefix_loglik = function(k) {
                            run(pars, npart, 0L, inside, seed, y = ys[seq_len(k)])$loglik
                          })

  exact <- if (is.null(model[["exact"]])) NULL else model[["exact"]](ys, pars, lag)
  exact_q <- pf_exact_quantiles(exact, shift, tb)
  if (!is.null(exact_q)) {
    if (identical(model[["method"]], "exact")) {
      quantiles <- exact_q
    } else {
      pf_check_bands(quantiles, exact_q, checked$collapsed_at, model$check$band_advice,
                     checked$bin_width)
    }
  }

  structure(c(list(call = call, y = with_time_base(yv, tb), quantiles = quantiles,
                   probabilities = pf_probabilities),
              loglik,
              list(nobs = nobs, npart = npart, lag = lag),
              model$fields(pars),
              list(range = range, range_widened = widened, seed = seed, seeds = seeds,
                   estimation = estimation, time_base = tb,
                   method = if (is.null(model[["method"]])) "particle" else model[["method"]],
                   exact = exact_q, exact_note = exact$note),
              checked),
            class = model$class)
}

# The estimation of the free parameters by the model's own estimate(), over its search range
# with no lag, from the checked series `yv` (`ys` as it runs).
pf_estimation <- function(model, yv, ys, free, pars, run, search_npart, seed, site) {
  check_estimable(yv, free, call = site)
  search <- model$search_range(ys)
  model$estimate(ys, free, pars, function(p, np, s) run(p, np, 0L, search, s)$loglik,
                 search_npart, seed)
}

# A model whose estimation runs the filter takes its particle count, checked here with the
# memory its later search stages need; NULL for one that needs none.
check_search_npart <- function(search_npart, model, nobs, site) {
  if (is.null(search_npart)) return(NULL)
  search_npart <- check_count(search_npart, "search_npart", lower = 1,
                              upper = int32_max %/% 4, call = site)
  # The search's later stages run four times as many particles, with no lag.
  check_memory(pf_storage(model$routine, nobs, 4 * search_npart, 0, current_thread_limit(),
                          model$flags),
               paste0("`search_npart` = ", format(search_npart, scientific = FALSE),
                      " (whose later search stages run 4 * search_npart particles)"),
               call = site)
  search_npart
}

# The fit's run over its histogram range: `run_over(range)` runs the filter over `range` (on
# the data's scale). A default range that the quantiles reach at an end is widened and the run
# repeated (at most pf_widen_max times); one whose bins are wider than most bands is narrowed to
# them once (and widened again if the finer run then reaches an end). A range given by the user
# is only warned about (later). Returns the last run, its range and how often it was widened.
pf_run_in_range <- function(run_over, range, given_range, hold, shift, nobs, tb) {
  out <- run_over(range)
  widened <- 0L
  narrowed <- FALSE
  while (!given_range && widened < pf_widen_max && !identical(out$loglik, -Inf)) {
    q <- pf_quantiles(if (is.null(shift)) out$quant else out$quant + shift, nobs, tb)
    wider <- pf_wider_range(q, range, hold)
    narrower <- if (is.null(wider) && !narrowed) pf_narrower_range(q, range)
    if (is.null(wider) && is.null(narrower)) break
    range <- if (is.null(wider)) narrower else wider
    out <- run_over(range)
    if (is.null(wider)) narrowed <- TRUE else widened <- widened + 1L
  }
  list(out = out, range = range, widened = widened)
}

# The exact quantiles, where the model has them (`exact` as its exact() returns it), on the
# data's scale with the fit's time base: the fit's own with method = "exact", a check of the
# particle bands otherwise. NULL where there are none.
pf_exact_quantiles <- function(exact, shift, tb) {
  if (is.null(exact$quantiles)) return(NULL)
  exact_q <- exact$quantiles + (if (is.null(shift)) 0 else shift)
  colnames(exact_q) <- pf_quantile_names
  with_time_base(exact_q, tb)
}

# How many times a default histogram range is widened when the quantiles reach its ends.
pf_widen_max <- 3L

# ---- what each model's file gives the methods -------------------------------------------------

# The parameters that the likelihood tunes, named (coef, logLik's df, AIC).
pf_parameters <- function(x) UseMethod("pf_parameters")

# The fitted values: what the observation's smoothed signal is for the model.
pf_signal <- function(x) UseMethod("pf_signal")

# The title of print (its first line) and summary (all of it).
pf_title <- function(x) UseMethod("pf_title")

# ---- methods written once -----------------------------------------------------------------------

particle_print <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_particle_fit(x, pf_title(x)[1L], digits)
}

particle_summary <- function(object, digits = NULL, ...) {
  check_no_dots(...)
  pf_summary(object, paste0("summary.", class(object)[1L]), pf_title(object),
             check_digits(digits))
}

# df counts the parameters estimated by maximising this log-likelihood (none when every one
# was given).
particle_logLik <- function(object, ...) {
  check_no_dots(...)
  particle_loglik(object, estimated_df(object))
}

# Runs a particle model given as a named list through its .Call entry (`entry`, e.g.
# C_quavlen_pf_trend; the elements are listed above the entry in src/init/models.cpp), with the
# storage limit of the argument checks and the poll hook armed. The entry empties the normal
# variate's cache itself. A log-likelihood that is not a number is an error, as for the routines.
run_particle_model <- function(entry, model, call = sys.call(-1)) {
  model$max_bytes <- 8 * getOption("quavlen.max_cells", 2^28)
  suspendInterrupts({
    polled <- with_poll_hook(function() .Call(entry, model))
  })
  if (polled$stopped) raise_interrupt()
  out <- polled$value
  if (is.nan(out$loglik) && all(is.na(out$quantiles[, 1:7]))) {
    arg_error(call, "the particle filter could not run: the library could not obtain its ",
              "scratch memory; try fewer particles or a shorter lag")
  }
  if (is.nan(out$loglik)) {
    arg_error(call, "the particle filter gave a log-likelihood that is not a number: the ",
              "particle weights were not numbers (extreme observation parameters?)")
  }
  out
}
