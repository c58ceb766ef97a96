# The particle filters seed the library's generator at the start of every call, but the polar
# method behind its normal variates hands out values in pairs and keeps the second one waiting
# across calls and across seeding. A call that draws an odd number of normal variates therefore
# shifts the next call's stream by one value. The library offers no way to read or clear that
# waiting value, so the R layer counts: every call's number of normal draws is fixed by its
# arguments, and only its parity matters. Before a particle filter runs, a waiting value is used
# up by the smallest call that draws exactly one normal variate (the nonlinear filter with no
# observations and one particle), so that the same seed always gives the same run.

random_state <- new.env(parent = emptyenv())
random_state$normal_waiting <- FALSE

# Parity of a product of whole numbers, without forming the product (it may exceed 2^53).
odd_product <- function(...) {
  all(vapply(list(...), function(v) v %% 2 == 1, logical(1)))
}

# Records a call that drew `odd` (TRUE/FALSE) an odd number of normal variates.
note_normal_draws <- function(odd) {
  if (odd) random_state$normal_waiting <- !random_state$normal_waiting
  invisible(random_state$normal_waiting)
}

# Empties the normal variate's cache when it holds a value.
clear_normal_cache <- function() {
  if (random_state$normal_waiting) {
    .Fortran("pftnlomp", y = 0, nobs = 0L, npart = 1L, lag = 0L, obsvar = 1, sysvar = 1,
             lower = 0, upper = 1, seed = 0L, quant = double(8L), loglik = 0,
             PACKAGE = "Quavlen")
    note_normal_draws(TRUE)
  }
  invisible(FALSE)
}
