# Standard errors and confidence intervals of the estimated parameters, from the exact
# likelihood each fit maximised: the observed information (the Hessian of the log-likelihood on
# the search's scale: log of a variance, logit of a probability) for vcov, and for confint
# intervals on that scale, or profile-likelihood intervals where the estimate lies on a
# boundary of the parameter space (where the information says nothing) and for the variance
# ratio tau2 of the time-varying models, which their grids place near 0 or at tiny values.

# Which of the parameters `free` are probabilities (searched on the logit scale).
is_probability <- function(free) {
  vapply(free, function(nm) identical(pf_trend_parameters[[nm]]$kind, "probability"),
         logical(1), USE.NAMES = FALSE)
}

# The exact log-likelihood of a fit as a function of its estimated parameters on the search
# scale: list(free, est (natural scale), loglik(u), to(p), from(u), profile_only).
exact_likelihood <- function(object, call = sys.call(-1)) {
  cls <- class(object)[1L]
  if (cls == "pf_components") return(pf_components_likelihood(object, call))
  if (cls %in% c("tv_ar", "tv_variance")) {
    refit <- if (cls == "tv_ar") function(t) {
      tv_ar(object$y, order = object$order, trend = object$trend, span = object$span,
            grid = c(t, 0), marks = if (length(object$marks)) object$marks else NULL,
            demean = object$demean, order.max = object$order.max, ncond = object$ncond)$loglik
    } else function(t) {
      tv_variance(object$y, trend = object$trend_order, grid = c(t, 0), demean = object$demean,
                  zeros = object$zeros)$loglik
    }
    return(list(free = "tau2", est = c(tau2 = object$tau2), to = function(p) log(unlist(p)),
                from = function(u) exp(u), loglik = function(u) refit(exp(u[[1L]])),
                lower = 0, upper = Inf))
  }
  free <- names(object$estimation$estimates)
  if (!length(free)) {
    arg_error(call, "no parameter of this fit was estimated (all were given), so there is ",
              "nothing to give an interval for")
  }
  y <- as.numeric(object$y)
  pars <- as.list(pf_parameters(object))
  shift <- if (is.null(object$initmean)) 0 else object$initmean
  exact <- if (cls == "pf_nonlinear") {
    function(p) grid_nonlinear_loglik(y, p$obsvar, p$sysvar)
  } else if (all(vapply(fit_laws(object), function(law) isTRUE(law$gaussian),
                        logical(1))[c("noise", "obsnoise")])) {
    # The likelihood the normal-noise estimates maximise: the Kalman filter's, diffuse start.
    function(p) level_loglik(y, p$obsvar, p$sysvar)
  } else {
    laws <- fit_laws(object)
    initvar <- if (is.null(object$initvar)) 0 else object$initvar
    function(p) grid_loglik(y - shift, laws, c(p, list(initvar = initvar)))
  }
  logit <- is_probability(free)
  to <- function(p) {
    v <- unlist(p[free])
    u <- log(v)
    u[logit] <- stats::qlogis(v[logit])   # qlogis only on the probability: NaN on variances
    u
  }
  from <- function(u) {
    p <- pars
    for (i in seq_along(free)) p[[free[i]]] <- if (logit[i]) stats::plogis(u[[i]]) else exp(u[[i]])
    p
  }
  list(free = free, est = unlist(pars[free]), to = to, from = function(u) unlist(from(u)[free]),
       loglik = function(u) exact(from(u)), lower = ifelse(logit, 0, 0),
       upper = ifelse(logit, 1, Inf))
}

# The Hessian of the log-likelihood on the search scale at the estimate, and whether the
# estimate is inside the parameter space with a negative definite Hessian there.
observed_information <- function(lik) {
  u <- lik$to(as.list(lik$est))
  names(u) <- lik$free
  ll0 <- lik$loglik(u)
  # A variance at 1e-6 of its scale or a probability within 1e-6 of 0 or 1 is on the boundary.
  probability <- is_probability(lik$free)
  near_edge <- (probability & (lik$est < 1e-6 | lik$est > 1 - 1e-6)) |
    (!probability & !is.finite(u))
  hess <- if (all(is.finite(u))) -stats::optimHess(u, function(v) {
    value <- lik$loglik(v)
    if (is.finite(value)) value else ll0 - 1e10
  }) else matrix(NA_real_, length(u), length(u))
  ok <- all(is.finite(hess)) && !any(near_edge) &&
    all(eigen(hess, symmetric = TRUE, only.values = TRUE)$values > 0)
  list(u = u, hessian = hess, interior = ok, loglik = ll0)
}

vcov_fit <- function(object, ...) {
  check_no_dots(...)
  lik <- exact_likelihood(object)
  info <- observed_information(lik)
  k <- length(lik$free)
  out <- matrix(NA_real_, k, k, dimnames = list(lik$free, lik$free))
  if (!info$interior) {
    warning("the log-likelihood is not curved at the estimate (it lies on or near a boundary ",
            "of the parameter space, or the likelihood is flat there), so the observed ",
            "information gives no covariance; use confint(), whose profile intervals hold ",
            "there", call. = FALSE)
    return(out)
  }
  inner <- solve(info$hessian)
  bent <- vapply(seq_along(lik$free), function(j) quadratic_holds(lik, info, inner, j),
                 logical(1))
  if (!all(bent)) {
    warning("the log-likelihood levels off from the estimate of ",
            paste0("`", lik$free[!bent], "`", collapse = ", "), " (towards a boundary of the ",
            "parameter space), so the observed information understates its uncertainty; ",
            "use confint(), whose profile intervals hold there", call. = FALSE)
  }
  # d theta / d u: theta for a log variance, p (1 - p) for a logit probability.
  jac <- ifelse(is_probability(lik$free), lik$est * (1 - lik$est), lik$est)
  out[] <- inner * outer(jac, jac)
  out
}

confint_fit <- function(object, parm, level = 0.95, ...) {
  check_no_dots(...)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    arg_error(sys.call(), "`level` must be a single probability between 0 and 1, such as 0.95",
              shown_value(level))
  }
  lik <- exact_likelihood(object)
  if (missing(parm)) parm <- lik$free
  if (is.numeric(parm)) parm <- lik$free[parm]
  if (!all(parm %in% lik$free)) {
    arg_error(sys.call(), "`parm` must name estimated parameters (", paste(lik$free,
              collapse = ", "), ")", shown_value(parm))
  }
  info <- observed_information(lik)
  z <- stats::qnorm((1 + level) / 2)
  profile <- !info$interior || identical(lik$free, "tau2")
  labels <- paste0(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                          drop0trailing = TRUE), " %")
  out <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, labels))
  inner <- if (!profile) solve(info$hessian)
  method <- character(0)
  for (nm in parm) {
    j <- match(nm, lik$free)
    wald <- NULL
    if (!profile && quadratic_holds(lik, info, inner, j, z)) {
      wald <- info$u[[j]] + c(-1, 1) * z * sqrt(inner[j, j])
    }
    back <- if (is_probability(nm)) stats::plogis else exp
    out[nm, ] <- if (is.null(wald)) profile_interval(lik, info, j, level) else back(wald)
    method[nm] <- if (is.null(wald)) "profile likelihood" else
      "observed information (log scale; logit for probabilities)"
  }
  attr(out, "method") <- method
  class(out) <- c("quavlen_confint", class(out))
  out
}

# The intervals print as the plain matrix that stats::confint gives; how each was found stays in
# attr(, "method").
print.quavlen_confint <- function(x, ...) {
  print(matrix(unclass(x), nrow(x), dimnames = dimnames(x)), ...)
  invisible(x)
}

# Whether the quadratic that the information describes holds for parameter j: the
# log-likelihood falls by at least half of z^2 / 2 at both ends of the interval of z standard
# errors (along the direction the information gives). One that levels off, towards a variance
# of 0 say, does not.
quadratic_holds <- function(lik, info, inner, j, z = stats::qnorm(0.975)) {
  ends <- info$u[[j]] + c(-1, 1) * z * sqrt(inner[j, j])
  shift <- inner[, j] / inner[j, j]
  fall <- vapply(ends, function(e) {
    info$loglik - lik$loglik(info$u + shift * (e - info$u[[j]]))
  }, numeric(1))
  all(is.finite(fall)) && all(fall > 0.5 * z^2 / 2)
}

# The profile-likelihood interval of parameter j: where the log-likelihood maximised over the
# other parameters is within qchisq(level, 1) / 2 of its maximum, on the search scale. A side on
# which it never falls that far (a likelihood that levels off towards a boundary) reaches the
# boundary.
profile_interval <- function(lik, info, j, level) {
  drop <- stats::qchisq(level, 1) / 2
  u0 <- info$u
  # A variance estimated as 0 starts the search (over it or over the others) at exp(-30).
  u0[!is.finite(u0)] <- -30
  others <- setdiff(seq_along(u0), j)
  profile_at <- function(v) {
    if (!length(others)) {
      u <- u0
      u[[j]] <- v
      value <- lik$loglik(u)
      return(if (is.finite(value)) value else -Inf)
    }
    found <- stats::optim(u0[others], function(w) {
      u <- u0
      u[[j]] <- v
      u[others] <- w
      value <- lik$loglik(u)
      if (is.finite(value)) -value else 1e300
    }, method = if (length(others) == 1L) "BFGS" else "Nelder-Mead")
    -found$value
  }
  top <- max(info$loglik, profile_at(u0[[j]]))
  target <- function(v) profile_at(v) - (top - drop)
  bound <- function(direction) {
    step <- 0.5
    v <- u0[[j]]
    for (k in 1:40) {
      next_v <- v + direction * step
      if (target(next_v) < 0) {
        return(stats::uniroot(target, sort(c(v, next_v)), tol = 1e-4)$root)
      }
      v <- next_v
      step <- step * 1.5
    }
    NA_real_
  }
  ends <- c(bound(-1), bound(1))
  back <- if (is_probability(lik$free[j])) stats::plogis else exp
  value <- back(ends)
  if (is.na(value[1L])) value[1L] <- lik$lower[[j]]
  if (is.na(value[2L])) value[2L] <- lik$upper[[j]]
  value
}

vcov.pf_trend <- function(object, ...) vcov_fit(object, ...)
vcov.pf_nonlinear <- vcov.pf_trend
vcov.tv_ar <- vcov.pf_trend
vcov.tv_variance <- vcov.pf_trend
vcov.pf_components <- vcov.pf_trend
confint.pf_trend <- function(object, parm, level = 0.95, ...) {
  confint_fit(object, parm, level, ...)
}
confint.pf_nonlinear <- confint.pf_trend
confint.tv_ar <- confint.pf_trend
confint.tv_variance <- confint.pf_trend
confint.pf_components <- confint.pf_trend
