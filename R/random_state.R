# The particle filters seed the library's generator at the start of every call, but the polar
# method behind its normal variates hands out values in pairs and keeps the second one waiting
# across calls and across seeding. A call that draws an odd number of normal variates therefore
# shifts the next call's stream by one value. The library offers no way to read or clear that
# waiting value, so the R layer keeps a record of it, here and nowhere else: each particle model
# declares how many standard normals a particle draws (for its initial law, and per step for its
# prediction), odd_normal_draws() derives from that declaration whether a call leaves a value
# waiting, and run_particle_routine() updates the record. Before a particle filter runs, a
# waiting value is used up by the smallest call that draws exactly one normal variate (the
# nonlinear filter with no observations and one particle), so that the same seed always gives
# the same run.
#
# The record is only true if it changes exactly when the library's cache does. Two things could
# split them: a call that does not run (the library could not allocate its scratch memory and
# returned at once, drawing nothing), and an interrupt that lands after the call has returned but
# before the record is updated. The first is recognised by a result the routine did not write;
# the second is excluded by running the clearing call, the call and the update as one step with
# interrupts suspended (they take effect when the step is complete).

random_state <- new.env(parent = emptyenv())
random_state$normal_waiting <- FALSE

# Whether a call draws an odd number of standard normals. `draws` is a model's declaration per
# particle, list(initial =, step =): the normals of its initial law and of each step's
# prediction. A call with npart particles and nobs steps draws npart * (initial + nobs * step)
# of them, whose parity is found without forming the product (it may exceed 2^53).
odd_normal_draws <- function(draws, npart, nobs) {
  odd <- function(v) v %% 2 == 1
  odd(npart) && xor(odd(draws$initial), odd(draws$step) && odd(nobs))
}

# Records a call that drew `odd` (TRUE/FALSE) an odd number of normal variates.
note_normal_draws <- function(odd) {
  if (odd) random_state$normal_waiting <- !random_state$normal_waiting
  invisible(random_state$normal_waiting)
}

# Empties the normal variate's cache when it holds a value, by the nonlinear filter with one
# particle and no observations: it draws its initial law's normals only, which is one.
clear_normal_cache <- function() {
  if (random_state$normal_waiting) {
    .Fortran(C_pftnlomp, y = 0, nobs = 0L, npart = 1L, lag = 0L, obsvar = 1, sysvar = 1,
             lower = 0, upper = 1, seed = 0L, quant = double(8L), loglik = 0)
    note_normal_draws(odd_normal_draws(pf_nonlinear_draws, npart = 1L, nobs = 0L))
  }
  invisible(FALSE)
}

# Calls a particle routine (C_pfiltomp or C_pftnlomp, or its name as a symbol, with `args` in its
# order, `npart`, `nobs` and `quant` among them, nobs >= 1) from an empty normal cache and keeps
# the record true. `draws`: the model's declaration of its normal draws (odd_normal_draws). The
# first quantile cell is handed in as NA: a routine that runs writes every quantile of every row,
# so an NA that comes back means the call returned without running, and then it drew nothing. A
# log-likelihood that is not a number is an error either way.
#
# The call runs with the poll hook armed. A call that Ctrl-C stopped has restored the generator
# and the normal cache to their state before it, so the record stays as it was; R's interrupt is
# raised once the step is complete.
run_particle_routine <- function(routine, args, draws, call = sys.call(-1)) {
  args$quant[1L] <- NA_real_
  refuse_nested_call()
  suspendInterrupts({
    clear_normal_cache()
    polled <- with_poll_hook(function() do.call(.Fortran, c(list(routine), args,
                                                             list(NAOK = TRUE))))
    out <- polled$value
    ran <- !(is.na(out$quant[1L]) && !is.nan(out$quant[1L]))
    if (ran && !polled$stopped) {
      note_normal_draws(odd_normal_draws(draws, args$npart, args$nobs))
    }
  })
  if (polled$stopped) raise_interrupt()
  if (!ran) {
    arg_error(call, "the particle filter could not run: the library could not obtain its ",
              "scratch memory (most likely too little memory for ", args$npart,
              " particles and lag ", args$lag, "); try fewer particles or a shorter lag")
  }
  if (is.nan(out$loglik)) {
    arg_error(call, "the particle filter gave a log-likelihood that is not a number: the ",
              "particle weights were not numbers (an extreme `obsvar`?)")
  }
  out
}
