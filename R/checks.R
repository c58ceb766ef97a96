# Argument checks used by the model functions before the native library is entered. Each check
# names the argument that is wrong and what is allowed, and reports the error as coming from the
# user's call of the model function (the caller of the check).

arg_error <- function(call, ...) {
  stop(simpleError(paste0(...), call = call))
}

int32_max <- .Machine$integer.max

# A series: a numeric vector, a univariate ts, or a zoo or xts series with one column. Returns
# the values as double and the time base of the input (time_base_of). Missing values are refused
# unless `allow_na`; infinite values are always refused.
check_series <- function(y, name = "y", allow_na = FALSE,
                         na_reason = "this model has no treatment for them",
                         call = sys.call(-1)) {
  if (is.data.frame(y) || is.list(y)) {
    arg_error(call, "`", name, "` must be a numeric vector or a univariate ts, zoo or xts ",
              "series, not a ", if (is.data.frame(y)) "data frame" else "list")
  }
  if (!is.numeric(y) || is.complex(y)) {
    arg_error(call, "`", name, "` must be a numeric vector or a univariate ts, zoo or xts ",
              "series, not ", class(y)[1L])
  }
  if (!is.null(dim(y)) && !(length(dim(y)) == 2L && ncol(y) == 1L)) {
    arg_error(call, "`", name, "` must be univariate: a vector, or a ts, zoo or xts series ",
              "with one column")
  }
  if (length(y) > int32_max) {
    arg_error(call, "`", name, "` is too long: at most ", int32_max, " values are allowed")
  }
  values <- as.double(y)
  missing <- is.na(values)
  if (any(missing) && !allow_na) {
    arg_error(call, "`", name, "` has missing values (first at position ", which(missing)[1L],
              "); ", na_reason, ": remove or fill them first")
  }
  if (any(is.infinite(values))) {
    arg_error(call, "`", name, "` has an infinite value at position ",
              which(is.infinite(values))[1L], "; only finite values", if (allow_na) " or NA",
              " are allowed")
  }
  list(values = values, time_base = time_base_of(y))
}

# A whole number in [lower, upper] that fits a 32-bit signed integer; returned as integer.
check_count <- function(x, name, lower = 0, upper = int32_max, call = sys.call(-1)) {
  upper <- min(upper, int32_max)
  lower <- max(lower, -int32_max)
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x != round(x) ||
      x < lower || x > upper) {
    arg_error(call, "`", name, "` must be a single whole number from ",
              format(lower, scientific = FALSE), " to ", format(upper, scientific = FALSE),
              shown_value(x))
  }
  as.integer(x)
}

# A finite real number in [lower, upper] (or (lower, upper] with `open_lower`).
check_real <- function(x, name, lower = -Inf, upper = Inf, open_lower = FALSE,
                       call = sys.call(-1)) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    (if (open_lower) x > lower else x >= lower) && x <= upper
  if (!ok) {
    what <- if (is.finite(lower) && is.finite(upper)) {
      paste0("from ", lower, " to ", upper)
    } else if (is.finite(lower)) {
      if (open_lower) paste0("greater than ", lower) else paste0("at least ", lower)
    } else if (is.finite(upper)) {
      paste0("at most ", upper)
    } else {
      "(any finite value)"
    }
    arg_error(call, "`", name, "` must be a single finite number ", what, shown_value(x))
  }
  as.double(x)
}

# A histogram range c(lower, upper): two finite numbers with lower < upper.
check_range <- function(x, name = "range", call = sys.call(-1)) {
  if (!is.numeric(x) || length(x) != 2L || anyNA(x) || !all(is.finite(x)) || x[1L] >= x[2L]) {
    arg_error(call, "`", name, "` must be two finite numbers c(lower, upper) with lower < upper",
              shown_value(x))
  }
  as.double(x)
}

# A candidate grid: NULL (the built-in grid) or c(base, step) for the 19 values
# base + (-8:10) * step, all of which must be non-negative variances.
check_grid <- function(x, name = "grid", call = sys.call(-1)) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) != 2L || anyNA(x) || !all(is.finite(x))) {
    arg_error(call, "`", name, "` must be NULL or two finite numbers c(base, step)", shown_value(x))
  }
  candidates <- x[1L] + (-8:10) * x[2L]
  if (any(candidates < 0)) {
    arg_error(call, "`", name, "` gives negative candidate variances: base + (-8:10) * step ",
              "must all be >= 0 (here from ", min(candidates), ")")
  }
  as.double(x)
}

# The seed handed to the particle filters: NULL takes one from R's generator (so set.seed() makes
# a run repeatable), otherwise a whole number that fits int32; a negative seed means the clock.
check_seed <- function(seed, call = sys.call(-1)) {
  if (is.null(seed)) return(sample.int(int32_max, 1L) - 1L)
  check_count(seed, "seed", lower = -int32_max, upper = int32_max, call = call)
}

# A result vector handed to .Fortran must have fewer than 2^31 elements.
check_result_size <- function(cells, what, call = sys.call(-1)) {
  if (cells > int32_max) {
    arg_error(call, what, " would have ", format(cells, scientific = FALSE),
              " elements, more than R can pass to compiled code (", int32_max, ")")
  }
  invisible(TRUE)
}

shown_value <- function(x) {
  if (is.null(x)) return(" (got NULL)")
  if (!is.atomic(x)) return(paste0(" (got a ", class(x)[1L], ")"))
  if (length(x) == 0L) return(paste0(" (got an empty ", class(x)[1L], ")"))
  if (length(x) > 3L) return(paste0(" (got ", length(x), " values)"))
  shown <- if (is.character(x)) paste0("\"", x, "\"") else format(x)
  paste0(" (got ", paste(shown, collapse = ", "), ")")
}

# One of the allowed strings (unambiguous abbreviations accepted); the whole default vector
# selects its first entry, as match.arg() does.
check_choice <- function(x, choices, name, call = sys.call(-1)) {
  if (identical(x, choices)) return(choices[1L])
  hit <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(hit)) {
    arg_error(call, "`", name, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "),
              shown_value(x))
  }
  choices[hit]
}

# Warns about a fit that the grid search could not make: the search starts from a best
# log-likelihood of failed_loglik, so an AIC of -failed_loglik or more (or not a number) means
# that no candidate improved on it and the final fit ran with the NA passed in for the variance.
# An infinite log-likelihood means a series that the model fits exactly (innovation variance 0).
check_fit <- function(aic, loglik, candidate, estimate) {
  if (is.na(aic) || aic >= -failed_loglik) {
    warning("no candidate ", candidate, " gave a usable log-likelihood; the ", estimate,
            " not estimated", call. = FALSE)
  } else if (is.infinite(loglik)) {
    warning("the log-likelihood is infinite: the model fits the series exactly ",
            "(estimated innovation variance 0); AIC comparisons are meaningless",
            call. = FALSE)
  }
  invisible(NULL)
}

# The variances of a particle filter can be estimated only from a series of at least three
# observations that is not constant. `free` names the variances to estimate.
check_estimable <- function(yv, free, call = sys.call(-1)) {
  if (sum(!is.na(yv)) < 3L) {
    arg_error(call, "estimating ", paste0("`", free, "`", collapse = ", "),
              " needs at least 3 observations that are not missing; give the variances instead")
  }
  if (diff(base::range(yv, na.rm = TRUE)) == 0) {
    arg_error(call, "`y` is constant: its variances cannot be estimated; give them")
  }
  invisible(TRUE)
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

# A single TRUE or FALSE.
check_flag <- function(x, name, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(call, "`", name, "` must be TRUE or FALSE", shown_value(x))
  }
  x
}

# Methods take no arguments beyond their own: an argument that reaches `...` is an error that
# names it, so that a mistyped or foreign argument is not silently ignored.
check_no_dots <- function(..., call = sys.call(-1)) {
  n <- ...length()
  if (n == 0L) return(invisible(NULL))
  given <- ...names()
  if (is.null(given)) given <- character(n)
  shown <- ifelse(nzchar(given), paste0("`", given, "`"),
                  paste0("an unnamed argument (", seq_len(n), ")"))
  arg_error(call, "unused argument", if (n > 1L) "s", ": ", paste(shown, collapse = ", "))
}

# The number of steps ahead of a predict method, given as `n.ahead` or, as the forecast package
# names it, `h` (which wins when both are given).
forecast_steps <- function(n.ahead, h = NULL, upper = 1e6, call = sys.call(-1)) {
  if (!is.null(h)) {
    return(check_count(h, "h", lower = 1, upper = upper, call = call))
  }
  check_count(n.ahead, "n.ahead", lower = 1, upper = upper, call = call)
}

# The row.names of an as.data.frame method over n rows: NULL (numbered rows) or n distinct
# names or numbers, none missing.
check_row_names <- function(row.names, n, call = sys.call(-1)) {
  if (is.null(row.names)) return(NULL)
  if (!is.atomic(row.names) || length(row.names) != n || anyNA(row.names) ||
      anyDuplicated(row.names)) {
    arg_error(call, "`row.names` must be NULL or ", n, " distinct names without NA, one per row",
              shown_value(row.names))
  }
  row.names
}
