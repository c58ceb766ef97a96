# Pieces shared by the two time-varying models: the search for the variance hyper-parameter on
# grids that go on past a binding end, and the graphics helpers of their plot methods.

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

# Graphics arguments of panel i of a plot method: the user's arguments over the package's
# defaults. A list gives one value per panel (recycled); any other value applies to every panel.
panel_args <- function(dots, i, defaults) {
  user <- lapply(dots, function(v) {
    if (is.list(v) && !is.data.frame(v)) v[[(i - 1L) %% length(v) + 1L]] else v
  })
  defaults[names(user)] <- NULL
  c(defaults, user)
}

# The title of panel i of `npanels`: a vector of titles gives one per panel; a single title goes
# to the first panel, the others keep their defaults.
panel_title <- function(main, i, npanels, default) {
  if (is.null(main)) return(default)
  if (length(main) >= npanels) return(main[[i]])
  if (i == 1L) main[[1L]] else default
}

# A legend where it covers the fewest of the points (x, y) of the curves drawn, among the usual
# positions; `where` may also name a position, or be FALSE / NA / NULL for no legend.
place_legend <- function(where, x, y, args) {
  if (is.null(where) || isFALSE(where) || (length(where) == 1L && is.na(where))) {
    return(invisible(NULL))
  }
  if (!identical(where, "auto")) return(invisible(do.call(graphics::legend, c(list(where), args))))
  positions <- c("topright", "topleft", "bottomright", "bottomleft", "top", "bottom", "right",
                 "left")
  ok <- is.finite(x) & is.finite(y)
  x <- x[ok]
  y <- y[ok]
  covered <- vapply(positions, function(p) {
    r <- do.call(graphics::legend, c(list(p), args, list(plot = FALSE)))$rect
    sum(x >= r$left & x <= r$left + r$w & y <= r$top & y >= r$top - r$h)
  }, 0)
  invisible(do.call(graphics::legend, c(list(positions[which.min(covered)]), args)))
}

# The `legend` argument of a plot method: "auto", a position that graphics::legend accepts, or
# FALSE / NA / NULL for none.
check_legend <- function(x, call = sys.call(-1)) {
  positions <- c("auto", "bottomright", "bottom", "bottomleft", "left", "topleft", "top",
                 "topright", "right", "center")
  ok <- is.null(x) || isFALSE(x) || (length(x) == 1L && is.na(x)) ||
    (is.character(x) && length(x) == 1L && x %in% positions)
  if (!ok) {
    arg_error(call, "`legend` must be one of ", paste0("\"", positions, "\"", collapse = ", "),
              ", or FALSE for no legend", shown_value(x))
  }
  invisible(x)
}

# Points along the lines through (x, column of y): the curves sampled densely enough for
# place_legend to count what a legend would hide.
dense_curves <- function(x, y, n = 400L) {
  y <- as.matrix(y)
  ok <- is.finite(x)
  if (sum(ok) < 2L) return(list(x = rep(x, ncol(y)), y = as.vector(y)))
  grid <- seq(min(x[ok]), max(x[ok]), length.out = n)
  ys <- apply(y, 2L, function(v) {
    keep <- ok & is.finite(v)
    if (sum(keep) < 2L) return(rep(NA_real_, n))
    stats::approx(x[keep], v[keep], xout = grid)$y
  })
  list(x = rep(grid, ncol(y)), y = as.vector(ys))
}

# A vertical colour key for an image, in the right margin of the current plot: the colours `col`
# spread over `zlim`, with tick labels. It draws in the margin without changing the plot's
# coordinates, so lines() and points() still add to the image afterwards.
colour_key <- function(zlim, col, label = NULL) {
  if (!all(is.finite(zlim)) || zlim[1L] >= zlim[2L]) return(invisible(NULL))
  usr <- graphics::par("usr")
  # One line of the margin in user x units.
  line_x <- diff(graphics::grconvertX(c(0, 1), "lines", "user"))
  x0 <- usr[2L] + 0.6 * line_x
  x1 <- x0 + 0.9 * line_x
  nc <- length(col)
  ys <- seq(usr[3L], usr[4L], length.out = nc + 1L)
  graphics::rect(x0, ys[-(nc + 1L)], x1, ys[-1L], col = col, border = NA, xpd = NA)
  graphics::rect(x0, usr[3L], x1, usr[4L], border = "grey30", xpd = NA)
  ticks <- pretty(zlim, n = 5L)
  ticks <- ticks[ticks >= zlim[1L] & ticks <= zlim[2L]]
  yt <- usr[3L] + (ticks - zlim[1L]) / diff(zlim) * (usr[4L] - usr[3L])
  graphics::segments(x1, yt, x1 + 0.25 * line_x, yt, xpd = NA, col = "grey30")
  graphics::text(x1 + 0.35 * line_x, yt, format(ticks), adj = c(0, 0.5), xpd = NA,
                 cex = 0.75)
  if (!is.null(label)) {
    graphics::text((x0 + x1) / 2, usr[4L], label, pos = 3, offset = 0.4, cex = 0.75, xpd = NA)
  }
  invisible(NULL)
}

# Remarks of print and summary, one paragraph each, wrapped to the console width.
print_notes <- function(notes) {
  for (note in notes) writeLines(strwrap(note, width = getOption("width") - 2L, exdent = 2L))
  invisible(NULL)
}
