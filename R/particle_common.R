# Pieces shared by the two particle filters: sizes and ranges, the guarded call of a routine with
# its replicates, the checks of what a run returned, the search of the particle log-likelihood,
# draws from the distribution that a row of quantiles describes, and printing, plotting and the
# conversions of either result. Each model's own file holds its constructor and the methods that
# differ.

# The seven probabilities of the quantile summary: about the normal distribution function at
# -3, -2, ..., 3, so the quantiles stand for the median and the +-1, +-2, +-3 sd bands.
pf_probabilities <- c(0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987)
pf_quantile_names <- c("q0.13", "q2.27", "q15.87", "median", "q84.13", "q97.73", "q99.87")

# The number of particles and the lag (default min(20, nobs)), with the storage they imply: two
# histories of npart x (lag + 1) values and three particle arrays, and the nobs x 8 result.
check_pf_sizes <- function(npart, lag, nobs, call = sys.call(-1)) {
  npart <- check_count(npart, "npart", lower = 1, call = call)
  lag <- if (is.null(lag)) min(20L, nobs) else
    check_count(lag, "lag", lower = 0, upper = nobs, call = call)
  check_cells(2 * npart * (lag + 1) + 3 * npart, "npart * (lag + 1) particle histories",
              call = call)
  check_result_size(8 * nobs, "the quantile array (8 * length(y))", call = call)
  list(npart = npart, lag = lag)
}

# A histogram range whose 1000 bins have a finite, positive width.
check_pf_range <- function(range, call = sys.call(-1)) {
  range <- check_range(range, call = call)
  h <- diff(range) / 1000
  if (!is.finite(h) || h <= 0) {
    arg_error(call, "`range` must have a finite width: upper - lower is ",
              format(diff(range)), " here")
  }
  range
}

# The series of a particle filter: NA (NaN) values are missing, and the filter predicts over them.
check_pf_series <- function(y, call = sys.call(-1)) {
  series <- check_series(y, "y", allow_na = TRUE, call = call)
  if (!any(!is.na(series$values))) {
    arg_error(call, "`y` must have at least one observation that is not missing")
  }
  series
}

# A variance to estimate (missing or NULL) or a given one; returns NULL for "estimate".
given_or_null <- function(x, name, lower = 0, open_lower = FALSE, upper = Inf,
                          call = sys.call(-1)) {
  if (is.null(x)) return(NULL)
  check_real(x, name, lower = lower, upper = upper, open_lower = open_lower, call = call)
}

# Warns about arguments that the chosen model does not use. `unused` is a named list of the
# values the user gave (NULL when not given); `reason` says which setting ignores them.
warn_unused <- function(unused, reason) {
  given <- names(unused)[!vapply(unused, is.null, logical(1))]
  if (length(given)) {
    warning(paste0("`", given, "`", collapse = " and "), if (length(given) > 1L) " are" else
              " is", " ignored: ", reason, call. = FALSE)
  }
  invisible(NULL)
}

# The nobs x 7 quantile matrix from the routine's nobs x 8 result (column 8 is bookkeeping), on
# the time base `tb` of the input.
pf_quantiles <- function(quant, nobs, tb) {
  q <- matrix(quant, nrow = nobs, ncol = 8L)[, 1:7, drop = FALSE]
  colnames(q) <- pf_quantile_names
  with_time_base(q, tb)
}

# The quantiles of a fit (a ts, zoo or xts on the input's time base, or a matrix) as a plain
# nobs x 7 matrix, for computing with them.
quantile_matrix <- function(q) {
  matrix(as.numeric(unclass(q)), nrow = NROW(q), ncol = 7L,
         dimnames = list(NULL, pf_quantile_names))
}

# ---- replicates -----------------------------------------------------------------------------

check_replicates <- function(replicates, call = sys.call(-1)) {
  check_count(replicates, "replicates", lower = 1, upper = 10000, call = call)
}

# The seeds of r runs: the first is `seed`; the others are drawn from R's generator started at
# `seed` (so they repeat with it) without disturbing the session's own stream. A negative seed
# (the clock) is not repeatable anyway: the others then come from the session's stream.
replicate_seeds <- function(seed, r) {
  if (r == 1L) return(seed)
  if (seed < 0L) return(c(seed, sample.int(int32_max, r - 1L) - 1L))
  saved <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", saved, envir = globalenv()))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  others <- setdiff(sample.int(int32_max, r + 8L) - 1L, seed)
  c(seed, others[seq_len(r - 1L)])
}

# The log-likelihood of r runs: their mean and its Monte Carlo standard error (NA for one run).
# A run that underflowed (-Inf) makes the mean -Inf and the error NA.
replicate_loglik <- function(runs) {
  r <- length(runs)
  lost <- sum(runs[-1L] == -Inf)
  if (lost && is.finite(runs[1L])) {
    warning(sprintf(paste0("in %d of the %d replicate runs every particle weight of a step ",
                           "underflowed to 0, so the mean log-likelihood is -Inf; try more ",
                           "particles"), lost, r), call. = FALSE)
  }
  se <- if (r > 1L && all(is.finite(runs))) stats::sd(runs) / sqrt(r) else NA_real_
  list(loglik = mean(runs), loglik_se = se, loglik_runs = runs)
}

# ---- checks of a run ------------------------------------------------------------------------

# Warnings about what the quantiles show: weights that underflowed, bins too wide for the bands,
# quantiles piled on an end of the histogram range. `q` and `range` on the scale of the series,
# `times` the times of the rows (time_of), `advice` what to try against underflow.
# `prefix_loglik(k)` gives the log-likelihood of the first k observations with the run's seed;
# `exact` says whether that run repeats the first k steps of the run itself (true unless the
# start depends on the range of the whole series).
pf_check_run <- function(q, loglik, range, times, advice, what = "state", prefix_loglik,
                         exact = TRUE) {
  q <- quantile_matrix(q)
  nobs <- nrow(q)
  h <- diff(range) / 1000
  show <- function(v) format(signif(v, 4))
  if (identical(loglik, -Inf)) {
    step <- first_underflow(prefix_loglik, nobs)
    where <- sprintf(" %s step %d (time %s)", if (exact) "at" else "near", step,
                     format_time(times[step]))
    warning("every particle weight underflowed to 0", where, ": the log-likelihood is -Inf ",
            "and the particles collapsed onto a single one, so the quantiles from there on do ",
            "not describe the ", what, ". Try ", advice, call. = FALSE)
    return(invisible(FALSE))
  }
  narrow <- (q[, 5L] - q[, 3L]) < h
  if (mean(narrow) > 0.1) {
    lo <- min(q[, 1L])
    hi <- max(q[, 7L])
    pad <- 0.05 * (hi - lo) + h   # these quantiles are themselves only good to a bin
    advice <- if (hi - lo + 2 * pad < 0.5 * diff(range)) {
      sprintf("give a narrower `range`, such as c(%s, %s), which holds every quantile of this run",
              show(lo - pad), show(hi + pad))
    } else {
      paste("the spread there is below a thousandth of the range that the", what, "covers,",
            "which 1000 bins cannot resolve: read those bands as upper bounds, or run parts of",
            "the series with narrower ranges")
    }
    warning(sprintf(paste0(
      "the 1000 bins of the quantile histogram (width %s) are wider than the ",
      "0.1587-0.8413 band in %d of %d rows, so the bands there are too wide; %s"),
      show(h), sum(narrow), nobs, advice), call. = FALSE)
  }
  low <- q[, 1L] < range[1L] + h
  high <- q[, 7L] >= range[2L] - h
  if (any(low | high)) {
    ends <- c("lower", "upper")[c(any(low), any(high))]
    warning(sprintf(paste0(
      "in %d rows the quantiles reach the %s end of `range` = c(%s, %s): particles beyond ",
      "it are counted in its end bins, so those quantiles are cut off; give a wider `range`"),
      sum(low | high), paste(ends, collapse = " and "), show(range[1L]), show(range[2L])),
      call. = FALSE)
  }
  invisible(TRUE)
}

# The first step whose weights all underflowed: the log-likelihood of a prefix is -Inf from that
# step on, so a bisection over the prefix length finds it in about log2(nobs) runs of the filter.
# The whole series is known to give -Inf.
first_underflow <- function(prefix_loglik, nobs) {
  lo <- 0L
  hi <- nobs
  while (hi - lo > 1L) {
    mid <- (lo + hi) %/% 2L
    if (identical(prefix_loglik(mid), -Inf)) hi <- mid else lo <- mid
  }
  hi
}

# ---- maximum likelihood search of the particle log-likelihood ---------------------------------

# Maximises `evaluate(theta)` (the particle log-likelihood with one fixed seed, so that every
# candidate sees the same random numbers and the surface is smooth in theta) over named
# coordinates on a search scale (log10 of a variance, logit of a probability). First a grid of
# 9 points per coordinate of `coarse` (at most two) around `start`, `step` apart; then a compass
# search over all coordinates: each coordinate tried `s` either side of the best point, moving on
# improvement and halving `s` when nothing improves, until s is step / 32. Returns the best
# point and every evaluation (the profile). `evaluate_batch(thetas)` evaluates a list of points
# at once (the start and the grid are one batch), giving their values in order.
pf_search <- function(evaluate_batch, start, step, coarse, lower, upper, max_evals = 400L) {
  keys <- character(0)
  points <- list()
  values <- numeric(0)
  # The points not evaluated before go to evaluate_batch together, each point once.
  value_batch <- function(thetas) {
    thetas <- lapply(thetas, function(theta) pmin(pmax(theta, lower), upper))
    batch_keys <- vapply(thetas, function(theta) paste(format(theta, digits = 12),
                                                       collapse = " "), character(1))
    new <- which(is.na(match(batch_keys, keys)) & !duplicated(batch_keys))
    if (length(new)) {
      lls <- evaluate_batch(thetas[new])
      keys <<- c(keys, batch_keys[new])
      points <<- c(points, thetas[new])
      values <<- c(values, lls)
    }
    lapply(seq_along(thetas), function(i) {
      list(theta = thetas[[i]], ll = values[[match(batch_keys[i], keys)]])
    })
  }
  value <- function(theta) value_batch(list(theta))[[1L]]
  offsets <- expand.grid(rep(list(-4:4), length(coarse)))
  grid <- lapply(seq_len(nrow(offsets)), function(i) {
    theta <- start
    theta[coarse] <- start[coarse] + unlist(offsets[i, ]) * step[coarse]
    theta
  })
  trials <- value_batch(c(list(start), grid))
  best <- trials[[1L]]
  for (trial in trials[-1L]) if (trial$ll > best$ll) best <- trial
  s <- step / 2
  while (any(s > step / 32) && length(values) < max_evals) {
    moved <- FALSE
    for (nm in names(start)) {
      for (direction in c(-1, 1)) {
        theta <- best$theta
        theta[nm] <- theta[nm] + direction * s[nm]
        trial <- value(theta)
        if (trial$ll > best$ll) {
          best <- trial
          moved <- TRUE
        }
      }
    }
    if (!moved) s <- s / 2
  }
  profile <- as.data.frame(do.call(rbind, points))
  profile$loglik <- values
  list(theta = best$theta, loglik = best$ll, profile = profile)
}

# The search scale of each kind of parameter and its way back.
to_search <- function(x, name) if (name == "mixprob") stats::qlogis(x) else log10(x)
from_search <- function(x, name) if (name == "mixprob") stats::plogis(x) else 10^x

# Runs pf_search for the named free parameters, from the named centres (on the parameters' own
# scale), and returns the estimates (own scale) with the profile on the parameters' own scale.
# `loglik_at(pars)` takes a full named vector of parameters.
pf_estimate <- function(loglik_at, free, fixed, centre, npart) {
  start <- vapply(free, function(nm) to_search(centre[[nm]], nm), numeric(1))
  names(start) <- free
  step <- ifelse(free == "mixprob", 1, 0.75)
  lower <- ifelse(free == "mixprob", -7, start - 8)
  upper <- ifelse(free == "mixprob", 7, start + 8)
  names(step) <- names(lower) <- names(upper) <- free
  coarse <- intersect(c("obsvar", "sysvar"), free)
  if (!length(coarse)) coarse <- free[seq_len(min(2L, length(free)))]
  own <- function(theta) {
    pars <- fixed
    for (nm in free) pars[[nm]] <- from_search(theta[[nm]], nm)
    pars
  }
  progress <- progress_steps(400L)
  found <- pf_search(function(thetas) {
    unlist(quavlen_map(thetas, function(theta) loglik_at(own(theta)), progress))
  }, start, step, coarse, lower, upper)
  progress$done()
  profile <- found$profile
  for (nm in free) profile[[nm]] <- from_search(profile[[nm]], nm)
  list(estimates = unlist(own(found$theta))[free], method = "particle", npart = npart,
       profile = profile[order(-profile$loglik), , drop = FALSE])
}

# ---- draws from a row of quantiles ------------------------------------------------------------

# The distribution that a row of seven quantiles describes: its quantile function is linear in
# the normal score z = qnorm(p) between the seven points (qnorm(p_k), q_k) and continues with the
# outer segments' slopes beyond them. A normal distribution is reproduced exactly; any other gets
# normal-shaped tails beyond the outer quantiles. Coefficients x = a + b z per segment, for a
# matrix of rows of quantiles: a list of two n x 8 matrices, segments from z = -Inf to +Inf.
pf_scores <- stats::qnorm(pf_probabilities)

quantile_segments <- function(q) {
  dz <- diff(pf_scores)
  slope <- (q[, -1L, drop = FALSE] - q[, -7L, drop = FALSE]) / rep(dz, each = nrow(q))
  b <- cbind(slope[, 1L], slope, slope[, 6L], deparse.level = 0)
  left <- c(pf_scores[1L], pf_scores)          # each segment's own reference point
  a <- cbind(q[, 1L], q, deparse.level = 0) - b * rep(left, each = nrow(q))
  list(a = a, b = b)
}

# m draws from the distribution of one row of quantiles, by its quantile function.
draw_from_quantiles <- function(qrow, m) {
  seg <- quantile_segments(matrix(qrow, nrow = 1L))
  z <- stats::rnorm(m)
  k <- findInterval(z, pf_scores) + 1L
  seg$a[1L, k] + seg$b[1L, k] * z
}

# E[x^2] row by row under that distribution: over each segment (l, u) of z, the integral of
# (a + b z)^2 phi(z), with the integrals of phi, z phi and z^2 phi in closed form.
quantile_mean_square <- function(q) {
  seg <- quantile_segments(quantile_matrix(q))
  l <- c(-Inf, pf_scores)
  u <- c(pf_scores, Inf)
  d0 <- stats::pnorm(u) - stats::pnorm(l)
  d1 <- stats::dnorm(l) - stats::dnorm(u)
  zphi <- function(z) ifelse(is.finite(z), z * stats::dnorm(z), 0)
  d2 <- d0 + zphi(l) - zphi(u)
  a <- seg$a
  b <- seg$b
  as.numeric((a * a) %*% d0 + (2 * a * b) %*% d1 + (b * b) %*% d2)
}

# Predictive quantiles h = 1..n.ahead steps after the last observation: `npaths` states drawn
# from the last row of quantiles (the filtered distribution at the last time) and carried through
# `advance(x, h)`, each observed through `observe(x)`.
pf_predict <- function(object, n.ahead, npaths, advance, observe) {
  n.ahead <- check_count(n.ahead, "n.ahead", lower = 1, call = sys.call(-1))
  npaths <- check_count(npaths, "npaths", lower = 2, call = sys.call(-1))
  q <- quantile_matrix(object$quantiles)
  x <- draw_from_quantiles(q[object$nobs, ], npaths)
  state <- observation <- matrix(NA_real_, n.ahead, 7L,
                                 dimnames = list(NULL, pf_quantile_names))
  for (h in seq_len(n.ahead)) {
    x <- advance(x, h)
    state[h, ] <- stats::quantile(x, pf_probabilities, names = FALSE, type = 7)
    observation[h, ] <- stats::quantile(observe(x), pf_probabilities, names = FALSE, type = 7)
  }
  tb <- result_time_base(object)
  list(pred = future_time_base(observation[, "median"], tb),
       state = future_time_base(state, tb), observation = future_time_base(observation, tb),
       probabilities = pf_probabilities, npaths = npaths)
}

# ---- printing -------------------------------------------------------------------------------

format_loglik <- function(x, digits) {
  text <- format(x$loglik, digits = digits)
  if (length(x$loglik_runs) > 1L) {
    text <- paste0(text, sprintf(" (mean of %d runs, Monte Carlo s.e. %s)",
                                 length(x$loglik_runs), format(x$loglik_se, digits = 2)))
  }
  text
}

describe_estimation <- function(est, indent = "") {
  how <- if (est$method == "kalman") {
    "the exact Kalman likelihood of the normal-noise model with a diffuse start"
  } else {
    sprintf("the particle log-likelihood (%d particles, one seed, grid and compass search)",
            est$npart)
  }
  text <- sprintf("Estimated: %s, by maximising %s (%d points in $estimation$profile)",
                  paste(names(est$estimates), collapse = ", "), how, nrow(est$profile))
  paste(strwrap(text, width = 0.9 * getOption("width"), prefix = indent), collapse = "\n")
}

# The print method of both particle classes: model, sizes, log-likelihood, parameters.
print_particle_fit <- function(x, title, digits) {
  cat(title, "\n", sep = "")
  cat(sprintf("  %d observations, %d particles, fixed lag %d%s, seed %d\n", x$nobs, x$npart,
              x$lag, if (x$lag == 0L) " (filter)" else "", x$seed))
  cat("  log-likelihood:", format_loglik(x, digits), "\n")
  cat("  parameters:\n")
  print(stats::coef(x), digits = digits)
  if (!is.null(x$estimation)) cat(describe_estimation(x$estimation, "  "), "\n", sep = "")
  invisible(x)
}

# The smoothed state at up to seven evenly spaced times, first and last included.
pf_summary_table <- function(x) {
  q <- quantile_matrix(x$quantiles)
  rows <- unique(round(seq(1, x$nobs, length.out = min(7L, x$nobs))))
  data.frame(time = time_of(result_time_base(x), rows), lower3 = q[rows, 1L], lower1 = q[rows, 3L],
             median = q[rows, 4L], upper1 = q[rows, 5L], upper3 = q[rows, 7L])
}

# The summary of either filter: its settings, parameters, fit and a table of smoothed states.
pf_summary <- function(object, class, title) {
  structure(list(call = object$call, title = title, nobs = object$nobs, npart = object$npart,
                 lag = object$lag, parameters = stats::coef(object), loglik = object$loglik,
                 loglik_se = object$loglik_se, loglik_runs = object$loglik_runs,
                 aic = stats::AIC(object), range = object$range, seed = object$seed,
                 estimation = object$estimation, states = pf_summary_table(object)),
            class = c(class, "summary.particle_fit"))
}

print_particle_summary <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call)
  cat("\n", paste(x$title, collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations, %d particles, fixed lag %d, seed %d\n", x$nobs, x$npart, x$lag,
              x$seed))
  cat("\nParameters:\n")
  print(x$parameters, digits = digits)
  if (!is.null(x$estimation)) {
    cat(describe_estimation(x$estimation), "; the best points:\n", sep = "")
    profile <- x$estimation$profile
    print(profile[seq_len(min(5L, nrow(profile))), , drop = FALSE], digits = digits,
          row.names = FALSE)
  }
  cat(sprintf("\nlog-likelihood %s, AIC %s\n", format_loglik(x, digits),
              format(x$aic, digits = digits)))
  cat(sprintf("Quantile histogram range [%s, %s]\n", format(x$range[1L], digits = digits),
              format(x$range[2L], digits = digits)))
  cat("\nSmoothed state at selected times (median, +-1 and +-3 sd bands):\n")
  print(x$states, digits = digits, row.names = FALSE)
  invisible(x)
}

# logLik of either filter: the (mean) particle log-likelihood, with its Monte Carlo standard
# error when there were several runs. `df` counts the parameters tuned by maximising it.
particle_loglik <- function(object, df) {
  structure(object$loglik, df = df, nobs = particle_nobs(object), se = object$loglik_se,
            runs = length(object$loglik_runs), class = c("pf_logLik", "logLik"))
}

print.pf_logLik <- function(x, digits = getOption("digits"), ...) {
  cat("'log Lik.' ", format(c(x), digits = digits), " (df=", format(attr(x, "df")), ")",
      sep = "")
  if (isTRUE(attr(x, "runs") > 1L)) {
    cat(sprintf(", Monte Carlo s.e. %s from %d runs", format(attr(x, "se"), digits = 2),
                attr(x, "runs")))
  }
  cat("\n")
  invisible(x)
}

# ---- conversions ----------------------------------------------------------------------------

# One row per time: its time (a number, or the index of zoo or xts input), the observation and
# the seven quantiles.
particle_data_frame <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(time = time_of(result_time_base(x), seq_len(x$nobs)), y = as.numeric(x$y),
             quantile_matrix(x$quantiles), row.names = row.names, check.names = FALSE)
}

# The observations that the log-likelihood counts: the missing ones are left out.
particle_nobs <- function(object, ...) sum(!is.na(as.numeric(object$y)))

# fitted values on the time base of the series, NA where it is missing.
particle_fitted <- function(object, values) {
  values[is.na(as.numeric(object$y))] <- NA_real_
  values
}

particle_residuals <- function(object, ...) object$y - fitted(object)

particle_tidy <- function(x, ...) {
  est <- coef(x)
  data.frame(term = names(est), estimate = unname(est),
             estimated = names(est) %in% names(x$estimation$estimates), stringsAsFactors = FALSE)
}

particle_glance <- function(x, ...) {
  data.frame(nobs = particle_nobs(x), npart = x$npart, lag = x$lag,
             replicates = length(x$loglik_runs), logLik = x$loglik, logLik.se = x$loglik_se,
             AIC = stats::AIC(x), BIC = stats::BIC(x))
}

# ---- plotting -------------------------------------------------------------------------------

# The +-3, +-2, +-1 sd bands as shaded areas with the median on top.
pf_draw_bands <- function(tt, q, col = "steelblue") {
  shades <- grDevices::adjustcolor(col, alpha.f = 0.18)
  for (k in 1:3) {
    graphics::polygon(c(tt, rev(tt)), c(q[, k], rev(q[, 8L - k])), col = shades, border = NA)
  }
  graphics::lines(tt, q[, 4L], col = col, lwd = 2)
}

# The legends of the particle plots are wide (three entries, the state panel's in one row), so
# they are tried in the corners, then in the middles of the top and bottom edges only.
pf_legend_positions <- c("topleft", "topright", "bottomleft", "bottomright", "top", "bottom")

pf_band_legend_args <- function(data_label, col, data_pch = 20, data_lty = NA) {
  list(bty = "n", cex = 0.85, legend = c(data_label, "smoothed median", "+-1, 2, 3 sd bands"),
       col = c("grey25", col, grDevices::adjustcolor(col, alpha.f = 0.4)),
       lty = c(data_lty, 1, NA), lwd = c(1, 2, NA), pch = c(data_pch, NA, 15),
       pt.cex = c(0.6, 1, 2), bg = "white")
}

# Points that a legend should not cover: the data and the bands' edges and median.
pf_covered_points <- function(tt, q, yv = NULL) {
  list(x = c(if (!is.null(yv)) tt, rep(tt, 3L)), y = c(yv, q[, 1L], q[, 4L], q[, 7L]))
}
