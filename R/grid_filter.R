# The likelihood of the trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t), e ~ N(0, obsvar),
# for any of its system noises, by a point-mass (grid) filter. The level is one-dimensional, so
# its filtered law can be held as masses on a lattice x(k) = origin + k h; the system noise moves
# them by a discrete convolution and each observation weighs them by its normal density. The
# result is deterministic and converges to the exact likelihood as h shrinks; the cell width
# below keeps it within about 1e-4 of its limit (see grid_cell_width), and within 1e-6 of the
# exact Kalman likelihood for normal noise.
#
# Only windows of the lattice are ever stored. After an update the filtered law keeps the
# contiguous cells that hold all but a tail mass of it. The next predictive law is needed only
# where the observation's density is not negligible (y +- grid_obs_reach observation sd) and
# where the system noise can carry the mass (the window widened by the kernel's reach); the
# intersection of the two, or, when the observation lands where the predictive is negligible
# (a jump beyond a normal kernel's reach), their hull, which holds the posterior in between.
# Missing observations add steps to the next kernel instead of widening windows: the k-step law
# of the noise is known in closed form (normal with k times the variance, Cauchy with k times the
# scale, and for the mixture a binomial mixture of normals).

grid_tail_mass <- 1e-60        # mass of the filtered law left out of its window (later
                               # data can raise it by large factors for a level that hardly
                               # moves under normal noise)
grid_tail_mass_heavy <- 1e-18  # the same for Cauchy and mixture noise, whose kernels refill
                               # every cell at each step
grid_obs_reach <- 12           # observation sd about y inside which the update is computed
grid_obs_reach_heavy <- 9      # the same for Cauchy and mixture noise
grid_kernel_reach <- 10        # normal sd beyond which a kernel's cells are 0 (below 1e-22)
grid_cells_per_sd <- 2         # cells per sd of the narrowest filtered law
grid_sampled_width <- 0.99     # normal kernels this many cells wide or more are sampled
grid_narrow_kernel <- 4        # normal kernels narrower than 1/4 of that cell are not
grid_fft_work <- 2e4           # direct sums up to this many products per step, FFT beyond
grid_fft_floor <- 1e-10        # an observation with less predictive weight than this repeats
                               # the step by direct sums
grid_fit_reltol <- 1e-8        # Nelder-Mead's relative tolerance on the log-likelihood
grid_coarse_reltol <- 1e-7     # the same on the wide cells, whose likelihood is only within
                               # about 2e-3 of the reported one: the polish takes it from there
grid_max_cells <- 2e6          # the largest window: beyond it the log-likelihood is -Inf

# The laws of a k-step noise as a list of normal components (weight, variance) or one Cauchy
# scale. `sysvar` is the variance (the squared scale for Cauchy noise) of the first component,
# `mixprob` its probability and `mixvar` the second component's variance.
grid_noise_law <- function(noise, sysvar, mixprob, mixvar, k) {
  switch(noise,
    normal = list(weight = 1, variance = k * sysvar),
    cauchy = list(scale = k * sqrt(sysvar)),
    mixture = {
      calm <- 0:k
      w <- stats::dbinom(calm, k, mixprob)
      keep <- w > 1e-300
      list(weight = w[keep], variance = (calm * sysvar + (k - calm) * mixvar)[keep])
    })
}

# The masses that a law puts on the cells at integer offsets `d` from a point, cell width h.
# A normal law about a cell wide or more is sampled (h times its density: by Poisson's summation
# formula this is exact to exp(-2 pi^2 sd^2 / h^2) < 5e-9 in mass and variance); a narrower one
# keeps mean and variance exactly on three cells. A Cauchy law of scale c gets the lattice
# kernel whose Fourier series is the law's characteristic function exp(-c |w|) for |w| < pi / h,
# the band the lattice carries:
#   (h / pi) int_0^(pi/h) exp(-c w) cos(w d h) dw = h dcauchy(d h, c) (1 - (-1)^d exp(-pi c / h)),
# positive, of total mass 1 and exact on smooth filtered laws at any c (c -> 0 gives a point).
grid_cells <- function(law, d, h) {
  if (!is.null(law$scale)) {
    scale <- law$scale
    if (scale == 0) return(as.numeric(d == 0))
    alias <- exp(-pi * scale / h)
    return(h * stats::dcauchy(d * h, scale = scale) * (1 - ifelse(d %% 2 == 0, alias, -alias)))
  }
  out <- numeric(length(d))
  for (i in seq_along(law$weight)) {
    v <- law$variance[i]
    if (v >= grid_sampled_width^2 * h * h) {
      out <- out + law$weight[i] * h * stats::dnorm(d * h, sd = sqrt(v))
    } else {
      r <- v / (h * h)
      centre <- d == 0
      next_to <- abs(d) == 1
      out[centre] <- out[centre] + law$weight[i] * (1 - r)
      out[next_to] <- out[next_to] + law$weight[i] * r / 2
    }
  }
  out
}

# The cells of a law at offsets `d`, from a table of its values at 0, 1, 2, ... (the laws are
# symmetric) kept in the environment `cache` and lengthened as offsets reach further.
grid_cached_cells <- function(cache, law, d, h) {
  far <- max(abs(d[1L]), abs(d[length(d)]))  # the offsets ascend
  if (is.null(cache$cells) || length(cache$cells) <= far) {
    cache$cells <- grid_cells(law, 0:max(2 * far, 64), h)
  }
  cache$cells[abs(d) + 1]
}

# The predictive on the window: out[r] = sum over i of p[i] kernel[r + m - i], r = 1 ..
# length(kernel) - m + 1, by a direct sum or (when `fft` and the work is large) by FFT, whose
# negative round-off is set to 0.
grid_convolve <- function(kernel, p, fft) {
  m <- length(p)
  size <- length(kernel)
  if (fft && (size - m + 1) * m > grid_fft_work) {
    n <- stats::nextn(size)
    full <- Re(stats::fft(stats::fft(c(kernel, numeric(n - size))) *
                            stats::fft(c(p, numeric(n - m))), inverse = TRUE)) / n
    return(pmax(full[m:size], 0))
  }
  as.numeric(stats::filter(kernel, p, sides = 1L))[m:size]
}

# Whether grid_cells samples the law's density (it is at least a cell wide everywhere).
grid_sampled <- function(law, h) {
  if (!is.null(law$scale)) TRUE else
    all(law$variance >= grid_sampled_width^2 * h * h)
}

# h times the density at x of the law's noise added to a uniform level on yrange: differences
# of the distribution function, taken in the tail nearer to x so that far cells keep digits.
grid_uniform_predictive <- function(law, x, yrange, h) {
  a <- yrange[1L]
  b <- yrange[2L]
  upper <- x > (a + b) / 2
  between <- function(cdf) {
    ifelse(upper, cdf(b - x) - cdf(a - x), cdf(x - a) - cdf(x - b))
  }
  mass <- if (!is.null(law$scale)) {
    between(function(u) stats::pcauchy(u, scale = law$scale))
  } else {
    out <- 0
    for (i in seq_along(law$weight)) {
      sd <- sqrt(law$variance[i])
      out <- out + law$weight[i] * between(function(u) stats::pnorm(u, sd = sd))
    }
    out
  }
  h * mass / (b - a)
}

# How many cells a law can carry mass (beyond grid_kernel_reach normal sd nothing, which is
# below 1e-22); Inf for Cauchy.
grid_reach <- function(law, h) {
  if (!is.null(law$scale)) return(if (law$scale == 0) 0 else Inf)
  ceiling(grid_kernel_reach * sqrt(max(law$variance)) / h) + 1
}

# The cell width: 1 / grid_cells_per_sd of the smallest sd that the filtered law reaches (the
# steady state of the local level model with the noise's narrowest common component, or
# obsvar / n for a level that hardly moves), or the sd of a normal component when that is
# smaller (so that it is sampled), but not below 1 / grid_narrow_kernel of the first: a narrower
# component keeps its variance on three cells, moving the level by much less than its spread.
grid_cell_width <- function(nobs, obsvar, sysvar, noise, mixprob, mixvar) {
  q <- switch(noise,
    normal = sysvar,
    cauchy = sysvar,
    mixture = min(c(if (mixprob >= 0.05) sysvar, if (mixprob <= 0.95) mixvar)))
  steady <- (sqrt(q * q + 4 * q * obsvar) - q) / 2
  spread <- sqrt(max(steady, obsvar / max(nobs, 1)))
  widths <- switch(noise,
    normal = sqrt(sysvar),
    cauchy = numeric(0),  # its kernel is exact at any width (grid_cells)
    mixture = sqrt(c(if (mixprob > 0) sysvar, if (mixprob < 1) mixvar)))
  h <- spread / grid_cells_per_sd
  narrowest <- widths[widths >= h / grid_narrow_kernel]
  if (length(narrowest)) h <- min(h, narrowest)
  h
}

# The initial law's cells on the lattice with origin `origin`, as list(lo, p): the masses of the
# cells lo, lo + 1, ... Only the cells from `from` to `to` (lattice indices) are needed; a
# law with unbounded support (normal beyond grid_kernel_reach sd, Cauchy) is cut there.
grid_initial <- function(init, initvar, yrange, origin, h, from, to) {
  if (init == "zero" || (init %in% c("normal", "cauchy") && initvar == 0) ||
      (init == "uniform" && diff(yrange) == 0)) {
    return(list(lo = round(((if (init == "uniform") yrange[1L] else 0) - origin) / h), p = 1))
  }
  if (init == "uniform") {
    lo <- max(floor((yrange[1L] - origin) / h), from)
    hi <- min(ceiling((yrange[2L] - origin) / h), to)
    if (lo > hi) return(list(lo = from, p = 0))
    x <- origin + (lo:hi) * h
    p <- pmax(pmin(x + h / 2, yrange[2L]) - pmax(x - h / 2, yrange[1L]), 0) / diff(yrange)
    return(list(lo = lo, p = p))
  }
  law <- if (init == "normal") list(weight = 1, variance = initvar) else
    list(scale = sqrt(initvar))
  reach <- min(grid_reach(law, h), max(abs(c(from, to))) + 1)
  lo <- max(-reach, from)
  hi <- min(reach, to)
  if (lo > hi) return(list(lo = from, p = 0))
  list(lo = lo, p = grid_cells(law, lo:hi, h))
}

# The log-likelihood of y (NA missing) under the trend model with the particle filter's initial
# law for x(0): "uniform" over the range of y, "normal" or "cauchy" about 0 with variance
# (squared scale) initvar, or "zero". `refine` divides the cell width (for convergence checks).
# Returns -Inf for parameters outside the model's domain, when an observation has no predictive
# mass within the windows' reach, or when a window would exceed grid_max_cells.
grid_trend_loglik <- function(y, obsvar, sysvar, noise = "normal", mixprob = 1, mixvar = 0,
                              init = "uniform", initvar = 0, refine = 1) {
  if (!all(is.finite(c(obsvar, sysvar, mixprob, mixvar, initvar))) || !(obsvar > 0) ||
      sysvar < 0 || mixvar < 0 || mixprob < 0 || mixprob > 1 || initvar < 0) return(-Inf)
  observed <- which(!is.na(y))
  if (!length(observed)) return(0)
  # In units of the observation sd the filter meets no overflow or underflow whatever the scale
  # of the data; the density of y is that of y / sd divided by sd at each observation.
  unit <- sqrt(obsvar)
  if (unit != 1) {
    return(grid_trend_loglik(y / unit, 1, sysvar / obsvar, noise, mixprob, mixvar / obsvar,
                             init, initvar / obsvar, refine) - length(observed) * log(unit))
  }
  yrange <- range(y[observed])
  sdobs <- 1
  peak_log_density <- stats::dnorm(0, log = TRUE)
  h <- grid_cell_width(length(observed), obsvar, sysvar, noise, mixprob, mixvar) / refine
  if (!(h > 0)) return(-Inf)
  # A uniform start far narrower than a cell is its midpoint (to (width / h)^2 relative).
  if (init == "uniform" && diff(yrange) <= 1e-8 * h) yrange <- rep(mean(yrange), 2L)
  origin <- if (init == "uniform") yrange[1L] else 0
  # Heavy-tailed kernels refill every cell at each step, so far tails of the filtered law do
  # not have to carry over from step to step: their windows are cut closer.
  heavy <- noise != "normal"
  band <- (if (heavy) grid_obs_reach_heavy else grid_obs_reach) * sdobs / h
  tail_mass <- if (heavy) grid_tail_mass_heavy else grid_tail_mass
  cell_of <- function(x) (x - origin) / h

  # The first observation's predictive law. A Cauchy start with Cauchy noise is again a
  # Cauchy law (the scales add), so it becomes a point start with a wider first kernel.
  t1 <- observed[1L]
  first_extra <- 0
  if (init == "cauchy" && noise == "cauchy") {
    first_extra <- sqrt(initvar)
    init <- "zero"
  }
  law_at <- function(k, extra = 0) {
    law <- grid_noise_law(noise, sysvar, mixprob, mixvar, k)
    if (extra > 0) law$scale <- law$scale + extra
    law
  }
  law <- law_at(t1, first_extra)
  reach <- grid_reach(law, h)
  centre <- cell_of(y[t1])
  from <- floor(centre - band - min(reach, grid_max_cells))
  to <- ceiling(centre + band + min(reach, grid_max_cells))
  state <- grid_initial(init, initvar, yrange, origin, h, from, to)
  # A uniform start under a kernel that is sampled has a smooth first predictive, sampled
  # directly instead of from the uniform's cells, whose edges would cost O(h^2).
  smooth_start <- init == "uniform" && diff(yrange) > 0 && grid_sampled(law, h)
  if (smooth_start) state <- list(lo = 0, p = numeric(round(diff(yrange) / h) + 1))
  if (length(state$p) > grid_max_cells) return(-Inf)

  # With heavy-tailed kernels the windows are wide, and the convolution may go by FFT, whose
  # round-off of about 1e-16 of the largest cell these far tails do not need.
  use_fft <- heavy
  one_step <- new.env(parent = emptyenv())
  one_step$law <- law_at(1L)
  ll <- 0
  last <- 0L
  for (t in observed) {
    k <- t - last
    if (last > 0L) law <- if (k == 1L) one_step$law else law_at(k)
    last <- t
    reach <- grid_reach(law, h)
    m <- length(state$p)
    centre <- cell_of(y[t])
    olo <- floor(centre - band)
    ohi <- ceiling(centre + band)
    plo <- state$lo - reach
    phi <- state$lo + m - 1 + reach
    logz <- -Inf
    for (hull in c(FALSE, TRUE)) {
      lo <- if (hull) min(olo, plo) else max(olo, plo)
      hi <- if (hull) max(ohi, phi) else min(ohi, phi)
      if (lo > hi) next
      if (hi - lo + 1 > grid_max_cells) return(-Inf)
      # pred[r] = sum over i of p[i] K(lo + r - 1 - (state$lo + i - 1)), by a direct sum
      if (!(t == t1 && smooth_start)) {
        offsets <- (lo - (state$lo + m - 1)):(hi - state$lo)
        kernel <- if (k == 1L && t != t1) grid_cached_cells(one_step, law, offsets, h) else
          grid_cells(law, offsets, h)
      }
      x <- origin + (lo:hi) * h
      pred <- if (t == t1 && smooth_start) {
        grid_uniform_predictive(law, x, yrange, h)
      } else if (m == 1L) {
        kernel * state$p
      } else {
        grid_convolve(kernel, state$p, fft = use_fft && !hull)
      }
      w <- pred * stats::dnorm(y[t], x, sdobs)
      z <- sum(w)
      if (use_fft && !hull && m > 1L && !(t == t1 && smooth_start) &&
          !(z > grid_fft_floor * max(pred) * exp(peak_log_density))) {
        # The observation lies where the FFT's round-off could swamp the predictive.
        pred <- grid_convolve(kernel, state$p, fft = FALSE)
        w <- pred * stats::dnorm(y[t], x, sdobs)
        z <- sum(w)
      }
      # Accepted unless the observation found almost no predictive mass in the intersection,
      # where the windows' cuts could then hide the mass that carries the likelihood.
      if (z > 0 && (hull || !is.finite(reach) ||
                    log(z) > peak_log_density - 60)) {
        logz <- log(z)
        break
      }
      if (!is.finite(plo) || !is.finite(phi)) break
    }
    if (!is.finite(logz)) return(-Inf)
    ll <- ll + logz
    p <- w / z
    # The cells beyond the first and the last above tail_mass / length(p) hold less than
    # tail_mass together.
    keep <- which(p > tail_mass / length(p))
    if (!length(keep)) keep <- which.max(p)
    keep <- keep[1L]:keep[length(keep)]
    state <- list(lo = lo + keep[1L] - 1, p = p[keep])
  }
  ll
}

# Maximum likelihood of the free parameters of the trend model with Cauchy or mixture noise by
# the grid likelihood: Nelder-Mead (Brent for one) over the log variances and the logit of
# mixprob, from the best of a few starts (the normal-noise Kalman estimates and variants at the
# data's scale, and for the mixture the nested normal model, whose two components are equal),
# then once more from its end. The result is never below the best start, so a mixture fit is
# never below the nested normal model's likelihood (under the same initial law) by more than
# the grid's error.
# `pars` holds the given parameters (NULL for free ones). Returns the list that pf_trend stores
# as `estimation`.
grid_trend_fit <- function(y, free, pars, noise, init, initvar, advice,
                           call = sys.call(-1)) {
  centre <- pf_trend_centres(y, pars, noise)
  starts <- list(centre)
  vary <- function(...) {
    start <- centre
    changes <- list(...)
    start[names(changes)] <- changes
    start
  }
  if (noise == "cauchy") {
    starts <- c(starts, list(vary(sysvar = centre$sysvar / 16), vary(sysvar = centre$sysvar * 4),
                             vary(obsvar = centre$obsvar / 4)))
  } else {
    nested <- if (is.null(pars$sysvar)) centre$normal_sysvar else pars$sysvar
    starts <- c(starts, list(vary(sysvar = nested, mixvar = nested, mixprob = 0.9),
                             vary(sysvar = nested / 16, mixvar = nested * 4, mixprob = 0.8),
                             vary(obsvar = centre$obsvar / 4, mixprob = 0.95)))
  }
  to <- function(p) vapply(free, function(nm) {
    if (nm == "mixprob") stats::qlogis(min(max(p[[nm]], 1e-8), 1 - 1e-8)) else log(p[[nm]])
  }, numeric(1))
  from <- function(u) {
    p <- pars
    for (i in seq_along(free)) {
      p[[free[i]]] <- if (free[i] == "mixprob") stats::plogis(u[[i]]) else exp(u[[i]])
    }
    p
  }
  refine <- 1
  loglik <- function(p) {
    grid_trend_loglik(y, p$obsvar, p$sysvar, noise,
                      mixprob = if (is.null(p$mixprob)) 1 else p$mixprob,
                      mixvar = if (is.null(p$mixvar)) 0 else p$mixvar,
                      init = init, initvar = initvar, refine = refine)
  }
  scale <- max(stats::var(diff(y), na.rm = TRUE), stats::var(y, na.rm = TRUE), 1e-300,
               na.rm = TRUE)
  bounds <- ifelse(free == "mixprob", 30, 40)
  record <- list()
  # One progress step per evaluation, of the usual number (about 45 a free parameter).
  progress <- progress_steps(length(starts) + 45L * length(free), estimate = TRUE)
  # Each search begins at the best point so far, which the last call has just evaluated on the
  # same cells: that value is reused.
  last <- list(u = NULL, refine = NULL, value = NULL)
  objective <- function(u) {
    if (any(abs(u - ifelse(free == "mixprob", 0, log(scale))) > bounds)) return(Inf)
    if (identical(u, last$u) && identical(refine, last$refine)) return(last$value)
    p <- from(u)
    value <- -loglik(p)
    record[[length(record) + 1L]] <<- c(unlist(p[free]), loglik = -value, cells = 1 / refine)
    progress$step()
    value <- if (is.finite(value)) value else Inf
    last <<- list(u = u, refine = refine, value = value)
    value
  }
  # The first search runs on cells twice as wide (the likelihood within about 2e-3), the second
  # from its end on the reported cells.
  refine <- 0.5
  values <- vapply(starts, function(s) objective(to(s)), numeric(1))
  if (!any(is.finite(values))) {
    arg_error(call, "no starting point of the estimation has a finite likelihood; ", advice)
  }
  best <- to(starts[[which.min(values)]])
  value <- min(values)
  for (round in 1:2) {
    if (round == 2L) {
      refine <- 1
      value <- objective(best)
    }
    o <- if (length(free) == 1L) {
      # One coordinate: Brent's method within 15 (then 1) units of the best point so far.
      width <- if (round == 1L) 15 else 1
      stats::optim(best, objective, method = "Brent", lower = best - width, upper = best + width,
                   control = list(reltol = grid_fit_reltol))
    } else {
      # Nelder-Mead's first simplex has edges of 0.1 about a start at 0: the search runs in
      # steps of `stride` about the best point, 0.5 (a factor 1.65 in a variance) on the wide
      # cells, then 0.1 to polish on the reported ones.
      stride <- if (round == 1L) 10 else 0.5
      origin <- best
      reltol <- if (round == 1L) grid_coarse_reltol else grid_fit_reltol
      found <- stats::optim(numeric(length(best)), function(d) objective(origin + stride * d),
                            method = "Nelder-Mead",
                            control = list(reltol = reltol, maxit = 200L * length(free)))
      list(par = origin + stride * found$par, value = found$value)
    }
    if (o$value < value) {
      best <- o$par
      value <- o$value
    }
  }
  progress$done()
  profile <- as.data.frame(do.call(rbind, record))
  profile$cells <- ifelse(profile$cells == 1, "reported", "double")
  list(estimates = unlist(from(best)[free]), method = "grid", loglik = -value,
       evaluations = length(record),
       profile = profile[order(profile$cells != "reported", -profile$loglik), , drop = FALSE])
}
