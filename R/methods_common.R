# Helpers of the methods of all four classes: graphics arguments and titles per panel, legends
# placed where they cover least, the colour key of an image, and the remarks of print and
# summary.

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

# The positions that an automatic legend is tried at, in order (the first wins a tie).
legend_positions <- c("topright", "topleft", "bottomright", "bottomleft", "top", "bottom",
                      "right", "left")

# Draws a legend (the arguments `...` of graphics::legend) where it covers the fewest of the
# points (x, y) already drawn, among `positions`; `where` may also name a position, or be
# FALSE / NA / NULL for no legend. Returns what graphics::legend returns, invisibly.
place_legend <- function(where, x, y, ..., positions = legend_positions) {
  if (is.null(where) || isFALSE(where) || (length(where) == 1L && is.na(where))) {
    return(invisible(NULL))
  }
  if (identical(where, "auto")) {
    ok <- is.finite(x) & is.finite(y)
    x <- x[ok]
    y <- y[ok]
    covered <- vapply(positions, function(p) {
      r <- graphics::legend(p, ..., plot = FALSE)$rect
      sum(x >= r$left & x <= r$left + r$w & y <= r$top & y >= r$top - r$h)
    }, numeric(1))
    where <- positions[which.min(covered)]
  }
  invisible(graphics::legend(where, ...))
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

# The first lines of a summary.
print_call <- function(call) {
  cat("Call:\n")
  print(call)
  invisible(NULL)
}

# Remarks of print and summary, one paragraph each, wrapped to the console width.
print_notes <- function(notes) {
  for (note in notes) writeLines(strwrap(note, width = getOption("width") - 2L, exdent = 2L))
  invisible(NULL)
}

# The digits of a summary's print: those given to print, else those given to summary, else the
# default of the print methods.
summary_digits <- function(x, digits) {
  if (!is.null(digits)) return(check_digits(digits, call = sys.call(-1)))
  if (!is.null(x$digits)) return(x$digits)
  max(3L, getOption("digits") - 3L)
}

# A number of significant digits, as print takes it: a whole number from 1 to 22, or NULL.
check_digits <- function(digits, call = sys.call(-1)) {
  if (is.null(digits)) return(NULL)
  check_count(digits, "digits", lower = 1, upper = 22, call = call)
}
