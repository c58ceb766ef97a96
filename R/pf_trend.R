# Particle filter and fixed-lag smoother for the first-order trend model
#   x(t) = x(t-1) + v(t),  y(t) = x(t) + e(t),
# with normal, Cauchy or two-component normal-mixture system noise v(t) (level shifts) and
# normal, Cauchy, Student-t or normal-mixture observation noise e(t) (outliers).

# ---- the laws ---------------------------------------------------------------------------------
# Each law is a row of its table, and nothing outside the rows asks which law a fit has. The
# library knows a law by the row's name and its parameter vector: the law's first variance
# (sysvar, obsvar, initvar) followed by the row's `parameters`, in that order (the tables of
# src/grid/model.cpp and src/particle/noise_laws.h, observation_laws.h).

# The parameters of the laws beside the variances: how each is checked when given, and how the
# estimation moves it (`kind`, a row of pf_parameter_kinds).
pf_trend_parameters <- list(
  obsvar = list(kind = "variance", lower = 0, open_lower = TRUE),
  sysvar = list(kind = "variance", lower = 0, open_lower = FALSE),
  mixprob = list(kind = "probability", lower = 0, open_lower = FALSE, upper = 1),
  mixvar = list(kind = "variance", lower = 0, open_lower = FALSE),
  sysdf = list(kind = "df", lower = 0, open_lower = TRUE),
  obsdf = list(kind = "df", lower = 0, open_lower = TRUE),
  obsmixprob = list(kind = "probability", lower = 0, open_lower = FALSE, upper = 1),
  obsmixvar = list(kind = "variance", lower = 0, open_lower = TRUE))

# How the grid estimation moves a parameter of each kind: the coordinate it searches (`to`, and
# back by `from`), which stays within `bound` of `middle` (given the data's scale): variances
# within e^40 of the data's scale, probabilities within logits of 30, degrees of freedom between
# 0.02 and 50 (a t law of more is a normal one to the lattice's accuracy).
pf_parameter_kinds <- list(
  variance = list(to = log, from = exp, bound = 40, middle = function(scale) log(scale)),
  probability = list(to = function(p) stats::qlogis(min(max(p, 1e-8), 1 - 1e-8)),
                     from = stats::plogis, bound = 30, middle = function(scale) 0),
  df = list(to = log, from = exp, bound = 3.9, middle = function(scale) 0))

# The system noise laws, one row each: its position in the library's table (pfiltomp's
# noisetype `flag`), whether pfiltomp's arguments carry its parameters (`in_pfiltomp`; a law
# with parameters of its own runs through the particle engine's model entry, which names them),
# how R describes it (`label`), whether it is the normal law (`gaussian`: Kalman estimation and
# likelihood), its variance (NULL where it has none), whether it is still (no noise at all) at
# parameters `p`, the centre of its own parameters in the estimation and its starting points
# beside the centre, its simulation for `predict`, and the
# distribution function of a step of it plus a normal observation error, given that error's
# quadrature nodes `e` and weights `w` (for the innovations of the particle filter). The
# order of the names is that of the argument's choices (the first is the default).
pf_trend_noise_laws <- list(
  normal = list(flag = 0L, in_pfiltomp = TRUE, label = "normal", gaussian = TRUE,
                parameters = NULL, centre = function(pars) list(),
                variance = function(fit) fit$sysvar,
                still = function(p) p$sysvar == 0,
                starts = function(centre, pars, vary) {
                  list(vary(sysvar = centre$normal_sysvar),
                       vary(sysvar = centre$normal_sysvar / 16),
                       vary(obsvar = centre$obsvar / 4))
                },
                draw = function(m, fit) stats::rnorm(m, sd = sqrt(fit$sysvar)),
                one_step_cdf = function(fit, e, w) {
                  function(d) stats::pnorm(d / sqrt(fit$sysvar + fit$obsvar))
                }),
  cauchy = list(flag = 1L, in_pfiltomp = TRUE, label = "Cauchy", gaussian = FALSE,
                parameters = NULL, centre = function(pars) list(),
                variance = function(fit) NULL,
                still = function(p) p$sysvar == 0,
                starts = function(centre, pars, vary) {
                  list(vary(sysvar = centre$sysvar / 16), vary(sysvar = centre$sysvar * 4),
                       vary(obsvar = centre$obsvar / 4))
                },
                draw = function(m, fit) stats::rcauchy(m, scale = sqrt(fit$sysvar)),
                one_step_cdf = function(fit, e, w) {
                  function(d) quadrature_cdf(d, e, w, function(u) {
                    stats::pcauchy(u, scale = sqrt(fit$sysvar))
                  })
                }),
  mixture = list(flag = 2L, in_pfiltomp = TRUE, label = "normal-mixture", gaussian = FALSE,
                 parameters = c("mixprob", "mixvar"), centre = function(pars) list(),
                 variance = function(fit) {
                   fit$mixprob * fit$sysvar + (1 - fit$mixprob) * fit$mixvar
                 },
                 still = function(p) p$sysvar == 0 && (p$mixvar == 0 || p$mixprob == 1),
                 # From the nested normal model, whose two components are equal.
                 starts = function(centre, pars, vary) {
                   nested <- if (is.null(pars$sysvar)) centre$normal_sysvar else pars$sysvar
                   list(vary(sysvar = nested, mixvar = nested, mixprob = 0.9),
                        vary(sysvar = nested / 16, mixvar = nested * 4, mixprob = 0.8),
                        vary(obsvar = centre$obsvar / 4, mixprob = 0.95))
                 },
                 draw = function(m, fit) {
                   calm <- stats::runif(m) <= fit$mixprob
                   stats::rnorm(m) * ifelse(calm, sqrt(fit$sysvar), sqrt(fit$mixvar))
                 },
                 one_step_cdf = function(fit, e, w) {
                   function(d) {
                     fit$mixprob * stats::pnorm(d / sqrt(fit$sysvar + fit$obsvar)) +
                       (1 - fit$mixprob) * stats::pnorm(d / sqrt(fit$mixvar + fit$obsvar))
                   }
                 }),
  # Student-t of sysdf degrees of freedom, squared scale sysvar: level shifts of every size, the
  # Cauchy law at sysdf = 1 and the normal one as sysdf grows.
  t = list(flag = 3L, in_pfiltomp = FALSE, label = "Student-t", gaussian = FALSE,
           parameters = "sysdf",
           centre = function(pars) list(sysdf = if (is.null(pars$sysdf)) 4 else pars$sysdf),
           variance = function(fit) {
             if (fit$sysdf > 2) fit$sysvar * fit$sysdf / (fit$sysdf - 2) else NULL
           },
           still = function(p) p$sysvar == 0,
           # Among them the Cauchy law's starts at 1 degree of freedom: from 4 alone the search
           # can stay near the normal law on a series whose best fit is Cauchy-like.
           starts = function(centre, pars, vary) {
             list(vary(sysvar = centre$sysvar / 16), vary(sysvar = centre$sysvar * 4),
                  vary(obsvar = centre$obsvar / 4), vary(sysdf = 1.5), vary(sysdf = 20),
                  vary(sysdf = 1), vary(sysvar = centre$sysvar / 16, sysdf = 1))
           },
           draw = function(m, fit) sqrt(fit$sysvar) * stats::rt(m, df = fit$sysdf),
           one_step_cdf = function(fit, e, w) {
             function(d) quadrature_cdf(d, e, w, function(u) {
               stats::pt(u / sqrt(fit$sysvar), df = fit$sysdf)
             })
           }))

# The distribution function at d of a noise of distribution function `cdf` plus an error of
# quadrature nodes `e` and weights `w`.
quadrature_cdf <- function(d, e, w, cdf) {
  out <- 0
  for (i in seq_along(e)) out <- out + w[i] * cdf(d - e[i])
  out
}

# The observation laws, one row each: how R describes and simulates each, whether it is the
# normal law (run by pfiltomp; the others through the particle engine's model entry), its
# parameters beside obsvar (the variance; the squared scale of Cauchy and t; the first
# component's variance of the mixture), its variance (NULL where it has none), and for the grid
# estimation the factor on the Kalman obsvar where its search is centred, its parameters' centre
# and its starting points beside the centre (`kalman_obsvar`: the Kalman filter's obsvar).
pf_trend_obs_laws <- list(
  normal = list(label = "normal", gaussian = TRUE, parameters = NULL, start_scale = 1,
                variance = function(fit) fit$obsvar,
                centre = function(pars, kalman_obsvar) list(),
                starts = function(vary, kalman_obsvar) NULL,
                draw = function(m, fit) stats::rnorm(m, sd = sqrt(fit$obsvar))),
  cauchy = list(label = "Cauchy", gaussian = FALSE, parameters = NULL, start_scale = 0.4,
                variance = function(fit) NULL,
                centre = function(pars, kalman_obsvar) list(),
                starts = function(vary, kalman_obsvar) NULL,
                draw = function(m, fit) stats::rcauchy(m, scale = sqrt(fit$obsvar))),
  t = list(label = "Student-t", gaussian = FALSE, parameters = "obsdf", start_scale = 0.6,
           variance = function(fit) {
             if (fit$obsdf > 2) fit$obsvar * fit$obsdf / (fit$obsdf - 2) else NULL
           },
           centre = function(pars, kalman_obsvar) {
             list(obsdf = if (is.null(pars$obsdf)) 4 else pars$obsdf)
           },
           starts = function(vary, kalman_obsvar) list(vary(obsdf = 1.5), vary(obsdf = 20)),
           draw = function(m, fit) sqrt(fit$obsvar) * stats::rt(m, df = fit$obsdf)),
  mixture = list(label = "normal-mixture", gaussian = FALSE,
                 parameters = c("obsmixprob", "obsmixvar"), start_scale = 0.7,
                 variance = function(fit) {
                   fit$obsmixprob * fit$obsvar + (1 - fit$obsmixprob) * fit$obsmixvar
                 },
                 centre = function(pars, kalman_obsvar) {
                   list(obsmixprob = if (is.null(pars$obsmixprob)) 0.9 else pars$obsmixprob,
                        obsmixvar = if (is.null(pars$obsmixvar)) 10 * kalman_obsvar else
                          pars$obsmixvar)
                 },
                 starts = function(vary, kalman_obsvar) {
                   list(vary(obsmixprob = 0.97, obsmixvar = 40 * kalman_obsvar),
                        vary(obsmixprob = 0.7, obsmixvar = 4 * kalman_obsvar))
                 },
                 draw = function(m, fit) {
                   calm <- stats::runif(m) <= fit$obsmixprob
                   stats::rnorm(m) * ifelse(calm, sqrt(fit$obsvar), sqrt(fit$obsmixvar))
                 }))

# The initial laws of the level x(0): uniform over the range of the data, normal or Cauchy with
# spread initvar, or a point. All but the uniform are centred (at initmean, by a shift).
# `near_normal`: whether a normal law of the model keeps a normal forecast law from this start;
# `start`: the mean and variance of x(0) that the Kalman pilot of the histogram range starts
# from (level_band_range; r the range of the data); `marginal`: the exact log-likelihood of the
# local level model given log p(y | x(0)) = at(x0), a quadratic with maximum lmax at m and
# curvature 1 / s2, integrated against the law (level_loglik_exact).
pf_trend_init_laws <- list(
  uniform = list(near_normal = TRUE, flag = 1L, spread = FALSE, centred = FALSE,
                 parameters = NULL,
                 start = function(r, initvar) list(a = mean(r), p = diff(r)^2 / 12),
                 marginal = function(at, lmax, m, s2, y, initvar) {
                   r <- base::range(y, na.rm = TRUE)
                   s <- sqrt(s2)
                   if (r[2L] - r[1L] <= 0) at(r[1L]) else
                     lmax + 0.5 * log(2 * pi * s2) +
                       log_normal_mass((r[1L] - m) / s, (r[2L] - m) / s) - log(r[2L] - r[1L])
                 }),
  normal = list(near_normal = TRUE, flag = 0L, spread = TRUE, centred = TRUE, parameters = "initvar",
                start = function(r, initvar) list(a = 0, p = initvar),
                marginal = function(at, lmax, m, s2, y, initvar) {
                  lmax + 0.5 * log(s2 / (s2 + initvar)) - m * m / (2 * (s2 + initvar))
                }),
  cauchy = list(near_normal = FALSE, flag = 2L, spread = TRUE, centred = TRUE, parameters = "initvar",
                start = function(r, initvar) list(a = 0, p = initvar),
                marginal = function(at, lmax, m, s2, y, initvar) {
                  scale <- sqrt(initvar)
                  if (scale == 0) return(at(0))
                  s <- sqrt(s2)
                  ends <- sort(c(m + c(-40, 40) * s, c(-1, 1) * 1e4 * scale))
                  inside <- function(x) exp(at(x) - lmax) * stats::dcauchy(x, scale = scale)
                  mass <- sum(vapply(seq_len(3L), function(k) {
                    stats::integrate(inside, ends[k], ends[k + 1L], subdivisions = 500L,
                                     rel.tol = 1e-10)$value
                  }, numeric(1)))
                  lmax + log(mass)
                }),
  zero = list(near_normal = TRUE, flag = 3L, spread = FALSE, centred = TRUE, parameters = NULL,
              start = function(r, initvar) list(a = 0, p = 0),
              marginal = function(at, lmax, m, s2, y, initvar) at(0)))

# The row `name` of a law table, with its name.
law_row <- function(table, name) c(list(name = name), table[[name]])

# The three laws of a model: list(noise, obsnoise, init) of rows.
trend_laws <- function(noise, obsnoise, init) {
  list(noise = law_row(pf_trend_noise_laws, noise),
       obsnoise = law_row(pf_trend_obs_laws, obsnoise), init = law_row(pf_trend_init_laws, init))
}

# The laws of a fit (fits made before it had an observation law are normal).
fit_laws <- function(fit) trend_laws(fit$noise, pf_obsnoise(fit), fit$init)

# The library's parameter vector of a law row: `first` (its variance) and the row's own
# parameters, from the list `p`.
law_vector <- function(row, first, p) {
  as.double(unlist(p[c(first, row$parameters)], use.names = FALSE))
}

# The names of the parameters that the rows of a table read beyond the variances.
law_parameter_names <- function(table) unique(unlist(lapply(table, `[[`, "parameters")))

pf_trend <- function(y, obsvar, sysvar, noise = c("normal", "cauchy", "mixture", "t"),
                     mixprob = NULL, mixvar = NULL, sysdf = NULL,
                     obsnoise = c("normal", "cauchy", "t", "mixture"), obsdf = NULL,
                     obsmixprob = NULL, obsmixvar = NULL,
                     init = c("uniform", "normal", "cauchy", "zero"), initvar = NULL,
                     initmean = NULL, npart = 10000, lag = NULL, range = NULL, seed = NULL,
                     replicates = 1, method = c("particle", "exact"),
                     parallel = c("auto", "future", "session")) {
  site <- sys.call()
  # A variance not given is estimated.
  if (missing(obsvar)) obsvar <- NULL
  if (missing(sysvar)) sysvar <- NULL
  method <- check_choice(method, c("particle", "exact"), "method", call = site)
  given <- list(mixprob = mixprob, mixvar = mixvar, sysdf = sysdf, obsdf = obsdf,
                obsmixprob = obsmixprob, obsmixvar = obsmixvar)
  particle_fit(function(yv) {
    pf_trend_model(yv, obsvar, sysvar, noise, given, init, initvar, initmean, site, method,
                   obsnoise)
  }, y, npart, lag, range, seed, replicates, search_npart = NULL, call = match.call(),
  site = site, parallel = parallel)
}

# The parameters of the chosen laws from the user's arguments: the variances and the rows' own
# parameters, each checked when given (NULL: estimated); a parameter that only another row reads
# is warned about. `given` holds the law parameters as the user gave them.
pf_trend_pars <- function(obsvar, sysvar, given, choice, site) {
  check <- function(value, nm) {
    row <- pf_trend_parameters[[nm]]
    given_or_null(value, nm, lower = row$lower, open_lower = row$open_lower,
                  upper = if (is.null(row$upper)) Inf else row$upper, call = site)
  }
  pars <- list(obsvar = check(obsvar, "obsvar"), sysvar = check(sysvar, "sysvar"))
  tables <- list(noise = pf_trend_noise_laws, obsnoise = pf_trend_obs_laws)
  for (arg in names(tables)) {
    own <- tables[[arg]][[choice[[arg]]]]$parameters
    for (nm in own) pars[nm] <- list(check(given[[nm]], nm))
    for (other in setdiff(names(tables[[arg]]), choice[[arg]])) {
      unused <- setdiff(tables[[arg]][[other]]$parameters, own)
      if (length(unused)) {
        warn_unused(given[unused], paste0("used only with ", arg, " = \"", other, "\""))
      }
    }
  }
  pars
}

# The initial law's variance (squared scale) as given, checked; NULL for a law without spread,
# whose `initvar` is warned about when given.
pf_trend_initvar <- function(init_law, initvar, site) {
  if (!init_law$spread) {
    warn_unused(list(initvar = initvar), paste0("init = \"", init_law$name, "\" has no spread"))
    return(NULL)
  }
  if (is.null(initvar)) {
    arg_error(site, "`initvar` must be given when init = \"", init_law$name, "\"")
  }
  check_real(initvar, "initvar", lower = 0, call = site)
}

# The model is unchanged by a shift of the series, so the initial law is centred at the shift
# returned here by running on y - shift and adding it back to the quantiles and the histogram
# range: `initmean`, or the first observed value. A law without a centre covers the range of
# the data (shift 0), and a given `initmean` is warned about.
pf_trend_shift <- function(yv, init_law, initmean, site) {
  if (!init_law$centred) {
    warn_unused(list(initmean = initmean),
                paste0("init = \"", init_law$name,
                       "\" has no centre (it covers the range of the data)"))
    return(0)
  }
  if (is.null(initmean)) yv[!is.na(yv)][1L] else check_real(initmean, "initmean", call = site)
}

# The declaration of the trend model (particle_fit) for the series yv, from the model's own
# arguments; `site` is the user's call, named in the errors.
pf_trend_model <- function(yv, obsvar, sysvar, noise, given, init, initvar, initmean, site,
                           method = "particle", obsnoise = "normal") {
  noise <- check_choice(noise, names(pf_trend_noise_laws), "noise", call = site)
  obsnoise <- check_choice(obsnoise, names(pf_trend_obs_laws), "obsnoise", call = site)
  init <- check_choice(init, names(pf_trend_init_laws), "init", call = site)
  laws <- trend_laws(noise, obsnoise, init)
  noise_law <- laws$noise
  init_law <- laws$init
  pars <- pf_trend_pars(obsvar, sysvar, given, list(noise = noise, obsnoise = obsnoise), site)
  # Both laws normal: the Kalman filter's model, run by pfiltomp.
  gaussian <- noise_law$gaussian && laws$obsnoise$gaussian
  initvar <- pf_trend_initvar(init_law, initvar, site)
  spread <- if (is.null(initvar)) 0 else initvar
  check_pf_scale(yv, "spread", estimated = any(vapply(pars, is.null, logical(1))), call = site)
  shift <- pf_trend_shift(yv, init_law, initmean, site)
  # The parameters with the initial law's, as the grid filter reads them.
  with_start <- function(pars) c(pars, list(initvar = spread))
  law_fields <- c(law_parameter_names(pf_trend_noise_laws),
                  law_parameter_names(pf_trend_obs_laws))

  list(class = "pf_trend", routine = quote(C_pfiltomp), pars = pars, shift = shift,
       flags = list(noisetype = noise_law$flag),
       range_hold = yv,
       # Laws that pfiltomp does not run go through the particle engine's entry.
       run = if (!laws$obsnoise$gaussian || !noise_law$in_pfiltomp) {
         function(pars, y, npart, lag, range, seed, call) {
           pf_trend_engine_run(laws, spread, pars, y, npart, lag, range, seed, call)
         }
       },
       arguments = function(pars, y, npart, lag, range, seed) {
         list(y = y, nobs = length(y), npart = npart, noisetype = noise_law$flag, lag = lag,
              inittype = init_law$flag, obsvar = pars$obsvar, sysvar = pars$sysvar,
              mixprob = if (is.null(pars$mixprob)) 0 else pars$mixprob,
              mixvar = if (is.null(pars$mixvar)) 0 else pars$mixvar, initvar = spread,
              lower = range[1L], upper = range[2L], seed = seed,
              quant = double(8 * length(y)), loglik = 0)
       },
       search_range = function(ys) base::range(ys, na.rm = TRUE) + c(-1, 1),
       estimate = function(ys, free, pars, loglik_at, npart, seed) {
         pf_trend_estimate(ys, laws, spread, free, pars, site)
       },
       default_range = function(ys, pars, run, npart, lag, seed) {
         if (gaussian) {
           return(shift + level_band_range(ys, pars$obsvar, pars$sysvar, init, spread))
         }
         pf_trend_pilot_range(yv, shift, pars, run, npart, lag, seed)
       },
       exact_loglik = function(ys, pars) pf_trend_exact_loglik(ys, pars, laws, spread),
       method = method,
       exact = function(ys, pars, lag) {
         pf_trend_exact(ys, with_start(pars), laws, lag, method, site)
       },
       check = list(advice = paste0("a larger `obsvar`, ", if (noise_law$gaussian)
                                      "Cauchy or mixture system noise (noise = \"cauchy\" or \"mixture\"), ",
                                    "method = \"exact\", or more particles"),
                    # A law without a centre depends on the range of the whole series, so a
                    # run on a prefix does not repeat the first steps of the run.
                    what = "level", exact = init_law$centred,
                    exact_loglik = gaussian),
       fields = function(pars) {
         c(list(noise = noise, obsnoise = obsnoise, init = init, obsvar = pars$obsvar,
                sysvar = pars$sysvar),
           stats::setNames(lapply(law_fields, function(nm) pars[[nm]]), law_fields),
           list(initvar = initvar, initmean = if (init_law$centred) shift else NULL))
       })
}

# A run of the particle engine's model entry (laws that pfiltomp does not run), in the form of
# pfiltomp's outputs.
pf_trend_engine_run <- function(laws, spread, pars, y, npart, lag, range, seed, call) {
  out <- run_particle_model(C_quavlen_pf_trend, list(
    y = as.double(y), npart = npart, lag = lag, seed = seed, noise = laws$noise$name,
    noise_parameters = law_vector(laws$noise, "sysvar", pars),
    observation = laws$obsnoise$name,
    observation_parameters = law_vector(laws$obsnoise, "obsvar", pars),
    init = laws$init$name, initvar = as.double(spread), range = as.double(range)), call = call)
  list(quant = out$quantiles, loglik = out$loglik)
}

# The default range of a fit with a non-normal law: a small run over the wide range of the data
# shows where the level's bands lie. In heavy tails a band can reach out to any observation (a
# jump the level may have made), which a larger run resolves more often than the pilot, so the
# range holds the data too.
pf_trend_pilot_range <- function(yv, shift, pars, run, npart, lag, seed) {
  wide <- pf_trend_range(yv, pars$obsvar)
  pilot <- run(pars, min(npart, 1000L), lag, wide - shift, seed)
  if (identical(pilot$loglik, -Inf)) return(wide)
  q <- matrix(pilot$quant, nrow = length(yv), ncol = 8L)[, c(1L, 7L), drop = FALSE] + shift
  band_range(c(q[, 1L], min(yv, na.rm = TRUE)), c(q[, 2L], max(yv, na.rm = TRUE)),
             margin = 0.15, pad_width = 2 * diff(wide) / 1000)
}

# The exact log-likelihood of a fit: the Kalman filter's for normal laws (or without system
# noise, when every system law is the normal one), the grid filter's otherwise; NULL, with a
# warning, where the lattice cannot resolve the model.
pf_trend_exact_loglik <- function(ys, pars, laws, spread) {
  init <- laws$init$name
  if (laws$obsnoise$gaussian && (laws$noise$gaussian || laws$noise$still(pars))) {
    # The Kalman filter's variances overflow for a sysvar near the largest double; the grid
    # filter (in units of the observation sd) has the exact value there.
    exact <- level_loglik_exact(ys, pars$obsvar, pars$sysvar, init, spread)
    return(if (is.finite(exact)) exact else
      grid_trend_loglik(ys, pars$obsvar, pars$sysvar, init = init, initvar = spread))
  }
  # The likelihood of a heavy-tailed law is finite; a lattice that cannot resolve it (an
  # `obsvar` tiny against the series' spread) leaves the particle estimate.
  exact <- tryCatch(grid_loglik(ys, laws, c(pars, list(initvar = spread))),
                    error = function(e) NA_real_)
  if (!is.finite(exact)) {
    warning("the exact log-likelihood of ", laws$noise$name, " noise",
            if (!laws$obsnoise$gaussian) paste0(" and ", laws$obsnoise$name, " observations"),
            " could not be computed: ",
            "its lattice cannot resolve `obsvar` = ", format(pars$obsvar, digits = 3),
            " against the spread of `y`; logLik is the particle estimate (a larger ",
            "`obsvar` gives the exact one)", call. = FALSE)
    exact <- NULL
  }
  exact
}

# The most products of lattice cells that the exact quantiles of a fit may take (about ten
# seconds of one core); beyond it a fit with method = "particle" skips them with a note.
exact_work_limit <- 2e10

# The exact quantiles of the level under the parameters `p` (with the initial law's) and the
# laws of the model, at the run's lag (grid_filter.R), as list(quantiles, note): NULL quantiles
# and a note saying why when the lattice cannot hold the model or its work is beyond
# exact_work_limit. With method = "exact" those are errors naming the argument; a lattice beyond
# the memory limit always is one.
pf_trend_exact <- function(ys, p, laws, lag, method, call) {
  n <- length(ys)
  model <- grid_trend_model(laws, p)
  sizes <- grid_trend_call(ys, model)
  skip <- function(why) {
    if (method == "exact") arg_error(call, "method = \"exact\" is not available here: ", why)
    list(quantiles = NULL, note = paste("exact quantiles skipped:", why))
  }
  if (sizes$reason != 0L) return(skip(grid_reasons[sizes$reason]))
  # The filtered masses and the smoother's messages of every cell the pass keeps, the outputs.
  check_memory(c(lattice = 16 * sizes$cells, outputs = 8 * 20 * n),
               paste0("the exact quantiles of this series (`method`; a lattice of ",
                      format(sizes$cells, big.mark = ","), " cells)"), call = call)
  per_step <- sizes$cells / max(1, sum(!is.na(ys)))
  work <- per_step^2 * n * (if (lag >= n) 2 else lag + 1)
  if (work > exact_work_limit) {
    return(skip(sprintf("%.2g products of lattice cells (lag %d), more than %.0e", work, lag,
                        exact_work_limit)))
  }
  ex <- grid_exact(ys, laws, p, lag = lag)
  if (is.null(ex$quantiles)) return(skip(ex$reason))
  list(quantiles = ex$quantiles, note = NULL)
}

# The estimates of the free parameters: for normal laws by the exact Kalman likelihood, for the
# others by the grid filter's exact likelihood under the run's initial law (grid_filter.R).
pf_trend_estimate <- function(ys, laws, spread, free, pars, call) {
  if (laws$noise$gaussian && laws$obsnoise$gaussian) {
    return(kalman_level_fit(ys, pars$obsvar, pars$sysvar))
  }
  grid_trend_fit(ys, free, pars, laws, spread,
                 advice = "give `obsvar` (a larger one if the data are smooth)", call = call)
}

# A histogram range that holds the bands from `low` to `high` with a margin of `margin` times
# their extent and `pad_width` on each side.
band_range <- function(low, high, margin = 0.2, pad_width = 0) {
  lo <- min(low)
  hi <- max(high)
  pad <- margin * (hi - lo) + pad_width
  if (!(pad > 0)) pad <- max(abs(c(lo, hi)), 1) * 1e-6
  c(lo - pad, hi + pad)
}

# The default histogram range for normal system noise, from the exact Kalman filter and
# smoother of the local level model (y shifted so that a centred initial law is centred at 0,
# a uniform start approximated by a normal one of the same mean and variance, a Cauchy start by
# a normal one of its squared scale): it holds four standard deviations about the filtered and
# the smoothed means at every time, which bound the fixed-lag smoother's bands.
level_band_range <- function(y, obsvar, sysvar, init, initvar) {
  n <- length(y)
  r <- base::range(y, na.rm = TRUE)
  start <- pf_trend_init_laws[[init]]$start(r, initvar)
  a <- start$a
  p <- start$p
  af <- pf <- ap <- pp <- numeric(n)
  for (t in seq_len(n)) {
    p <- p + sysvar
    ap[t] <- a
    pp[t] <- p
    if (!is.na(y[t])) {  # a missing observation: the prediction carries over
      k <- p / (p + obsvar)
      a <- a + k * (y[t] - a)
      p <- p - k * p
    }
    af[t] <- a
    pf[t] <- p
  }
  as <- af
  ps <- pf
  if (n > 1L) {
    for (t in (n - 1L):1L) {
      j <- if (pp[t + 1L] > 0) pf[t] / pp[t + 1L] else 0
      as[t] <- af[t] + j * (as[t + 1L] - ap[t + 1L])
      ps[t] <- pf[t] + j * j * (ps[t + 1L] - pp[t + 1L])
    }
  }
  sf <- 4 * sqrt(pf)
  ss <- 4 * sqrt(pmax(ps, 0))
  band_range(pmin(af - sf, as - ss), pmax(af + sf, as + ss))
}

# The wide histogram range: the data range widened by a quarter of its width on each side, and by
# at least three observation-noise standard deviations, so the smoothed level rarely leaves it.
pf_trend_range <- function(yv, obsvar) {
  r <- base::range(yv, na.rm = TRUE)
  pad <- max(0.25 * diff(r), 3 * sqrt(obsvar))
  c(r[1L] - pad, r[2L] + pad)
}

# ---- estimation -------------------------------------------------------------------------------

# Innovations v(t) and their variances f(t), in units of obsvar, of the local level model with
# sysvar / obsvar = ratio and a diffuse start: the first observation fixes the level (filtered
# mean y(1), variance obsvar), so these are for the observations after it. A missing value
# (NA) is predicted over and has no innovation.
level_innovations <- function(y, ratio) {
  y <- y[which(!is.na(y))[1L]:length(y)]
  n <- length(y)
  v <- f <- rep(NA_real_, n - 1L)
  a <- y[1L]
  p <- 1
  for (t in 2:n) {
    p <- p + ratio
    if (is.na(y[t])) next
    ft <- p + 1
    vt <- y[t] - a
    a <- a + p / ft * vt
    p <- p / ft
    v[t - 1L] <- vt
    f[t - 1L] <- ft
  }
  observed <- !is.na(v)
  list(v = v[observed], f = f[observed])
}

# The exact log-likelihood of y(1..n) under the local level model (normal system noise) whose
# level x(0) before the first observation has the initial law of the particle filter: uniform
# over the range of y, normal or Cauchy about 0 with variance (squared scale) initvar, or 0.
# Given x(0) the innovations are linear in it, v(t) = v0(t) + x(0) c(t), with variances f(t)
# that do not depend on it, so log p(y | x(0)) is a quadratic with maximum lmax at m and
# curvature 1 / s2; the initial law is integrated against it in closed form (numerically for
# the Cauchy law).
level_loglik_exact <- function(y, obsvar, sysvar, init, initvar) {
  # The uniform law moves with the data, so the likelihood is unchanged by a shift; about the
  # centre of the range the quadratic's terms stay of the data's spread, not of its level (whose
  # squares would cancel in lmax: a level of 1e14 cost all its digits).
  law <- pf_trend_init_laws[[init]]
  if (!law$centred) {
    r <- base::range(y, na.rm = TRUE)
    y <- y - (r[1L] / 2 + r[2L] / 2)  # halved first: no overflow near the largest doubles
  }
  n <- length(y)
  a0 <- p <- 0
  a1 <- 1
  lf <- q0 <- q01 <- q1 <- 0
  for (t in seq_len(n)) {
    p <- p + sysvar
    if (is.na(y[t])) next  # missing: no innovation, the prediction carries over
    f <- p + obsvar
    v0 <- y[t] - a0   # the filter's innovation from x(0) = 0
    c1 <- -a1         # its change per unit of x(0): the filter run on y = 0 from x(0) = 1
    k <- p / f
    a0 <- a0 + k * v0
    a1 <- a1 + k * c1
    p <- p - k * p
    lf <- lf + log(2 * pi * f)
    q0 <- q0 + v0 * v0 / f
    q01 <- q01 + v0 * c1 / f
    q1 <- q1 + c1 * c1 / f
  }
  at <- function(x0) -0.5 * (lf + q0 + 2 * x0 * q01 + x0 * x0 * q1)
  m <- -q01 / q1
  s2 <- 1 / q1
  lmax <- at(m)
  law$marginal(at, lmax, m, s2, y, initvar)
}

# log(pnorm(u) - pnorm(l)) for l < u, computed in the tail where both lie.
log_normal_mass <- function(l, u) {
  if (l > 0) return(log_normal_mass(-u, -l))
  # An interval far narrower than the sd (a range of data tiny against obsvar): the midpoint
  # rule, to (u - l)^2 / 24 relative, where the difference of the two ends would cancel to 0.
  if (u - l < 1e-4) return(log(u - l) + stats::dnorm((l + u) / 2, log = TRUE))
  lu <- stats::pnorm(u, log.p = TRUE)
  lu + log1p(-exp(stats::pnorm(l, log.p = TRUE) - lu))
}

level_loglik <- function(y, obsvar, sysvar) {
  inn <- level_innovations(y, sysvar / obsvar)
  -0.5 * sum(log(2 * pi * obsvar * inn$f) + inn$v^2 / (obsvar * inn$f))
}

# Maximum likelihood of the variances of the local level model (normal system noise) with a
# diffuse start, the exact Kalman likelihood of y(2..n) given y(1), as StructTS(type = "level").
# Free variances are NULL. With both free, obsvar is concentrated out for each ratio
# q = sysvar / obsvar; the free coordinate (log10 q, or the log10 of the one free variance) is
# profiled on a grid and the best grid point refined by optimize() between its neighbours.
kalman_level_fit <- function(y, obsvar, sysvar) {
  scale <- max(stats::var(diff(y), na.rm = TRUE), .Machine$double.eps, na.rm = TRUE)
  if (is.null(obsvar) && is.null(sysvar)) {
    pars_at <- function(u) {
      inn <- level_innovations(y, 10^u)
      s2 <- mean(inn$v^2 / inn$f)
      c(obsvar = s2, sysvar = 10^u * s2)
    }
    grid <- seq(-8, 4, by = 0.25)
  } else if (is.null(sysvar)) {
    pars_at <- function(u) c(obsvar = obsvar, sysvar = 10^u * obsvar)
    grid <- seq(-8, 4, by = 0.25)
  } else {
    pars_at <- function(u) c(obsvar = 10^u, sysvar = sysvar)
    grid <- log10(scale) + seq(-8, 3, by = 0.25)
  }
  loglik_at <- function(u) {
    p <- pars_at(u)
    level_loglik(y, p[["obsvar"]], p[["sysvar"]])
  }
  ll <- vapply(grid, loglik_at, numeric(1))
  ll[!is.finite(ll)] <- -Inf
  i <- which.max(ll)
  best <- stats::optimize(loglik_at, grid[c(max(i - 1L, 1L), min(i + 1L, length(grid)))],
                          maximum = TRUE, tol = 1e-7)
  u <- if (best$objective > ll[i]) best$maximum else grid[i]
  profile <- as.data.frame(do.call(rbind, lapply(c(grid, u), pars_at)))
  profile$loglik <- c(ll, loglik_at(u))
  profile <- profile[!duplicated(profile[c("obsvar", "sysvar")]), , drop = FALSE]
  free <- c("obsvar", "sysvar")[c(is.null(obsvar), is.null(sysvar))]
  list(estimates = pars_at(u)[free], method = "kalman",
       profile = profile[order(-profile$loglik), , drop = FALSE])
}

# Centres of the particle search: the normal-noise (Kalman) variances for the free ones, the
# Cauchy scale and the calm mixture component a quarter of that, the jump component ten times
# it, and a 0.9 probability of the calm component.
pf_trend_centres <- function(ys, pars, noise) {
  need <- is.null(pars$obsvar) || is.null(pars$sysvar)
  kalman <- if (need) kalman_level_fit(ys, pars$obsvar, pars$sysvar)$estimates else NULL
  obsvar <- if (is.null(pars$obsvar)) kalman[["obsvar"]] else pars$obsvar
  normal_sysvar <- if (is.null(pars$sysvar)) {
    max(kalman[["sysvar"]], 1e-4 * obsvar)
  } else {
    4 * max(pars$sysvar, 1e-4 * obsvar)
  }
  list(obsvar = obsvar, sysvar = normal_sysvar / 4,
       mixprob = if (is.null(pars$mixprob)) 0.9 else pars$mixprob,
       mixvar = if (is.null(pars$mixvar)) 10 * normal_sysvar else pars$mixvar,
       normal_sysvar = normal_sysvar)
}

# ---- methods ----------------------------------------------------------------------------------

pf_noise_label <- function(noise) pf_trend_noise_laws[[noise]]$label

# The observation law of a fit (fits made before it had one are normal).
pf_obsnoise <- function(x) if (is.null(x$obsnoise)) "normal" else x$obsnoise

# The variances, and the parameters of the noise and observation laws.
pf_parameters.pf_trend <- function(x) {
  names <- c("obsvar", "sysvar", pf_trend_noise_laws[[x$noise]]$parameters,
             pf_trend_obs_laws[[pf_obsnoise(x)]]$parameters)
  vapply(names, function(nm) x[[nm]], numeric(1))
}

# The smoothed median of the level.
pf_signal.pf_trend <- function(x) x$quantiles[, "median"]

pf_title.pf_trend <- function(x) {
  sprintf("Particle filter, trend model with %s system noise%s, %s initial distribution%s",
          pf_noise_label(x$noise),
          if (pf_trend_obs_laws[[pf_obsnoise(x)]]$gaussian) "" else
            paste0(" and ", pf_trend_obs_laws[[pf_obsnoise(x)]]$label, " observation noise"),
          x$init,
          if (is.null(x$initmean)) "" else paste0(" centred at ", format(x$initmean)))
}

print.pf_trend <- particle_print

summary.pf_trend <- particle_summary

print.summary.pf_trend <- print_particle_summary

# The data as points (or as `type` says) over the median and the bands of the smoothed level
# ("level"), and the standardised one-step innovations ("innovations"), as `which` selects.
# `main` and `ylab` hold one entry per panel drawn.
plot.pf_trend <- function(x, which = "level", main = NULL, xlab = NULL, ylab = NULL,
                          xlim = NULL, ylim = NULL, type = "p", col = "steelblue",
                          legend = "auto", ...) {
  check_legend(legend)
  which <- unique(vapply(which, check_choice, character(1), c("level", "innovations"),
                         "which"))
  if (length(which) == 2L) {
    old <- graphics::par(mfrow = c(2L, 1L), mar = c(4, 4, 2.5, 1))
    on.exit(graphics::par(old))
  }
  for (i in seq_along(which)) {
    panel_main <- if (is.null(main)) NULL else panel_title(main, i, length(which), NULL)
    panel_ylab <- if (is.null(ylab)) NULL else panel_title(ylab, i, length(which), NULL)
    if (which[i] == "level") {
      pf_trend_plot_level(x, panel_main, xlab, panel_ylab, xlim, ylim, type, col, legend, ...)
    } else {
      pf_plot_innovations(x, panel_main, xlab, panel_ylab, xlim, ...)
    }
  }
  invisible(x)
}

pf_trend_plot_level <- function(x, main, xlab, ylab, xlim, ylim, type, col, legend, ...) {
  tb <- result_time_base(x)
  tt <- numeric_time(tb, seq_len(x$nobs))
  q <- quantile_matrix(x$quantiles)
  yv <- as.numeric(x$y)
  dots <- list(...)
  calendar <- use_calendar_axis(tb, dots)
  if (calendar) dots$xaxt <- "n"
  if (is.null(main)) {
    main <- sprintf("Trend model, %s system noise: smoothed level", pf_noise_label(x$noise))
  }
  if (is.null(ylab)) ylab <- series_label(x)
  if (is.null(xlim)) xlim <- base::range(tt)
  if (is.null(ylim)) {
    ylim <- base::range(q, yv, finite = TRUE)
    ylim[2L] <- ylim[2L] + 0.12 * diff(ylim)   # room for the legend
  }
  frame <- dots[setdiff(names(dots), c("pch", "cex", "lty", "lwd"))]
  do.call(graphics::plot, c(list(tt, yv, type = "n", main = main, xlim = xlim, ylim = ylim,
                                 xlab = if (is.null(xlab)) "Time" else xlab,
                                 ylab = ylab), frame))
  if (calendar) calendar_axis(tb)
  pf_draw_bands(tt, q, col = col)
  pch <- if (is.null(dots[["pch"]])) 20 else dots[["pch"]]
  data_style <- list(pch = pch, cex = if (is.null(dots[["cex"]])) 0.6 else dots[["cex"]],
                     lty = if (is.null(dots[["lty"]])) 1 else dots[["lty"]], col = "grey25")
  if (!is.null(dots[["lwd"]])) data_style$lwd <- dots[["lwd"]]
  do.call(graphics::points, c(list(tt, yv, type = type), data_style))
  if (type != "n") {
    show <- pf_covered_points(tt, q, yv)
    do.call(place_legend, c(list(legend, show$x, show$y),
                            pf_band_legend_args("data", col,
                                                data_pch = if (type == "l") NA else pch,
                                                data_lty = if (type %in% c("l", "b", "o"))
                                                  1 else NA),
                            list(positions = pf_legend_positions)))
  }
  invisible(NULL)
}

logLik.pf_trend <- particle_logLik

coef.pf_trend <- particle_coef

fitted.pf_trend <- particle_fitted

residuals.pf_trend <- particle_residuals

nobs.pf_trend <- particle_nobs

as.data.frame.pf_trend <- particle_data_frame

# The level h steps ahead: x(T + h) = x(T + h - 1) + v, with the run's system noise, and the
# observation x + e. With a noise law that has a variance the mean and sd are exact: the mean
# stays at the mean of the filtered level, and the variance grows by the noise's each step.
predict.pf_trend <- function(object, n.ahead = 1, npaths = 10000, level = c(80, 95), h = NULL,
                             seed = NULL, ...) {
  check_no_dots(...)
  n.ahead <- forecast_steps(n.ahead, h)
  noise <- pf_trend_noise_laws[[object$noise]]
  obs <- pf_trend_obs_laws[[pf_obsnoise(object)]]
  noise_var <- noise$variance(object)
  obs_var <- obs$variance(object)
  # The observation's interval comes from draws of the observation law; mean and sd are exact
  # where both laws have a variance.
  moments <- !is.null(noise_var) && !is.null(obs_var)
  exact <- if (!is.null(noise_var) && !is.null(obs_var)) function(mean_x, var_x, h) {
    list(state_mean = mean_x, state_var = var_x + h * noise_var, obs_var = obs_var)
  }
  pf_predict(object, n.ahead, npaths, level,
             advance = function(x, h) x + noise$draw(length(x), object),
             observe = function(x) x + obs$draw(length(x), object),
             moments = moments, exact = exact, seed = seed,
             # Normal noise and observations from a (near) normal start keep the forecast law
             # normal.
             gaussian = noise$gaussian && obs$gaussian && pf_trend_init_laws[[object$init]]$near_normal)
}

tidy.pf_trend <- particle_tidy
glance.pf_trend <- function(x, ...) {
  cbind(particle_glance(x, ...), logLik.method = x$loglik_method, noise = x$noise,
        obsnoise = pf_obsnoise(x))
}
