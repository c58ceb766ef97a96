# Pieces shared by the two time-varying models: the search for the variance hyper-parameter on
# grids that go on past a binding end, and the lines that print and summary give about it.

# The library's sentinels: an observation at or beyond +-missing_limit is missing, and
# failed_loglik is the log-likelihood of a fit that failed and the best value a grid search
# starts from, so that an AIC of -failed_loglik or more means that no candidate improved on it.
missing_limit <- 1e30
failed_loglik <- -1e30
# 2 pi to ten digits, as the library's Gaussian log-likelihoods take it: R recomputes the
# same likelihoods and must match their bits.
truncated_two_pi <- 6.283185307

# The root mean square of x, computed without overflow or underflow; 1 for a series of zeros
# (which the routine fits exactly, so that nothing is gained by scaling it).
rms_scale <- function(x) {
  big <- max(abs(x))
  if (!is.finite(big) || big == 0) return(1)
  big * sqrt(mean((x / big)^2))
}

# The candidates of a linear grid c(base, step): base + (-8:10) * step, as the routines form them.
linear_candidates <- function(grid) (-8:10) * grid[2L] + grid[1L]

near_value <- function(a, b) is.finite(a) && is.finite(b) && abs(a - b) <= 1e-9 * abs(b)

# The hyper-parameter search. `run(grid)` calls the routine once with grid = NULL (its built-in
# grid, whose lowest and highest candidates are `builtin`) or c(base, step), and returns its
# output list, which holds `tau2` and `loglik`. `shift` turns the routine's log-likelihood into
# the one reported (for tv_ar, the Jacobian of its scaling).
#
# With the built-in grid, a best candidate at either end of it starts a search beyond that end,
# one decade per call: below an end e the linear grid from e / 10 to e (19 points, c(0.5 e,
# 0.05 e)), above it the grid from e to 10 e (c(5 e, 0.5 e)). The search goes on while the far
# end of the last decade wins, for at most `decades` decades; the best of all calls is kept
# (each call also made its final fit with its own best candidate, so its output is complete).
# A user grid is searched as given, with a warning when one of its ends wins (a lowest candidate
# of 0 excepted, as no variance lies below it).
#
# Returns list(out, search, bound): the output of the best call, a data frame with one row per
# call (the grid, its lowest and highest candidate, the best candidate on it and its
# log-likelihood), whether the search stopped at the bound with the far end still winning, and
# whether it stopped because the far end won by less than `flat_gain` in log-likelihood.
tv_grid_search <- function(run, grid, builtin, decades, shift = 0, flat_gain = 0.01) {
  progress <- progress_steps(if (is.null(grid) && decades > 0L) decades + 1L else 0L)
  on.exit(progress$done())
  run <- counted_runs(run, progress)
  usable <- function(o) is.finite(o$loglik) && o$loglik > failed_loglik && is.finite(o$aic) &&
    o$aic < -failed_loglik
  rows <- list()
  record <- function(o, label, lowest, highest) {
    rows[[length(rows) + 1L]] <<- data.frame(
      grid = label, lowest = lowest, highest = highest,
      tau2 = if (usable(o)) o$tau2 else NA_real_,
      loglik = if (usable(o)) o$loglik + shift else NA_real_, stringsAsFactors = FALSE)
  }
  if (!is.null(grid)) {
    out <- run(grid)
    cand <- linear_candidates(grid)
    lo <- min(cand)
    hi <- max(cand)
    record(out, "given", lo, hi)
    if (usable(out) && hi > lo) {
      end <- if (near_value(out$tau2, hi)) "highest" else
        if (lo > 0 && near_value(out$tau2, lo)) "lowest" else ""
      if (nzchar(end)) {
        warning("the best candidate of `grid` is its ", end, " value (", format(out$tau2),
                "); the likelihood may rise beyond it: widen `grid`, or leave it NULL for the ",
                "built-in grid, whose search goes on past a binding end", call. = FALSE)
      }
    }
    return(list(out = out, search = do.call(rbind, rows), bound = FALSE, flat = FALSE))
  }

  out <- run(NULL)
  record(out, "built-in", builtin[1L], builtin[2L])
  best <- out
  flat <- FALSE
  if (usable(out) && decades > 0L) {
    down <- near_value(out$tau2, builtin[1L])
    up <- near_value(out$tau2, builtin[2L])
    if (down || up) {
      end <- if (down) builtin[1L] else builtin[2L]
      for (d in seq_len(decades)) {
        far <- if (down) end / 10 else end * 10
        g <- if (down) c(0.5 * end, 0.05 * end) else c(5 * end, 0.5 * end)
        o <- run(g)
        record(o, sprintf("decade %s", if (down) paste0("-", d) else paste0("+", d)),
               min(end, far), max(end, far))
        if (!usable(o)) break
        gain <- o$loglik - best$loglik
        if (gain > 0) best <- o
        if (!near_value(o$tau2, far)) break
        # A likelihood that has levelled off: the model barely changes with tau2 there (for
        # tau2 -> 0 it tends to the fit with constant coefficients or a constant variance).
        if (gain < flat_gain) {
          flat <- TRUE
          break
        }
        end <- far
      }
    }
  }
  # The bound is reached when the best candidate is the outer end of the last grid searched
  # (with decades = 0 the built-in grid is the last one), unless the likelihood had levelled
  # off there.
  search <- do.call(rbind, rows)
  last <- search[nrow(search), ]
  outer <- if (nrow(search) == 1L) c(last$lowest, last$highest) else
    if (grepl("-", last$grid, fixed = TRUE)) last$lowest else last$highest
  bound <- !flat && usable(best) && any(vapply(outer, near_value, logical(1), a = best$tau2))
  list(out = best, search = search, bound = bound, flat = flat)
}

# One line about the search for print and summary: nothing when the best candidate lies inside
# the grids searched.
tv_search_note <- function(search, bound, decades, flat = FALSE) {
  if (search$grid[1L] == "given") return(character(0))
  extra <- nrow(search) - 1L
  if (extra == 0L) {
    if (!bound) return(character(0))
    return(sprintf(paste("tau2 is an end of the built-in grid, which may bind: the search",
                         "beyond it is off (decades = %d)"), decades))
  }
  dir <- if (grepl("-", search$grid[2L], fixed = TRUE)) "below" else "above"
  if (bound) {
    sprintf(paste("tau2 is an end of the last grid searched, %d decade(s) %s the built-in",
                  "grid: the bound (decades = %d) binds"), extra, dir, decades)
  } else if (flat) {
    sprintf("tau2 searched %d decade(s) %s the built-in grid, where the likelihood is flat",
            extra, dir)
  } else {
    sprintf("tau2 searched %d decade(s) %s the built-in grid", extra, dir)
  }
}

# The fit in one named vector, as summary shows it.
tv_estimates <- function(x) c(tau2 = x$tau2, sigma2 = x$sigma2, loglik = x$loglik, AIC = x$aic)

# The fit (a tv_estimates vector) in one line, each number formatted on its own (as print.ar
# does it), so that a small tau2 does not force the others into e-notation.
tv_estimates_line <- function(v, digits) {
  paste(paste0(c("tau2", "sigma2", "log-likelihood", "AIC"), " ",
               vapply(v, format, character(1), digits = digits)), collapse = ", ")
}

# The search part of a summary `x` of either model: the candidate grid (`builtin` describes the
# built-in one), the remarks, the estimates, and the grids searched when the search went beyond
# the first.
print_tv_search <- function(x, label, builtin, digits) {
  cat(label, if (is.null(x$grid)) builtin else
    sprintf("%s + (-8:10) * %s", format(x$grid[1L]), format(x$grid[2L])), "\n")
  cat(tv_estimates_line(x$estimates, digits), "\n")
  print_notes(x$notes)
  if (nrow(x$search) > 1L) {
    cat("\nGrids searched (best candidate and log-likelihood of each):\n")
    print(x$search, digits = digits, row.names = FALSE)
  }
  invisible(NULL)
}
