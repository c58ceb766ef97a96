# Pieces shared by the two time-varying models: the search for the variance hyper-parameter on
# grids that go on past a binding end, and the lines that print and summary give about it.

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
  usable <- function(o) is.finite(o$loglik) && o$loglik > -1e30 && is.finite(o$aic) &&
    o$aic < 1e30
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
  bound <- FALSE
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
        if (d == decades) bound <- TRUE
        end <- far
      }
    }
  }
  list(out = best, search = do.call(rbind, rows), bound = bound, flat = flat)
}

# One line about the search for print and summary.
tv_search_note <- function(search, bound, decades, flat = FALSE) {
  if (is.null(search) || nrow(search) < 2L || search$grid[1L] == "given") return(character(0))
  n <- nrow(search)
  extra <- n - 1L
  dir <- if (grepl("-", search$grid[2L], fixed = TRUE)) "below" else "above"
  if (bound) {
    sprintf(paste("The best candidate lay at the end of every grid: the search went %d",
                  "decade(s) %s the built-in grid and stopped at its bound (decades = %d)"),
            extra, dir, decades)
  } else if (flat) {
    sprintf(paste("The built-in grid's end won; the search went on %d decade(s) %s it and",
                  "stopped where the log-likelihood levelled off (gain below 0.01)"), extra, dir)
  } else {
    sprintf("The built-in grid's end won; the search went on %d decade(s) %s it", extra, dir)
  }
}

# The fit in one named vector, as print and summary show it.
tv_estimates <- function(x) c(tau2 = x$tau2, sigma2 = x$sigma2, loglik = x$loglik, AIC = x$aic)

# The search part of a summary `x` of either model: the candidate grid (`builtin` describes the
# built-in one), the remarks, the estimates, and the grids searched when the search went beyond
# the first.
print_tv_search <- function(x, label, builtin, digits) {
  cat(label, if (is.null(x$grid)) builtin else
    sprintf("%s + (-8:10) * %s", format(x$grid[1L]), format(x$grid[2L])), "\n")
  print_notes(x$notes)
  cat("\n")
  print(x$estimates, digits = digits)
  if (!is.null(x$search) && nrow(x$search) > 1L) {
    cat("\nGrids searched (best candidate and log-likelihood of each):\n")
    print(x$search, digits = digits, row.names = FALSE)
  }
  invisible(NULL)
}
