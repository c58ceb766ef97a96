# The particle filters seed the library's generator at the start of every call, but the polar
# method behind its normal variates hands out values in pairs and keeps the second one waiting
# across calls and across seeding. A call that ran after another would then start its stream with
# whatever the earlier call left. So every particle call starts from an empty cache: the library
# empties it on request (take_waiting_normal, a .Call into the library) just before the call,
# and the same seed always gives the same run, whatever ran before it. Nothing here derives from a
# model what its calls draw: the library says what was waiting.
#
# The emptying and the call are one step with interrupts suspended, so nothing of R's runs between
# them; a call that Ctrl-C stopped has restored the generator and the cache to their state before
# it (empty), and R's interrupt is raised once the step is complete.

random_state <- new.env(parent = emptyenv())
# The standard normal that the library last had waiting when a particle call emptied its cache
# (NA: none was waiting), for the tests and for a look at what the calls leave.
random_state$taken <- NA_real_

# Empties the library's normal variate cache; returns the value that was waiting (NA if none).
take_waiting_normal <- function() {
  random_state$taken <- .Call(C_quavlen_take_waiting_normal)
  random_state$taken
}

# Calls a particle routine (C_pfiltomp or C_pftnlomp, or its name as a symbol, with `args` in its
# order, `npart`, `nobs` and `quant` among them, nobs >= 1) from an empty normal cache. The first
# quantile cell is handed in as NA: a routine that runs writes every quantile of every row, so an
# NA that comes back means the call returned without running (the library could not obtain its
# scratch memory). A log-likelihood that is not a number is an error either way.
#
# The call runs with the poll hook armed; R's interrupt is raised once the step is complete.
run_particle_routine <- function(routine, args, call = sys.call(-1)) {
  args$quant[1L] <- NA_real_
  refuse_nested_call()
  suspendInterrupts({
    take_waiting_normal()
    polled <- with_poll_hook(function() do.call(.Fortran, c(list(routine), args,
                                                             list(NAOK = TRUE))))
    out <- polled$value
    ran <- !(is.na(out$quant[1L]) && !is.nan(out$quant[1L]))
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
