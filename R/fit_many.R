# Many series, one fit each, through the user's future plan: future.apply with chunks of series
# per future, a parallel random stream per series (future.seed = TRUE, so a fit that draws its
# seed from R's generator gives the same result on every backend and in the session), progress
# from the workers through progressr, and each series' error kept apart from the others.

fit_many <- function(series, fit = pf_trend, ..., chunk_size = NULL) {
  site <- sys.call()
  if (!is.function(fit)) {
    arg_error(site, "`fit` must be a function that fits one series, such as pf_trend")
  }
  items <- many_series(series, site)
  if (!is.null(chunk_size)) {
    chunk_size <- check_count(chunk_size, "chunk_size", lower = 1, call = site)
  }
  if (!requireNamespace("future.apply", quietly = TRUE)) {
    arg_error(site, "fit_many() needs the future.apply package; install it")
  }
  progress <- progress_steps(length(items))
  one <- many_worker(fit, list(...), progress$remote)
  options <- list(X = items, FUN = one, future.seed = TRUE,
                  future.packages = "Quavlen")
  if (!is.null(chunk_size)) options$future.chunk.size <- chunk_size
  results <- tryCatch(do.call(future.apply::future_lapply, options), FutureError = function(e) {
    stop("a worker of the future plan was lost (", conditionMessage(e), "); set the plan ",
         "again with future::plan() and call fit_many() again", call. = FALSE)
  })
  progress$counted(length(items))
  progress$done()
  failed <- vapply(results, function(r) inherits(r$value, "error"), logical(1))
  fits <- lapply(results[!failed], `[[`, "value")
  errors <- lapply(results[failed], `[[`, "value")
  warnings <- lapply(results, `[[`, "warnings")
  structure(list(fits = fits, errors = errors, warnings = warnings, names = names(items),
                 call = match.call()),
            class = "quavlen_many")
}

# The result reads as a collection of the series: x[["DAX"]] and x$DAX are the fit of series
# DAX (an error naming $errors when that fit failed), length() and names() count and name the
# series. The parts of the result, x$fits, x$errors, x$warnings, x$names and x$call, keep their
# names (a series called so is reached through x$fits).
many_parts <- c("fits", "errors", "warnings", "names", "call")

many_item <- function(x, i) {
  parts <- unclass(x)
  if (is.character(i) && length(i) == 1L && i %in% many_parts) return(parts[[i]])
  series <- parts$names
  if (is.numeric(i) && length(i) == 1L && !is.na(i) && i >= 1 && i <= length(series)) {
    i <- series[[i]]
  }
  if (!is.character(i) || length(i) != 1L || !(i %in% series)) {
    stop(sprintf(paste0("%s is not a series of this fit_many() result; its series are %s ",
                        "(the fits are in $fits, the errors in $errors)"),
                 deparse1(i), paste(series, collapse = ", ")), call. = FALSE)
  }
  if (!is.null(parts$fits[[i]])) return(parts$fits[[i]])
  stop(sprintf("the fit of series %s failed (%s); its error is in $errors[[\"%s\"]]", i,
               conditionMessage(parts$errors[[i]]), i), call. = FALSE)
}

`$.quavlen_many` <- function(x, name) many_item(x, name)
`[[.quavlen_many` <- function(x, i, ...) many_item(x, i)
length.quavlen_many <- function(x) length(unclass(x)$names)
names.quavlen_many <- function(x) unclass(x)$names

# The series as a plain list, named by series: each fit, and the error (a condition) of a series
# whose fit failed. lapply(), sapply() and vapply() walk the result through it, one element per
# series, as length() and names() count them.
as.list.quavlen_many <- function(x, ...) {
  check_no_dots(...)
  parts <- unclass(x)
  out <- lapply(parts$names, function(name) {
    if (!is.null(parts$fits[[name]])) parts$fits[[name]] else parts$errors[[name]]
  })
  names(out) <- parts$names
  out
}

# The function that a worker runs for one series: the fit with its error and warnings kept, one
# progress step. Made here, away from fit_many's frame, so that a future carries only the fit,
# its arguments and the progress step, not every series.
many_worker <- function(fit, args, step) {
  force(fit)
  force(args)
  force(step)
  function(y) {
    note_worker_cores()
    said <- character(0)
    value <- withCallingHandlers(
      # The call names the series as `y` rather than holding a copy of it: a fit keeps its call.
      tryCatch(do.call("fit", c(list(quote(y)), args)), error = function(e) e),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    step()
    list(value = value, warnings = said)
  }
}

# The series of `series` as a named list of vectors or ts/zoo/xts columns: a list, a matrix
# (its columns) or a multi-column ts, zoo or xts object. Unnamed series are named series1, ...
many_series <- function(series, site) {
  items <- if (is.list(series) && !is.data.frame(series) && is.null(dim(series))) {
    series
  } else if (is.data.frame(series)) {
    as.list(series)
  } else if (!is.null(dim(series)) && length(dim(series)) == 2L) {
    lapply(seq_len(ncol(series)), function(j) series[, j])
  } else {
    arg_error(site, "`series` must be a list of series, a matrix or a multi-column ts, zoo or ",
              "xts object", shown_value(series))
  }
  if (!length(items)) arg_error(site, "`series` holds no series")
  labels <- if (is.list(series) && is.null(dim(series))) names(series) else colnames(series)
  if (is.null(labels)) labels <- character(length(items))
  labels[is.na(labels) | !nzchar(labels)] <- paste0("series", which(is.na(labels) |
                                                                      !nzchar(labels)))
  names(items) <- make.unique(labels)
  items
}

# One row per series: the estimates (coef for the particle models, the variances of the
# time-varying models), logLik, AIC and the warnings; a failed series has its error instead.
many_estimates <- function(x) {
  if (inherits(x, c("tv_ar", "tv_variance"))) {
    keep <- intersect(c("order", "tau2", "sigma2"), names(x))
    return(unlist(lapply(x[keep], function(v) as.numeric(v)[1L])))
  }
  est <- tryCatch(stats::coef(x), error = function(e) NULL)
  if (is.numeric(est) && is.null(dim(est)) && !is.null(names(est)) && length(est) <= 20L) {
    return(est)
  }
  numeric(0)
}

as.data.frame.quavlen_many <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- lapply(x$names, function(name) {
    fit <- x$fits[[name]]
    said <- x$warnings[[name]]
    base <- list(series = name, ok = !is.null(fit),
                 logLik = NA_real_, df = NA_integer_, AIC = NA_real_, nobs = NA_integer_,
                 warnings = length(said),
                 warning = if (length(said)) paste(unique(said), collapse = " | ") else NA_character_,
                 error = if (is.null(fit)) conditionMessage(x$errors[[name]]) else NA_character_)
    est <- list()
    if (!is.null(fit)) {
      ll <- tryCatch(stats::logLik(fit), error = function(e) NULL)
      if (!is.null(ll)) {
        base$logLik <- as.numeric(ll)
        base$df <- as.integer(attr(ll, "df"))
        base$AIC <- -2 * as.numeric(ll) + 2 * attr(ll, "df")
      }
      n <- tryCatch(stats::nobs(fit), error = function(e) NA_integer_)
      base$nobs <- as.integer(n)[1L]
      est <- as.list(many_estimates(fit))
    }
    list(base = base, est = est)
  })
  est_names <- unique(unlist(lapply(rows, function(r) names(r$est))))
  out <- do.call(rbind, lapply(rows, function(r) {
    est <- stats::setNames(lapply(est_names, function(n) {
      if (is.null(r$est[[n]])) NA_real_ else as.numeric(r$est[[n]])
    }), est_names)
    data.frame(c(r$base[1:2], est, r$base[-(1:2)]), stringsAsFactors = FALSE,
               check.names = FALSE)
  }))
  if (!is.null(row.names)) rownames(out) <- row.names else rownames(out) <- NULL
  out
}

print.quavlen_many <- function(x, ...) {
  cat(sprintf("%d series: %d fitted, %d failed\n", length(x$names), length(x$fits),
              length(x$errors)))
  for (name in names(x$errors)) {
    e <- x$errors[[name]]
    cat(sprintf("  %s: %s: %s\n", name, class(e)[1L], conditionMessage(e)))
  }
  invisible(x)
}

summary.quavlen_many <- function(object, ...) {
  check_no_dots(...)
  structure(list(table = as.data.frame(object), errors = object$errors),
            class = "summary.quavlen_many")
}

print.summary.quavlen_many <- function(x, ...) {
  table <- x$table
  cat(sprintf("%d series: %d fitted, %d failed, %d with warnings\n", nrow(table),
              sum(table$ok), sum(!table$ok), sum(table$warnings > 0L)))
  shown <- table[, setdiff(names(table), c("ok", "warning", "error")), drop = FALSE]
  print(shown, row.names = FALSE)
  for (name in names(x$errors)) {
    e <- x$errors[[name]]
    cat(sprintf("error in %s (%s): %s\n", name, class(e)[1L], conditionMessage(e)))
  }
  invisible(x)
}
