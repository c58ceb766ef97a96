# Forecasts of every model in two shapes: predict() keeps the stats-style list (pred, se and
# the y interval bounds lower/upper at `level` per cent, on the time base of the series), with
# a class that prints as a table; forecast() turns it into an object of class "forecast" as the
# forecast package builds them (mean, lower, upper, level, x, fitted, residuals, method,
# model), so that its print, plot, autoplot, as.data.frame and accuracy() work on it.

# ---- random numbers of the forecasts --------------------------------------------------------

# The seed of a simulated forecast: the one given, or one derived from the fit (its particle
# seed), so that a forecast is the same each time it is asked for.
forecast_seed <- function(object, seed, call = sys.call(-1)) {
  if (!is.null(seed)) return(check_seed(seed, call = call))
  base <- if (is.null(object$seed)) 0 else as.double(object$seed)
  as.integer((base * 69069 + 1234567) %% 2147483647)
}

# Evaluates `expr` with R's generator seeded by `seed`, and puts the generator back exactly as it
# was: the same .Random.seed, or none when there was none.
with_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env) else
    if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    })
  set.seed(seed)
  expr
}

# ---- the predict result ---------------------------------------------------------------------

# The column names of the interval bounds: "80%", "95%" as the forecast package names them.
level_labels <- function(level) paste0(format(level, trim = TRUE, drop0trailing = TRUE), "%")

new_prediction <- function(p, object) {
  structure(p, model = class(object)[1L], class = "quavlen_prediction")
}

# The times of forecast values: numbers for a ts, the index of zoo or xts values.
prediction_times <- function(v) {
  if (stats::is.ts(v)) return(as.numeric(stats::time(v)))
  zoo::index(v)
}

# One row per step ahead: its time, the forecast, its standard error and the interval bounds.
as.data.frame.quavlen_prediction <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_no_dots(...)
  lower <- unclass(as.matrix(x$lower))
  upper <- unclass(as.matrix(x$upper))
  out <- data.frame(time = prediction_times(x$pred), pred = as.numeric(x$pred),
                    se = as.numeric(x$se), row.names = row.names)
  for (j in seq_along(x$level)) {
    label <- format(x$level[j], trim = TRUE, drop0trailing = TRUE)
    out[[paste("lo", label)]] <- as.numeric(lower[, j])
    out[[paste("hi", label)]] <- as.numeric(upper[, j])
  }
  out
}

print.quavlen_prediction <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  what <- if (identical(x$centre, "median")) {
    "median of y (the law has no mean), half-width of its central 68.27% as se"
  } else {
    "mean of y with its standard error"
  }
  cat(sprintf("Forecasts of a %s fit, %d step(s) ahead: %s, intervals for y\n",
              attr(x, "model"), length(x$pred), what))
  table <- as.data.frame(x)
  # The times as summary() labels them ("Jan 1998", "1987 Q3"), which numbers printed to a few
  # significant digits would not tell apart.
  table$time <- time_labels(time_base_of(x$pred), seq_len(nrow(table)))
  print(table, digits = digits, row.names = FALSE)
  others <- setdiff(names(x), c("pred", "se", "lower", "upper", "level"))
  if (length(others)) {
    cat("Also in the list:", paste0("$", others, collapse = ", "), "\n")
  }
  invisible(x)
}

# The forecasts with their intervals, one ribbon per level (the widest palest).
autoplot.quavlen_prediction <- function(object, col = "steelblue", ...) {
  check_no_dots(...)
  need_ggplot2()
  d <- as.data.frame(object)
  time <- d$time
  p <- ggplot2::ggplot()
  levels <- rev(object$level)
  for (j in seq_along(levels)) {
    label <- format(levels[j], trim = TRUE, drop0trailing = TRUE)
    band <- data.frame(time = time, lo = d[[paste("lo", label)]], hi = d[[paste("hi", label)]])
    p <- p + ggplot2::geom_ribbon(gg_aes(x = "time", ymin = "lo", ymax = "hi"), data = band,
                                  fill = col, alpha = 0.15 + 0.2 * (j - 1) / length(levels))
  }
  p + ggplot2::geom_line(gg_aes(x = "time", y = "pred"), data = d, colour = col,
                         linewidth = 0.8) +
    ggplot2::labs(title = sprintf("Forecasts of a %s fit (%s%% intervals)", attr(object, "model"),
                                  paste(object$level, collapse = ", ")),
                  x = "Time", y = NULL)
}

# ---- forecast objects -----------------------------------------------------------------------

# Values on a ts for the forecast package, which works with ts only: a ts stays as it is, a
# plain vector and zoo or xts values get the times 1, 2, ... (the index of zoo or xts values is
# kept in the predict result).
as_forecast_ts <- function(v, start = 1) {
  if (stats::is.ts(v)) return(v)
  values <- if (inherits(v, "zoo")) zoo::coredata(v) else v
  stats::ts(unclass(values), start = start)
}

# The forecast object of a fit from its predict result `p`, with the one-step predictions of
# the observations as fitted values (what accuracy() and checkresiduals() of the forecast
# package read).
forecast_object <- function(object, p, method) {
  x <- as_forecast_ts(object$y)
  n <- length(x)
  one_step <- one_step_predictive(object)
  as_x <- function(v) {
    if (stats::is.ts(x)) stats::ts(as.numeric(v), start = stats::start(x),
                                   frequency = stats::frequency(x)) else as.numeric(v)
  }
  fitted_values <- as_x(one_step$mean)
  future <- function(v) as_forecast_ts(v, start = n + 1)
  out <- structure(list(method = method, model = object, level = p$level,
                        mean = future(p$pred), lower = future(p$lower), upper = future(p$upper),
                        x = x, series = deparse1(object$call$y), fitted = fitted_values,
                        residuals = as_x(as.numeric(x) - as.numeric(fitted_values))),
                   class = "forecast")
  if (inherits(p$pred, "zoo")) {
    # The forecast package's ts count 1, 2, ... for zoo or xts input; the dates of the forecasts
    # go along as `index`, and as.data.frame (which print uses) names its rows by them.
    out$index <- zoo::index(p$pred)
    class(out) <- c("quavlen_forecast", "forecast")
  }
  out
}

# The table of a forecast of zoo or xts input: that of the forecast package, its rows named by
# the dates of the forecasts.
as.data.frame.quavlen_forecast <- function(x, ...) {
  out <- NextMethod()
  rownames(out) <- format(x$index)
  out
}

# The model's name as the forecast package shows it (in checkresiduals' title, say), with what
# tells its fits apart.
forecast_method_name <- function(object) {
  switch(class(object)[1L],
         pf_trend = sprintf("pf_trend (%s noise)", pf_noise_label(object$noise)),
         pf_nonlinear = "pf_nonlinear",
         pf_components = pf_components_method_name(object),
         tv_ar = sprintf("tv_ar (order %d)", object$order),
         tv_variance = sprintf("tv_variance (trend order %d)", object$trend_order))
}

# forecast() for every model: registered for generics::forecast and forecast::forecast (when
# they are installed); `h` steps, intervals at `level` per cent (or as fractions), the other
# arguments as predict() takes them.
forecast_fit <- function(object, h, level, fan, ...) {
  if (isTRUE(fan)) level <- seq(51, 99, by = 3)
  p <- stats::predict(object, h = h, level = level, ...)
  forecast_object(object, p, forecast_method_name(object))
}

forecast.pf_trend <- function(object, h = 10, level = c(80, 95), fan = FALSE, ...) {
  forecast_fit(object, h, level, fan, ...)
}
forecast.pf_nonlinear <- forecast.pf_trend
forecast.tv_ar <- forecast.pf_trend
forecast.tv_variance <- forecast.pf_trend
forecast.pf_components <- forecast.pf_trend

# accuracy() of a fit: the training-set measures of its one-step predictions.
accuracy_fit <- function(object, ...) {
  one_step <- forecast_fit(object, h = 1, level = c(80, 95), fan = FALSE)
  forecast::accuracy(one_step, ...)
}
accuracy.pf_trend <- function(object, ...) accuracy_fit(object, ...)
accuracy.pf_nonlinear <- accuracy.pf_trend
accuracy.tv_ar <- accuracy.pf_trend
accuracy.tv_variance <- accuracy.pf_trend
accuracy.pf_components <- accuracy.pf_trend

# The degrees of freedom that checkresiduals() of the forecast package takes from the fit: the
# parameters estimated from the data.
modeldf.pf_trend <- function(object, ...) estimated_df(object)
modeldf.pf_nonlinear <- modeldf.pf_trend
modeldf.tv_ar <- modeldf.pf_trend
modeldf.tv_variance <- modeldf.pf_trend
modeldf.pf_components <- modeldf.pf_trend

# The predict result of a normal forecast law: mean, se and the central intervals at `level`
# per cent.
normal_prediction <- function(object, mean, se, level, extra = list()) {
  tb <- result_time_base(object)
  z <- stats::qnorm(0.5 + level / 200)
  lower <- outer(mean, z, function(m, q) m) - outer(se, z)
  upper <- outer(mean, z, function(m, q) m) + outer(se, z)
  colnames(lower) <- colnames(upper) <- level_labels(level)
  new_prediction(c(list(pred = future_time_base(mean, tb), se = future_time_base(se, tb),
                        lower = future_time_base(lower, tb), upper = future_time_base(upper, tb),
                        level = level), extra), object)
}
