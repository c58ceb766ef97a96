# Time bases of the results. A model function reads the time base of its input once (check_series
# does it, before the values are taken out of y) and hands the descriptor to the helpers below,
# which put results back on it; the result keeps the descriptor as `time_base`:
#
#   tb <- time_base_of(y)                     # the descriptor of the input
#   with_time_base(values, tb)                # one value (or matrix row) per observation
#   block_time_base(values, tb, span)         # one row per block of `span` observations
#   future_time_base(values, tb)              # the observations n + h, h = 1, 2, ...
#   time_of(tb, i)                            # the times of observations i, as numbers or the
#                                             # index class of zoo/xts input
#   result_time_base(object)                  # the descriptor of a fitted object
#
# The descriptor is a list(kind, n, tsp, index): kind "plain" (a vector; tsp and index NULL),
# "ts" (tsp as stats::tsp gives it), "zoo" or "xts" (index the zoo index of the input, of any
# class that zoo accepts). zoo and xts are suggested packages: they are used only for input of
# their own classes, which cannot exist without them.

time_base_of <- function(y) {
  n <- NROW(y)
  if (stats::is.ts(y)) return(list(kind = "ts", n = n, tsp = stats::tsp(y), index = NULL))
  if (inherits(y, "xts") && requireNamespace("xts", quietly = TRUE)) {
    return(indexed_time_base("xts", n, zoo::index(y)))
  }
  if (inherits(y, "zoo") && requireNamespace("zoo", quietly = TRUE)) {
    return(indexed_time_base("zoo", n, zoo::index(y)))
  }
  list(kind = "plain", n = n, tsp = NULL, index = NULL)
}

# The descriptor of zoo or xts input, which says whether the index holds business days (dates or
# daily times on Monday to Friday only, a day apart as a rule): those continue on the next
# weekdays. The models take consecutive values as one step apart, so gaps well beyond the usual
# spacing (in business days for such an index) are warned about.
indexed_time_base <- function(kind, n, index) {
  tb <- list(kind = kind, n = n, tsp = NULL, index = index, business = FALSE)
  if (n < 3L) return(tb)
  calendar <- inherits(index, "Date") || inherits(index, "POSIXct")
  step <- stats::median(diff(as.numeric(index)))
  day <- if (inherits(index, "Date")) 1 else 86400
  if (calendar && isTRUE(abs(step - day) < 1e-6 * day)) {
    days <- as.Date(index)
    tb$business <- !any(format(days, "%u") %in% c("6", "7"))
  }
  gaps <- if (tb$business) {
    # Weekdays from one date to the next.
    full <- as.numeric(diff(as.Date(index)))
    weekends <- (full + as.numeric(format(as.Date(index)[-n], "%u")) - 1) %/% 7
    full - 2 * weekends
  } else diff(as.numeric(index)) / step
  long <- which(is.finite(gaps) & gaps > 1.5)
  if (length(long)) {
    worst <- long[which.max(gaps[long])]
    unit <- if (tb$business) " business days" else " times the usual spacing"
    warning(sprintf(paste0(
      "`y` has %d gap(s) in its index well beyond the usual spacing (the longest, %s%s, ",
      "after %s), and the models take consecutive values as one step apart; put NA at the ",
      "missing times (the particle filters and tv_variance predict over NA)"),
      length(long), format(signif(gaps[worst], 3)), unit, format(index[worst])), call. = FALSE)
  }
  tb
}

# The time base of a fitted object: the descriptor it keeps.
result_time_base <- function(object) object$time_base

# A zoo or xts object of the values x (vector or matrix, one row per entry of `index`).
indexed <- function(x, index, kind) {
  if (kind == "xts") xts::xts(x, order.by = index) else zoo::zoo(x, order.by = index)
}

# Values with one entry (or matrix row) per observation, on the time base of the input.
with_time_base <- function(x, tb) {
  switch(tb$kind,
         plain = x,
         ts = stats::ts(x, start = tb$tsp[1L], frequency = tb$tsp[3L]),
         indexed(x, tb$index[seq_len(NROW(x))], tb$kind))
}

# Values with one row per block of `span` observations: block b starts at observation
# (b - 1) * span + 1. For a ts (and a plain vector, whose times are 1, 2, ...) the result is a ts
# whose frequency is that of the series divided by span; for zoo or xts input the index of each
# block is that of its first observation.
block_time_base <- function(x, tb, span) {
  if (tb$kind %in% c("zoo", "xts")) {
    first <- (seq_len(NROW(x)) - 1L) * span + 1L
    return(indexed(x, tb$index[first], tb$kind))
  }
  start <- if (is.null(tb$tsp)) 1 else tb$tsp[1L]
  frequency <- if (is.null(tb$tsp)) 1 else tb$tsp[3L]
  stats::ts(x, start = start, frequency = frequency / span)
}

# Values for the observations n + 1, ..., n + NROW(x) after the end of the input: a ts that
# continues the input's (a plain vector's times are 1 ... n, so the forecasts start at n + 1, as
# predict.ar returns them); for zoo or xts input, an object of the same class whose index
# continues the input's at the median spacing of its index (on the next weekdays for an index of
# business days).
future_time_base <- function(x, tb) {
  h <- NROW(x)
  switch(tb$kind,
         plain = stats::ts(x, start = tb$n + 1),
         ts = stats::ts(x, start = tb$tsp[2L] + 1 / tb$tsp[3L], frequency = tb$tsp[3L]),
         {
           index <- tb$index
           if (isTRUE(tb$business)) {
             return(indexed(x, next_weekdays(index[length(index)], h), tb$kind))
           }
           step <- if (length(index) > 1L) stats::median(diff(index)) else 1
           indexed(x, index[length(index)] + seq_len(h) * step, tb$kind)
         })
}

# The h weekdays after `last` (a Date, or a POSIXct at the same time of day).
next_weekdays <- function(last, h) {
  day <- if (inherits(last, "Date")) 1 else 86400
  ahead <- last + seq_len(h + 2L * (h %/% 5L + 2L)) * day
  keep <- !(format(as.Date(ahead), "%u") %in% c("6", "7"))
  ahead[keep][seq_len(h)]
}

# The times of observations i: numbers for a ts (those that stats::time gives for a result made
# by with_time_base) or a plain vector (1 ... n), the input's index values for zoo or xts input.
time_of <- function(tb, i) {
  switch(tb$kind,
         plain = as.numeric(i),
         ts = {
           end <- tb$tsp[1L] + (tb$n - 1) / tb$tsp[3L]   # as stats::ts sets the end
           as.double(seq.int(tb$tsp[1L], end, length.out = tb$n))[i]
         },
         tb$index[i])
}

# The times of the first observations of blocks (for a plain vector on the block time base that
# block_time_base gives, 1, 1 + span, ...).
block_times <- function(tb, first) {
  if (tb$kind == "plain") return(as.numeric(first))
  time_of(tb, first)
}

# Times as numbers for plotting (zoo and xts indices through as.numeric, which gives days for
# Date and seconds for POSIXct, the units that graphics::axis.Date / axis.POSIXct expect).
numeric_time <- function(tb, i) as.numeric(time_of(tb, i))

# The typical spacing of plotting times: the median step, 1 for a single time.
time_step <- function(tt) if (length(tt) > 1L) stats::median(diff(tt)) else 1

# A time as text for messages.
format_time <- function(t) if (is.numeric(t)) format(t, digits = 7) else format(t)

# Whether the times are calendar dates or date-times (a Date or POSIXct index of zoo or xts
# input), which plots show on a calendar axis rather than as day or second counts.
calendar_index <- function(tb) {
  tb$kind %in% c("zoo", "xts") && (inherits(tb$index, "Date") || inherits(tb$index, "POSIXct"))
}

# The function that turns plotting times (days or seconds, as numeric_time gives them) back into
# the class of a calendar index: Date, or POSIXct in the index's time zone.
calendar_time <- function(tb) {
  if (inherits(tb$index, "Date")) return(function(v) as.Date(v, origin = "1970-01-01"))
  tz <- attr(tb$index, "tzone")
  tz <- if (is.null(tz)) "" else tz[1L]
  function(v) as.POSIXct(v, origin = "1970-01-01", tz = tz)
}

# Whether a plot on the time base `tb` draws its own calendar axis: for a calendar index unless
# the user set `xaxt`. The plot's panels are then drawn with xaxt = "n" and calendar_axis().
use_calendar_axis <- function(tb, dots) calendar_index(tb) && is.null(dots$xaxt)

# The calendar axis (side 1) of a plot drawn on numeric_time() with xaxt = "n": the ticks that
# calendar_ticks() gives for the current plot's x range. Returns the tick positions invisibly.
calendar_axis <- function(tb) {
  ticks <- calendar_ticks(tb, graphics::par("usr")[1:2])
  graphics::axis(1, at = ticks$at, labels = ticks$labels)
  invisible(ticks$at)
}

# The ticks of a calendar axis over the x range `usr` (numbers, as numeric_time gives them):
# those of pretty() over the part of the index in view, kept inside it, with pretty's labels
# (months as "Jan", years as "2020", ...). pretty() may put its end ticks outside the data (the
# first of the next month, say), so the span is asked for more ticks until at least two fall
# inside it; a span too short for two keeps the one tick at its start. Returns list(at, labels).
calendar_ticks <- function(tb, usr) {
  as_time <- calendar_time(tb)
  data <- base::range(as.numeric(tb$index), finite = TRUE)
  lo <- max(data[1L], min(usr))
  hi <- min(data[2L], max(usr))
  if (!(lo <= hi)) return(list(at = numeric(0), labels = character(0)))   # no data in view
  for (n in c(5L, 10L, 20L)) {
    p <- pretty(as_time(c(lo, hi)), n = n)
    at <- as.numeric(p)
    inside <- at >= lo & at <= hi
    if (sum(inside) >= 2L) break
  }
  if (!any(inside)) return(list(at = lo, labels = format(as_time(lo))))
  labels <- attr(p, "labels")
  if (is.null(labels)) labels <- format(p)
  list(at = at[inside], labels = labels[inside])
}

# The times of observations i as labels for printed tables: for a ts of frequency 12 or 4 the
# month or quarter and the year ("Jul 1965", "1965 Q3"), of another frequency above 1 the year
# and the cycle ("1965:3"), otherwise the time with all its digits; the index of zoo or xts
# input as it formats itself.
time_labels <- function(tb, i) {
  t <- time_of(tb, i)
  if (tb$kind != "ts" || tb$tsp[3L] <= 1 || tb$tsp[3L] != round(tb$tsp[3L])) {
    return(if (is.numeric(t)) format(t, digits = 7, trim = TRUE) else format(t))
  }
  f <- tb$tsp[3L]
  # The position of each time in its year, as stats::cycle counts it (rounded against the
  # binary representation of 1 / f).
  step <- round((t - tb$tsp[1L]) * f)
  first <- round((tb$tsp[1L] - floor(tb$tsp[1L] + 1e-8)) * f)
  cycle <- (first + step) %% f + 1
  year <- floor(tb$tsp[1L] + 1e-8) + (first + step) %/% f
  if (f == 12) return(paste(month.abb[cycle], year))
  if (f == 4) return(paste0(year, " Q", cycle))
  paste0(year, ":", cycle)
}
