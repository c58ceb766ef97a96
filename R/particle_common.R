# Pieces that the particle pipeline (particle_model.R) and the methods of every particle model
# use: sizes and ranges, replicates, the checks of what a run returned, the search of the
# particle log-likelihood, draws from the distribution that a row of quantiles describes, and
# printing, plotting and the conversions of a fit. Each model's own file declares the model and
# holds the methods that differ.

# The seven probabilities of the quantile summary: about the normal distribution function at
# -3, -2, ..., 3, so the quantiles stand for the median and the +-1, +-2, +-3 sd bands.
pf_probabilities <- c(0.0013, 0.0227, 0.1587, 0.5, 0.8413, 0.9773, 0.9987)
pf_quantile_names <- c("q0.13", "q2.27", "q15.87", "median", "q84.13", "q97.73", "q99.87")

# The number of particles and the lag (default min(20, nobs)), with the storage a call of the
# declared model with them holds (pf_storage) and the nobs x 8 result.
check_pf_sizes <- function(npart, lag, nobs, model, call = sys.call(-1)) {
  npart <- check_count(npart, "npart", lower = 1, call = call)
  lag <- if (is.null(lag)) min(20L, nobs) else
    check_count(lag, "lag", lower = 0, upper = nobs, call = call)
  check_memory(pf_storage(model$routine, nobs, npart, lag, current_thread_limit(), model$flags),
               paste0("`npart` = ", format(npart, scientific = FALSE), " particles at `lag` = ",
                      lag), call = call)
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
  # Bins of subnormal width, or narrower than a few steps between doubles at the range's ends,
  # could not be told apart: the quantiles would be rounding noise.
  if (h < .Machine$double.xmin || h < 64 * .Machine$double.eps * max(abs(range))) {
    arg_error(call, "`range` = c(", format(range[1L], digits = 4), ", ",
              format(range[2L], digits = 4), ") is too narrow: its 1000 bins, ",
              format(h, digits = 3), " wide, are below the resolution of double precision ",
              "there; give a wider range (or NULL, the default range from the data)")
  }
  range
}

# A series whose squares a particle model forms must keep them finite: `spread` (the trend model,
# whose errors are differences of values) or `values` (the nonlinear model, whose observation
# x^2 / 20 is compared with the values themselves). With variances to estimate, the squared
# spread must also stay above the smallest normal double, or the estimates underflow.
check_pf_scale <- function(yv, squares_of, estimated, call = sys.call(-1)) {
  v <- yv[!is.na(yv)]
  size <- if (squares_of == "spread") diff(range(v)) else max(abs(v))
  what <- if (squares_of == "spread") "spread (max - min)" else "largest absolute value"
  if (!is.finite(size^2)) {
    arg_error(call, "the ", what, " of `y`, ", format(size, digits = 3), ", is too large: the ",
              "filter's squared errors would overflow in double precision; ",
              if (squares_of == "spread") "rescale `y` (for example divide it by a power of 10)"
              else "the model's values must stay below about 1e154")
  }
  if (estimated && squares_of == "spread" && size > 0 && size^2 < .Machine$double.xmin) {
    arg_error(call, "the spread (max - min) of `y`, ", format(size, digits = 3), ", is too ",
              "small: the variances to estimate would underflow in double precision; rescale ",
              "`y` (for example multiply it by a power of 10) or give `obsvar` and `sysvar`")
  }
  invisible(TRUE)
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
  # Without a .Random.seed the session's kinds live only in R's own state: set them back (which
  # seeds) before removing the seed again.
  kinds <- RNGkind()
  on.exit(if (is.null(saved)) {
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", saved, envir = globalenv())
  })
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

# The log-likelihood fields of a fit from the particle runs `runs` (replicate_loglik). With
# `exact` (the model's exact log-likelihood, where one is at hand) that is reported and the
# particle estimate is kept beside it. Otherwise the particle estimate is reported, and its
# reliability is judged by the spread of independent runs: of the replicates, or, for a single
# run, of `second_run()`, one more run of the filter alone with another seed. A single run's
# error whose estimate exceeds `tolerance` / sqrt(2) (two runs `tolerance` units apart) makes a
# warning.
pf_loglik_fields <- function(runs, exact = NULL, second_run = NULL, tolerance = 3) {
  particle <- replicate_loglik(runs)
  fields <- list(loglik = particle$loglik, loglik_method = "particle",
                 loglik_particle = particle$loglik, loglik_se = particle$loglik_se,
                 loglik_runs = runs, loglik_check = NULL)
  if (!is.null(exact)) {
    fields$loglik <- exact
    fields$loglik_method <- "exact"
    return(fields)
  }
  if (!all(is.finite(runs))) return(fields)
  if (length(runs) == 1L && !is.null(second_run)) {
    fields$loglik_check <- second_run()
    spread <- abs(fields$loglik_check - runs)
    if (is.finite(spread) && spread > tolerance) {
      warning(sprintf(paste0(
        "the particle log-likelihood is unreliable: a second run with another seed gave %s ",
        "against %s;
  use more particles (`npart`) or several `replicates` before comparing ",
        "fits by it"), format(fields$loglik_check, digits = 6), format(runs, digits = 6)),
        call. = FALSE)
    }
  } else if (length(runs) > 1L && stats::sd(runs) > tolerance / sqrt(2)) {
    warning(sprintf(paste0(
      "the particle log-likelihood is unreliable: the %d runs have a standard deviation of ",
      "%s;
  use more particles (`npart`) before comparing fits by it"), length(runs),
      format(stats::sd(runs), digits = 2)), call. = FALSE)
  }
  fields
}

# ---- checks of a run ------------------------------------------------------------------------

# The mass that the law described by rows of seven quantiles `exact` (its distribution function
# linear between them, and beyond the outer ones down to 0 and up to 1 over the same width as
# the next segment) puts between `lower` and `upper`, row by row.
exact_mass <- function(exact, lower, upper) {
  q <- quantile_matrix(exact)
  p <- pf_probabilities
  cdf <- function(i, x) {
    knots <- q[i, ]
    lo <- knots[1L] - (knots[2L] - knots[1L]) * p[1L] / (p[2L] - p[1L])
    hi <- knots[7L] + (knots[7L] - knots[6L]) * (1 - p[7L]) / (p[7L] - p[6L])
    stats::approx(c(lo, knots, hi), c(0, p, 1), xout = x, rule = 2, ties = "ordered")$y
  }
  vapply(seq_len(nrow(q)), function(i) cdf(i, upper[i]) - cdf(i, lower[i]), numeric(1))
}

# Warns when the particle 95 % bands (the 0.0227 and 0.9773 quantiles) hold less than 90 % of the
# exact law over more than 5 % of the times, or when the particles collapsed although the exact
# law is at hand: the figure measured and the fixes.
pf_check_bands <- function(q, exact, collapsed_at, advice = NULL, bin_width = 0) {
  pq <- quantile_matrix(q)
  mass <- exact_mass(exact, pq[, 2L], pq[, 6L])
  # Bands a few histogram bins wide are good to a bin only (print and summary say so).
  mass[pq[, 6L] - pq[, 2L] < 4 * bin_width] <- NA
  short <- if (all(is.na(mass))) 0 else mean(mass < 0.9, na.rm = TRUE)
  fixes <- paste0("more particles (`npart`), a shorter `lag`", advice,
                  ", or method = \"exact\", which reports the exact quantiles")
  if (!is.null(collapsed_at)) {
    warning("the particles collapsed at step ", collapsed_at, "; the exact quantiles are in ",
            "`$exact`. Try ", fixes, call. = FALSE)
  } else if (short > 0.05) {
    warning(sprintf(paste0("the particle 95%% band holds less than 90%% of the exact law at ",
                           "%.1f%% of the times (median mass %.3f); try %s"),
                    100 * short, stats::median(mass, na.rm = TRUE), fixes), call. = FALSE)
  }
  invisible(mass)
}

# Warnings about what the quantiles show: weights that underflowed, bins too wide for the bands,
# quantiles piled on an end of the histogram range. `q` and `range` on the scale of the series,
# `times` the times of the rows (time_of), `advice` what to try against underflow.
# `prefix_loglik(k)` gives the log-likelihood of the first k observations with the run's seed;
# `exact` says whether that run repeats the first k steps of the run itself (true unless the
# start depends on the range of the whole series). Returns the step at which the particles
# collapsed (NULL if they did not), the number of rows whose bands no range could resolve, and
# the bin width.
pf_check_run <- function(q, loglik, range, times, advice, what = "state", prefix_loglik,
                         exact = TRUE, exact_loglik = FALSE, hold = NULL) {
  q <- quantile_matrix(q)
  nobs <- nrow(q)
  h <- diff(range) / 1000
  show <- function(v) format(signif(v, 4))
  if (identical(loglik, -Inf)) {
    step <- first_underflow(prefix_loglik, nobs)
    where <- sprintf(" %s step %d (time %s)", if (exact) "at" else "near", step,
                     format_time(times[step]))
    # With an exact log-likelihood at hand only the particle estimate is lost.
    warning("every particle weight underflowed to 0", where, ": the ",
            if (exact_loglik) "particle estimate of the " else "", "log-likelihood is -Inf ",
            if (exact_loglik) "(the exact one reported is not affected) ",
            "and the particles collapsed onto a single one, so the quantiles from there on do ",
            "not describe the ", what, ". Try ", advice, call. = FALSE)
    return(list(collapsed_at = step, unresolved = 0L, bin_width = h))
  }
  # Quantiles piled on an end: the bands there are cut off, and a narrower range is no remedy,
  # so this is the one message, with a range that holds them.
  wider <- pf_wider_range(q, range, hold)
  if (!is.null(wider)) {
    low <- q[, 1L] < range[1L] + h
    high <- q[, 7L] >= range[2L] - h
    ends <- c("lower", "upper")[c(any(low), any(high))]
    warning(sprintf(paste0(
      "in %d rows the quantiles reach the %s end of `range` = c(%s, %s): particles beyond ",
      "it are counted in its end bins, so those quantiles are cut off;\n  give a wider ",
      "`range`, such as range = c(%s, %s)"),
      sum(low | high), paste(ends, collapse = " and "), show(range[1L]), show(range[2L]),
      show(wider[1L]), show(wider[2L])), call. = FALSE)
    return(list(collapsed_at = NULL, unresolved = 0L, bin_width = h))
  }
  narrow <- (q[, 5L] - q[, 3L]) < h
  unresolved <- 0L
  if (mean(narrow) > 0.1) {
    narrower <- pf_narrower_range(q, range)
    if (!is.null(narrower)) {
      warning(sprintf(paste0("in %d of %d rows the 1000 bins of `range` (width %s) are wider ",
                             "than the 0.1587-0.8413 band;\n  give range = c(%s, %s), which ",
                             "holds every band of this run"),
                      sum(narrow), nobs, show(h), show(narrower[1L]), show(narrower[2L])),
              call. = FALSE)
    } else {
      # No range can help: the bands are narrower than a thousandth of the path they follow.
      # They are good to a bin, which print and summary say.
      unresolved <- sum(narrow)
    }
  }
  list(collapsed_at = NULL, unresolved = unresolved, bin_width = h)
}

# A wider histogram range when the quantiles reach an end of `range` (NULL when they do not):
# the range doubled about its centre on each side that is reached, and widened to hold `hold`
# (the data, for a model whose state is on their scale) with a quarter of its width to spare.
pf_wider_range <- function(q, range, hold = NULL) {
  q <- quantile_matrix(q)
  h <- diff(range) / 1000
  low <- any(q[, 1L] < range[1L] + h)
  high <- any(q[, 7L] >= range[2L] - h)
  if (!low && !high) return(NULL)
  width <- diff(range)
  wider <- range + c(if (low) -width else 0, if (high) width else 0)
  if (!is.null(hold)) {
    r <- base::range(c(hold, wider), finite = TRUE)
    pad <- 0.25 * diff(base::range(hold, finite = TRUE))
    wider <- c(min(wider[1L], r[1L] - if (low) pad else 0),
               max(wider[2L], r[2L] + if (high) pad else 0))
  }
  wider
}

# A narrower histogram range when the bins of `range` are wider than the 0.1587-0.8413 band in
# more than a tenth of the rows (NULL otherwise, or when no range could resolve those bands): the
# span of the run's outer quantiles with 5 per cent of it and a bin to spare on each side, where
# that is under half of `range`.
pf_narrower_range <- function(q, range) {
  q <- quantile_matrix(q)
  h <- diff(range) / 1000
  if (!(mean((q[, 5L] - q[, 3L]) < h) > 0.1)) return(NULL)
  lo <- min(q[, 1L])
  hi <- max(q[, 7L])
  pad <- 0.05 * (hi - lo) + h   # these quantiles are themselves only good to a bin
  if (hi - lo + 2 * pad < 0.5 * diff(range)) c(lo - pad, hi + pad) else NULL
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

# The log-likelihood of every candidate of one round of the search. `candidates` is a list of
# list(pars =, npart =, seed =); `loglik_at(pars, npart, seed)` runs the filter. Every
# evaluation carries its own seed, fixed before the round, so the values do not depend on where
# or in which order the candidates run.
pf_evaluate_batch <- function(loglik_at, candidates, progress = NULL) {
  runs <- quavlen_map(candidates, function(cand) loglik_at(cand$pars, cand$npart, cand$seed),
                      progress)
  vapply(runs, function(ll) as.double(ll), numeric(1))
}

# The points of one response-surface round on [-1, 1]^d: the corners, the centres of the faces
# and the centre (a face-centred composite design, enough for a full quadratic).
surface_design <- function(d) {
  corners <- as.matrix(expand.grid(rep(list(c(-1, 1)), d)))
  axial <- rbind(diag(d), -diag(d))
  unname(rbind(corners, axial, rep(0, d)))
}

# The terms of a full quadratic in the columns of z: 1, z_i, and z_i z_j for i <= j.
quadratic_terms <- function(z) {
  d <- ncol(z)
  pairs <- which(upper.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  cbind(1, z, z[, pairs[, 1L], drop = FALSE] * z[, pairs[, 2L], drop = FALSE])
}

# The maximum in [-1, 1]^d of the quadratic fitted by least squares to the log-likelihoods `ll`
# at the design points `z` (rows), or NULL when too few of them are finite for the fit. The
# stationary point is taken when the fit is concave there and it lies in the box; otherwise the
# best point of a 9^d lattice over the box.
surface_maximum <- function(z, ll) {
  ok <- is.finite(ll)
  terms <- quadratic_terms(z)
  if (sum(ok) < ncol(terms) + 2L) return(NULL)
  fit <- stats::lm.fit(terms[ok, , drop = FALSE], ll[ok])
  beta <- fit$coefficients
  if (anyNA(beta)) return(NULL)
  d <- ncol(z)
  pairs <- which(upper.tri(diag(d), diag = TRUE), arr.ind = TRUE)
  hess <- matrix(0, d, d)
  for (k in seq_len(nrow(pairs))) {
    i <- pairs[k, 1L]
    j <- pairs[k, 2L]
    b <- beta[[1L + d + k]]
    if (i == j) hess[i, i] <- 2 * b else hess[i, j] <- hess[j, i] <- b
  }
  grad <- beta[2:(d + 1L)]
  concave <- all(eigen(hess, symmetric = TRUE, only.values = TRUE)$values < 0)
  if (concave) {
    zs <- -solve(hess, grad)
    if (all(abs(zs) <= 1)) return(zs)
  }
  lattice <- as.matrix(expand.grid(rep(list(seq(-1, 1, by = 0.25)), d)))
  fitted <- quadratic_terms(lattice) %*% beta
  lattice[which.max(fitted), ]
}

# Maximises the particle log-likelihood over named coordinates on a search scale (log10 of a
# variance, logit of a probability). `loglik_at(theta, npart, seed)` evaluates one point.
#  1. Coarse: with `npart` particles and one seed for every candidate, a grid of 7 points per
#     coordinate of `coarse` (at most two) around `start`, `step` apart, with the `extra`
#     points, then a compass search that polls every coordinate `step / 2` either side of the
#     best point and moves to the best improvement until nothing improves (at most `max_polls`
#     polls). The particle log-likelihood at npart particles has a Monte Carlo error
#     of about one unit on a series of 100, which no choice among single evaluations removes.
#  2. Surface: rounds of a composite design of half-width step / 2 around the best point so
#     far, each design point run with `surface_npart` particles and a seed of its own, so that
#     the errors are independent and a least-squares quadratic averages them out; its maximum
#     in the design's box is the next centre. A maximum inside the box halves the half-width,
#     one on its edge keeps it; the rounds end after the second inner maximum, or after
#     `surface_rounds`.
#  3. Final: the last centre, the best coarse point and the `extra` points are each run with
#     `surface_npart` particles and `final_runs` seeds, and the best mean wins (a nested model
#     among the extra points is thus kept unless the richer one is better by more than the
#     error of those means).
# Every round is one batch of pf_evaluate_batch, and every evaluation one step of progress out
# of the usual number (the bar waits short of its end if the polls go on longer). Returns the
# best point, its mean log-likelihood and every evaluation (the profile), or NULL for the point
# when no candidate of the coarse stage gave a finite log-likelihood. The stages are the
# functions below, sharing one evaluator (its cache and record).
pf_search <- function(loglik_at, start, step, coarse, lower, upper, seed, npart,
                      surface_npart = 4L * npart, final_runs = 4L, surface_rounds = 3L,
                      max_polls = 20L, extra = list()) {
  d <- length(start)
  # The usual number of evaluations: a few polls (of at most max_polls) and every round.
  progress <- progress_steps(1L + length(extra) + 7L^length(coarse) + 2L * d * 4L +
                               surface_rounds * (2L^d + 2L * d + 1L) +
                               (2L + length(extra)) * final_runs, estimate = TRUE)
  on.exit(progress$done())
  clamp <- function(theta) pmin(pmax(theta, lower), upper)
  evaluator <- pf_search_evaluator(loglik_at, clamp, progress)
  best <- pf_search_coarse(evaluator, start, step, coarse, extra, npart, seed, max_polls)
  if (is.null(best)) return(list(theta = NULL, profile = evaluator$profile()))
  design <- surface_design(d)
  seeds <- replicate_seeds(seed, surface_rounds * nrow(design) + final_runs + 1L)[-1L]
  centre <- pf_search_surface(evaluator, best$theta, step, design, surface_npart,
                              seeds[seq_len(surface_rounds * nrow(design))], surface_rounds,
                              clamp)
  # 3. The final choice among the surface's maximum, the coarse best (a guard against a
  # surface misled in four dimensions) and the extra points.
  finalists <- unique(c(list(centre, best$theta), lapply(extra, clamp)))
  final_seeds <- seeds[surface_rounds * nrow(design) + seq_len(final_runs)]
  found <- pf_search_final(evaluator, finalists, surface_npart, final_seeds, best$ll)
  c(found, list(surface_npart = surface_npart, profile = evaluator$profile()))
}

# The evaluations of one search: batch(thetas, np, seeds, stage) clamps the points to the box,
# runs those not evaluated before (at the same particle count and seed) as one batch of
# pf_evaluate_batch, records them in the order run, and returns the points with their
# log-likelihoods (-Inf for NA); profile() is every evaluation so far, with its stage's name.
pf_search_evaluator <- function(loglik_at, clamp, progress) {
  record <- list()
  cache <- new.env(parent = emptyenv())
  batch <- function(thetas, np, seeds, stage) {
    thetas <- lapply(thetas, clamp)
    keys <- vapply(seq_along(thetas), function(i) {
      paste(c(format(thetas[[i]], digits = 12), np, seeds[[i]]), collapse = " ")
    }, character(1))
    todo <- which(!vapply(keys, exists, logical(1), envir = cache, inherits = FALSE) &
                    !duplicated(keys))
    if (length(todo)) {
      ll <- pf_evaluate_batch(function(theta, np, s) loglik_at(theta, np, s),
                              lapply(todo, function(i) {
                                list(pars = thetas[[i]], npart = np, seed = seeds[[i]])
                              }), progress)
      for (k in seq_along(todo)) {
        assign(keys[[todo[k]]], ll[[k]], envir = cache)
        record[[length(record) + 1L]] <<- c(thetas[[todo[k]]], npart = np, loglik = ll[[k]],
                                           stage = stage)
      }
    }
    ll <- vapply(keys, get, numeric(1), envir = cache, USE.NAMES = FALSE)
    ll[is.na(ll)] <- -Inf
    list(thetas = thetas, ll = ll)
  }
  profile <- function() {
    profile <- as.data.frame(do.call(rbind, record))
    profile$stage <- c("coarse", "surface", "final")[profile$stage]
    profile
  }
  list(batch = batch, profile = profile)
}

# 1. Coarse grid and compass search, common random numbers. The best point and its
# log-likelihood, or NULL when no point of the grid has a finite one.
pf_search_coarse <- function(evaluator, start, step, coarse, extra, npart, seed, max_polls) {
  offsets <- expand.grid(rep(list(-3:3), length(coarse)))
  grid <- c(list(start), extra, lapply(seq_len(nrow(offsets)), function(i) {
    theta <- start
    theta[coarse] <- start[coarse] + unlist(offsets[i, ]) * step[coarse]
    theta
  }))
  round <- evaluator$batch(grid, npart, rep(seed, length(grid)), 1)
  if (!any(is.finite(round$ll))) return(NULL)
  i <- which.max(round$ll)
  best <- list(theta = round$thetas[[i]], ll = round$ll[[i]])
  for (poll in seq_len(max_polls)) {
    polls <- unlist(lapply(names(start), function(nm) lapply(c(-1, 1), function(direction) {
      theta <- best$theta
      theta[nm] <- theta[nm] + direction * step[nm] / 2
      theta
    })), recursive = FALSE)
    round <- evaluator$batch(polls, npart, rep(seed, length(polls)), 1)
    i <- which.max(round$ll)
    if (!(round$ll[[i]] > best$ll)) break
    best <- list(theta = round$thetas[[i]], ll = round$ll[[i]])
  }
  best
}

# 2. Response-surface rounds from `centre`, independent seeds (nrow(design) per round). A
# maximum on the edge of the box lies beyond it: the next round moves there with the same
# half-width; an inner one halves it. Returns the last centre.
pf_search_surface <- function(evaluator, centre, step, design, surface_npart, seeds,
                              surface_rounds, clamp) {
  half <- step / 2
  shrunk <- 0L
  for (r in seq_len(surface_rounds)) {
    points <- lapply(seq_len(nrow(design)), function(k) centre + design[k, ] * half)
    round <- evaluator$batch(points, surface_npart,
                             seeds[(r - 1L) * nrow(design) + seq_len(nrow(design))], 2)
    z <- do.call(rbind, lapply(round$thetas, function(theta) (theta - centre) / half))
    top <- surface_maximum(z, round$ll)
    if (is.null(top)) break
    centre <- clamp(centre + top * half)
    if (all(abs(top) < 0.999)) {
      shrunk <- shrunk + 1L
      if (shrunk == 2L) break
      half <- half / 2
    }
  }
  centre
}

# 3. Every finalist run with each of `final_seeds`; the best mean wins. When no mean is finite,
# the first finalist wins with the coarse stage's log-likelihood `coarse_ll`.
pf_search_final <- function(evaluator, finalists, surface_npart, final_seeds, coarse_ll) {
  final_runs <- length(final_seeds)
  round <- evaluator$batch(rep(finalists, each = final_runs), surface_npart,
                           rep(final_seeds, length(finalists)), 3)
  finals <- split(round$ll, rep(seq_along(finalists), each = final_runs))
  means <- vapply(finals, mean, numeric(1))
  if (!any(is.finite(means))) means <- c(coarse_ll, rep(-Inf, length(finalists) - 1L))
  k <- which.max(means)
  list(theta = finalists[[k]], loglik = means[[k]],
       loglik_sd = if (all(is.finite(finals[[k]]))) stats::sd(finals[[k]]) else Inf)
}

# The search scale of each kind of parameter and its way back.
to_search <- function(x, name) if (name == "mixprob") stats::qlogis(x) else log10(x)
from_search <- function(x, name) if (name == "mixprob") stats::plogis(x) else 10^x

# Runs pf_search for the named free parameters, from the named centres (on the parameters' own
# scale), and returns the estimates (own scale) with the profile on the parameters' own scale.
# `loglik_at(pars, npart, seed)` takes a full named list of parameters. `extra` holds further
# starting points (full parameter lists, such as the nested normal-noise model). A search in
# which no coarse candidate gave a finite log-likelihood is an error that names the arguments
# `advice` lists.
pf_estimate <- function(loglik_at, free, fixed, centre, npart, seed, extra = list(),
                        advice, call = sys.call(-1)) {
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
  extra <- lapply(extra, function(p) {
    theta <- vapply(free, function(nm) to_search(p[[nm]], nm), numeric(1))
    stats::setNames(theta, free)
  })
  found <- pf_search(function(theta, np, s) loglik_at(own(theta), np, s), start, step, coarse,
                     lower, upper, seed, npart, extra = extra)
  if (is.null(found$theta)) {
    arg_error(call, "the search for ", paste0("`", free, "`", collapse = ", "),
              " found no finite log-likelihood: every particle weight underflowed at every ",
              "candidate; ", advice)
  }
  # The search's choices are only as good as the Monte Carlo error of its evaluations: runs
  # whose spread at the estimates is above a unit cannot place the maximum to a unit.
  if (!(found$loglik_sd <= 1)) {
    warning(sprintf(paste0("the search's log-likelihood varies by %s units (sd) between seeds ",
                           "at %d particles, so the estimates may be far from the maximum;\n  ",
                           "raise `search_npart` (the time grows in proportion)"),
                    format(found$loglik_sd, digits = 2), found$surface_npart), call. = FALSE)
  }
  profile <- found$profile
  for (nm in free) profile[[nm]] <- from_search(profile[[nm]], nm)
  list(estimates = unlist(own(found$theta))[free], method = "particle", npart = npart,
       surface_npart = found$surface_npart, loglik = found$loglik, loglik_sd = found$loglik_sd,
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

# Interval levels in per cent, as the forecast package takes them: numbers strictly between 0
# and 100, or all between 0 and 1 (then read as fractions).
check_level <- function(level, call = sys.call(-1)) {
  ok <- is.numeric(level) && length(level) >= 1L && !anyNA(level) && all(is.finite(level))
  if (ok && all(level > 0 & level < 1)) level <- 100 * level
  if (!ok || any(level <= 0 | level >= 100)) {
    arg_error(call, "`level` must be interval levels in per cent, numbers between 0 and 100 ",
              "(such as c(80, 95))", shown_value(level))
  }
  sort(as.double(level))
}

# E[x] row by row under the distribution that each row of quantiles describes, in closed form
# as quantile_mean_square has it.
quantile_mean <- function(q) {
  seg <- quantile_segments(quantile_matrix(q))
  l <- c(-Inf, pf_scores)
  u <- c(pf_scores, Inf)
  d0 <- stats::pnorm(u) - stats::pnorm(l)
  d1 <- stats::dnorm(l) - stats::dnorm(u)
  as.numeric(seg$a %*% d0 + seg$b %*% d1)
}

# Forecasts h = 1..n.ahead steps after the last observation: `npaths` states drawn from the
# last row of quantiles (the filtered distribution at the last time) are carried through
# `advance(x, h)`, each observed through `observe(x)`. For each step: the mean and standard
# deviation of the observation (pred, se) and state, their seven quantiles, and the
# observation's interval bounds at `level` per cent. A law without a variance (Cauchy noise)
# has no mean or sd: `central(x)` then gives the median and the half-width of the central
# 68.27 per cent, which a normal law's sd equals. Where the moments of the forecast are known
# in closed form, `exact(mean_x, var_x, h)` gives list(state_mean, state_var, obs_var) from the
# mean and variance of the law the paths start from, and replaces the simulated moments (a
# random walk's forecast is then exactly flat). The paths draw from a generator seeded by
# `seed` (by default one derived from the fit), and R's own generator is left as it was. With
# `gaussian` (a normal forecast law, whose moments `exact` gives) the observation's intervals are
# mean -+ z * se rather than simulated quantiles, and the moments start from the fit's exact
# filtered law where it has one.
pf_predict <- function(object, n.ahead, npaths, level, advance, observe, moments = TRUE,
                       exact = NULL, seed = NULL, gaussian = FALSE) {
  warn_collapsed(object)
  npaths <- check_count(npaths, "npaths", lower = 2, call = sys.call(-1))
  check_memory(paths_storage(npaths), paste0("`npaths` = ", format(npaths, scientific = FALSE)),
               call = sys.call(-1))
  level <- check_level(level, call = sys.call(-1))
  seed <- forecast_seed(object, seed, call = sys.call(-1))
  q <- quantile_matrix(object$quantiles)
  state <- observation <- matrix(NA_real_, n.ahead, 7L,
                                 dimnames = list(NULL, pf_quantile_names))
  lower <- upper <- matrix(NA_real_, n.ahead, length(level),
                           dimnames = list(NULL, level_labels(level)))
  centre <- matrix(NA_real_, n.ahead, 4L)
  centre_of <- function(v) {
    if (moments) return(c(mean(v), stats::sd(v)))
    qs <- stats::quantile(v, c(0.1587, 0.5, 0.8413), names = FALSE, type = 7)
    c(qs[2L], (qs[3L] - qs[1L]) / 2)
  }
  tails <- (1 - level / 100) / 2
  with_seed(seed, {
    x <- draw_from_quantiles(q[object$nobs, ], npaths)
    for (h in seq_len(n.ahead)) {
      x <- advance(x, h)
      yh <- observe(x)
      state[h, ] <- stats::quantile(x, pf_probabilities, names = FALSE, type = 7)
      observation[h, ] <- stats::quantile(yh, pf_probabilities, names = FALSE, type = 7)
      lower[h, ] <- stats::quantile(yh, tails, names = FALSE, type = 7)
      upper[h, ] <- stats::quantile(yh, 1 - tails, names = FALSE, type = 7)
      centre[h, ] <- c(centre_of(yh), centre_of(x))
    }
  })
  if (!is.null(exact)) {
    last <- if (gaussian && !is.null(object$exact)) {
      quantile_matrix(object$exact)[object$nobs, , drop = FALSE]
    } else q[object$nobs, , drop = FALSE]
    mean_x <- quantile_mean(last)
    var_x <- max(quantile_mean_square(last) - mean_x^2, 0)
    for (h in seq_len(n.ahead)) {
      m <- exact(mean_x, var_x, h)
      centre[h, ] <- c(m$state_mean, sqrt(m$state_var + m$obs_var), m$state_mean,
                       sqrt(m$state_var))
    }
  }
  if (gaussian && !is.null(exact)) {
    z <- stats::qnorm(1 - tails)
    lower[] <- outer(centre[, 1L], z, function(m, q) m) - outer(centre[, 2L], z)
    upper[] <- outer(centre[, 1L], z, function(m, q) m) + outer(centre[, 2L], z)
  }
  tb <- result_time_base(object)
  new_prediction(list(
    pred = future_time_base(centre[, 1L], tb), se = future_time_base(centre[, 2L], tb),
    lower = future_time_base(lower, tb), upper = future_time_base(upper, tb), level = level,
    state_pred = future_time_base(centre[, 3L], tb),
    state_se = future_time_base(centre[, 4L], tb),
    state = future_time_base(state, tb), observation = future_time_base(observation, tb),
    probabilities = pf_probabilities, npaths = npaths, seed = seed,
    centre = if (moments) "mean" else "median"), object)
}

# ---- printing -------------------------------------------------------------------------------

format_loglik <- function(x, digits) {
  runs <- length(x$loglik_runs)
  particle <- format(x$loglik_particle, digits = digits)
  if (runs > 1L) {
    particle <- paste0(particle, sprintf(" (mean of %d runs, Monte Carlo s.e. %s)", runs,
                                         format(x$loglik_se, digits = 2)))
  }
  if (identical(x$loglik_method, "exact")) {
    return(paste0(format(x$loglik, digits = digits), " (exact; particle estimate ", particle,
                  ")"))
  }
  particle
}

# Remarks on a run that print and summary add: a widened default range, a collapse, and bands no
# range could resolve.
particle_notes <- function(x) {
  exact <- identical(x$method, "exact")
  c(if (isTRUE(x$range_widened > 0L)) {
    sprintf(paste("The quantiles reached an end of the default histogram range, which was",
                  "widened %d time(s) to [%s, %s]."), x$range_widened,
            format(signif(x$range[1L], 4)), format(signif(x$range[2L], 4)))
  }, if (exact) {
    "The quantiles are the exact ones of the grid filter (method = \"exact\")."
  }, if (!is.null(x$exact_note)) x$exact_note,
  if (inherits(x, "pf_trend") && "obsvar" %in% names(x$estimation$estimates) &&
      is.finite(x$obsvar) &&
      x$obsvar < 1e-3 * stats::var(diff(as.numeric(x$y)), na.rm = TRUE)) {
    paste("The estimate of obsvar is at the boundary 0 (the series behaves as a random walk",
          "observed without error):", if (is.null(x$exact)) "the particles follow it badly." else
            "the exact quantiles in `$exact` describe the level (method = \"exact\" uses them).")
  }, if (!is.null(x$collapsed_at) && !exact) {
    sprintf(paste("Every particle weight underflowed at step %d: from there on the quantiles,",
                  "fitted values and forecasts do not describe the state."), x$collapsed_at)
  }, if (isTRUE(x$unresolved > 0L)) {
    sprintf(paste("In %d rows the 0.1587-0.8413 band is narrower than a bin of the quantile",
                  "histogram (%s); the bands there are good to a bin, as upper bounds."),
            x$unresolved, format(signif(x$bin_width, 3)))
  })
}

# Methods that use the quantiles or the log-likelihood of a run whose particles collapsed warn,
# once per call. An exact log-likelihood does not depend on the particles: only the particle
# estimate beside it is lost.
warn_collapsed <- function(object) {
  if (!is.null(object$collapsed_at) && !identical(object$method, "exact")) {
    lost <- if (identical(object$loglik_method, "exact")) {
      "quantiles do not describe the state (its exact log-likelihood is not affected)"
    } else {
      "quantiles and log-likelihood do not describe the state"
    }
    warning(sprintf(paste0("every particle weight of this fit underflowed at step %d, so its ",
                           "%s;\n  refit with a larger `obsvar`, another noise law or more ",
                           "particles"), object$collapsed_at, lost), call. = FALSE)
  }
  invisible(NULL)
}

describe_estimation <- function(est, indent = "") {
  how <- if (!is.null(est$how)) est$how else if (est$method == "kalman") {
    "the exact Kalman likelihood of the normal-noise model with a diffuse start"
  } else if (est$method == "grid") {
    "the grid filter's likelihood (Nelder-Mead on double cells, then on the reported ones)"
  } else {
    sprintf(paste("the particle log-likelihood (grid and compass search with %d particles and",
                  "one seed, then response surfaces and a final choice with %d)"),
            est$npart, est$surface_npart)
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
  print(pf_parameters(x), digits = digits)
  if (!is.null(x$estimation)) cat(describe_estimation(x$estimation, "  "), "\n", sep = "")
  print_notes(particle_notes(x))
  invisible(x)
}

# The smoothed state at up to seven evenly spaced times, first and last included.
pf_summary_rows <- function(nobs) unique(round(seq(1, nobs, length.out = min(7L, nobs))))

pf_summary_table <- function(x) {
  q <- quantile_matrix(x$quantiles)
  rows <- pf_summary_rows(x$nobs)
  data.frame(time = time_of(result_time_base(x), rows), lower3 = q[rows, 1L], lower1 = q[rows, 3L],
             median = q[rows, 4L], upper1 = q[rows, 5L], upper3 = q[rows, 7L])
}

# The table of the best points of an estimation, led by the estimate with its log-likelihood
# (for the particle search the mean of its final runs, which no single evaluation in the
# profile shows), then the best other evaluations, five rows in all.
best_points <- function(est) {
  profile <- est$profile
  if (is.null(est$loglik) || !nrow(profile)) return(profile[seq_len(min(5L, nrow(profile))), ,
                                                           drop = FALSE])
  free <- names(est$estimates)
  lead <- profile[1L, , drop = FALSE]
  for (nm in free) lead[[nm]] <- est$estimates[[nm]]
  lead$loglik <- est$loglik
  if (!is.null(lead$npart) && !is.null(est$surface_npart)) lead$npart <- est$surface_npart
  if (!is.null(lead$stage)) lead$stage <- "estimate"
  same <- Reduce(`&`, lapply(free, function(nm) {
    abs(profile[[nm]] - est$estimates[[nm]]) <= 1e-9 * abs(est$estimates[[nm]])
  }))
  rest <- profile[!same, , drop = FALSE]
  rbind(lead, rest[seq_len(min(4L, nrow(rest))), , drop = FALSE])
}

# The summary of either filter: its settings, parameters, fit and a table of smoothed states.
pf_summary <- function(object, class, title, digits = NULL) {
  structure(list(call = object$call, title = title, nobs = object$nobs, npart = object$npart,
                 lag = object$lag, parameters = pf_parameters(object), loglik = object$loglik,
                 loglik_method = object$loglik_method, loglik_particle = object$loglik_particle,
                 loglik_se = object$loglik_se, loglik_runs = object$loglik_runs,
                 aic = -2 * object$loglik + 2 * estimated_df(object),
                 range = object$range, seed = object$seed, estimation = object$estimation,
                 states = pf_summary_table(object),
                 state_labels = time_labels(result_time_base(object),
                                            pf_summary_rows(object$nobs)),
                 notes = particle_notes(object), digits = digits),
            class = c(class, "summary.particle_fit"))
}

print_particle_summary <- function(x, digits = NULL, ...) {
  digits <- summary_digits(x, digits)
  print_call(x$call)
  cat("\n", paste(x$title, collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations, %d particles, fixed lag %d, seed %d\n", x$nobs, x$npart, x$lag,
              x$seed))
  cat("\nParameters:\n")
  print(x$parameters, digits = digits)
  if (!is.null(x$estimation)) {
    cat(describe_estimation(x$estimation), "; the estimate and the best points:\n", sep = "")
    print(best_points(x$estimation), digits = digits, row.names = FALSE)
  }
  cat(sprintf("\nlog-likelihood %s, AIC %s\n", format_loglik(x, digits),
              format(x$aic, digits = digits)))
  cat(sprintf("Quantile histogram range [%s, %s]\n", format(x$range[1L], digits = digits),
              format(x$range[2L], digits = digits)))
  cat("\nSmoothed state at selected times (median, +-1 and +-3 sd bands):\n")
  states <- x$states
  # The times as labels, so that digits do not round them (1965.5 is not 1966).
  if (!is.null(x$state_labels)) states$time <- x$state_labels
  print(states, digits = digits, row.names = FALSE)
  if (length(x$notes)) {
    cat("\n")
    print_notes(x$notes)
  }
  invisible(x)
}

# logLik of either filter: the (mean) particle log-likelihood, with its Monte Carlo standard
# error when there were several runs. `df` counts the parameters tuned by maximising it.
particle_loglik <- function(object, df) {
  warn_collapsed(object)
  exact <- identical(object$loglik_method, "exact")
  structure(object$loglik, df = df, nobs = observed_count(object),
            se = if (exact) 0 else object$loglik_se, runs = length(object$loglik_runs),
            particle = object$loglik_particle,
            particle_se = if (exact) object$loglik_se,
            method = object$loglik_method, class = c("pf_logLik", "logLik"))
}

print.pf_logLik <- function(x, digits = getOption("digits"), ...) {
  cat("'log Lik.' ", format(c(x), digits = digits), " (df=", format(attr(x, "df")), ")",
      sep = "")
  if (identical(attr(x, "method"), "exact")) {
    cat(", exact; particle estimate", format(attr(x, "particle"), digits = digits))
    if (isTRUE(attr(x, "runs") > 1L) && isTRUE(is.finite(attr(x, "particle_se")))) {
      cat(sprintf(" (mean of %d runs, Monte Carlo s.e. %s)", attr(x, "runs"),
                  format(attr(x, "particle_se"), digits = 2)))
    }
  } else if (isTRUE(attr(x, "runs") > 1L)) {
    cat(sprintf(", Monte Carlo s.e. %s from %d runs", format(attr(x, "se"), digits = 2),
                attr(x, "runs")))
  }
  cat("\n")
  invisible(x)
}

# The fitted values of either filter: the model's smoothed signal (pf_signal), and none where the
# observation is missing.
pf_fitted_values <- function(x) {
  values <- pf_signal(x)
  values[is.na(as.numeric(x$y))] <- NA_real_
  values
}

# The observations that the log-likelihood counts: the missing ones are left out.
observed_count <- function(x) sum(!is.na(as.numeric(x$y)))

# ---- conversions ----------------------------------------------------------------------------

# One row per time: its time (a number, or the index of zoo or xts input), the observation and
# the seven quantiles.
particle_data_frame <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_no_dots(...)
  row.names <- check_row_names(row.names, x$nobs)
  data.frame(time = time_of(result_time_base(x), seq_len(x$nobs)), y = as.numeric(x$y),
             quantile_matrix(x$quantiles), row.names = row.names, check.names = FALSE)
}

particle_nobs <- function(object, ...) {
  check_no_dots(...)
  observed_count(object)
}

particle_fitted <- function(object, ...) {
  check_no_dots(...)
  warn_collapsed(object)
  pf_fitted_values(object)
}

particle_coef <- function(object, ...) {
  check_no_dots(...)
  pf_parameters(object)
}

particle_tidy <- function(x, ...) {
  check_no_dots(...)
  warn_collapsed(x)
  est <- pf_parameters(x)
  data.frame(term = names(est), estimate = unname(est),
             estimated = names(est) %in% names(x$estimation$estimates), stringsAsFactors = FALSE)
}

particle_glance <- function(x, ...) {
  check_no_dots(...)
  warn_collapsed(x)
  df <- estimated_df(x)
  n <- observed_count(x)
  # logLik.se is the Monte Carlo error of logLik, as attribute "se" of logLik() gives it: 0 for
  # an exact log-likelihood, whose particle estimate keeps its own error beside it.
  exact <- identical(x$loglik_method, "exact")
  data.frame(nobs = n, npart = x$npart, lag = x$lag,
             replicates = length(x$loglik_runs), logLik = x$loglik,
             logLik.se = if (exact) 0 else x$loglik_se,
             logLik.particle = x$loglik_particle, logLik.particle.se = x$loglik_se,
             AIC = -2 * x$loglik + 2 * df, BIC = -2 * x$loglik + log(n) * df)
}

# ---- plotting -------------------------------------------------------------------------------

# The true state drawn beside a nonlinear-model fit: one value per observation.
check_true_state <- function(true_state, nobs, call = sys.call(-1)) {
  if (!is.null(true_state) && length(true_state) != nobs) {
    arg_error(call, "`true_state` must have one value per observation (", nobs, ")")
  }
}

# The name of the series as the call gave it, for axis labels ("y" when it was an expression).
series_label <- function(x) {
  given <- x$call$y
  if (is.symbol(given)) as.character(given) else "y"
}

# The standardised one-step innovations of a particle fit, with lines at +-2.
pf_plot_innovations <- function(x, main, xlab, ylab, xlim, ...) {
  tb <- result_time_base(x)
  tt <- numeric_time(tb, seq_len(x$nobs))
  r <- as.numeric(residuals(x))
  dots <- list(...)
  calendar <- use_calendar_axis(tb, dots)
  if (calendar) dots$xaxt <- "n"
  frame <- dots[setdiff(names(dots), c("pch", "cex", "lty", "lwd", "legend"))]
  do.call(graphics::plot, c(list(tt, r, type = "h", col = "grey25",
                                 main = if (is.null(main)) "Standardized one-step innovations"
                                 else main,
                                 xlab = if (is.null(xlab)) "Time" else xlab,
                                 ylab = if (is.null(ylab)) "innovation" else ylab,
                                 xlim = if (is.null(xlim)) base::range(tt) else xlim), frame))
  if (calendar) calendar_axis(tb)
  graphics::abline(h = c(-2, 0, 2), col = c("firebrick", "grey50", "firebrick"),
                   lty = c(2, 1, 2))
  invisible(NULL)
}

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
  list(bty = "n", cex = 0.85, legend = c(data_label, "smoothed median", "68/95/99.7 % bands"),
       col = c("grey25", col, grDevices::adjustcolor(col, alpha.f = 0.4)),
       lty = c(data_lty, 1, NA), lwd = c(1, 2, NA), pch = c(data_pch, NA, 15),
       pt.cex = c(0.6, 1, 2), bg = "white")
}

# Points that a legend should not cover: the data and the bands' edges and median.
pf_covered_points <- function(tt, q, yv = NULL) {
  list(x = c(if (!is.null(yv)) tt, rep(tt, 3L)), y = c(yv, q[, 1L], q[, 4L], q[, 7L]))
}
