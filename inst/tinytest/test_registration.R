# The library's boundary: four .Fortran routines with fixed argument counts, the three .Call
# entries that arm the poll hook around a call, the two that answer for the library's normal
# cache and the storage of a call of each routine, the trend model given as a named list, the
# nested-call guard, the grid filter's, the three of the thread limit and the one that holds
# Ctrl-C off around a message to a worker, and the two of the time-varying variance model's
# candidate fits; nothing else.
invisible(loadNamespace("Quavlen"))

routines <- getDLLRegisteredRoutines("Quavlen")
info <- routines$.Fortran
expect_equal(names(info), c("pfiltomp", "pftnlomp", "tvvaromp", "tvaromp"))
expect_equal(unname(vapply(info, function(r) r$numParameters, integer(1))),
             c(16L, 11L, 16L, 16L))
expect_equal(lengths(list(routines$.C, routines$.External)), c(0L, 0L))
expect_equal(names(routines$.Call),
             c("quavlen_poll_arm", "quavlen_poll_disarm", "quavlen_raise_interrupt",
               "quavlen_take_waiting_normal", "quavlen_particle_storage", "quavlen_pf_trend",
               "quavlen_tvar_storage", "quavlen_tvvar_storage", "quavlen_nested_call",
               "quavlen_grid_trend", "quavlen_thread_report", "quavlen_set_threads",
               "quavlen_set_worker_cores", "quavlen_hold_sigint", "quavlen_pf_components",
               "quavlen_grid_nonlinear", "quavlen_tvvar_fits", "quavlen_tvvar_mixture"))

# Dynamic lookup is off: internal routines and other spellings are not reachable.
expect_error(.Fortran("initseed", 1L, PACKAGE = "Quavlen"))
expect_error(.C("pfquant", double(10), 10L, double(7), 0, 1, PACKAGE = "Quavlen"))
expect_error(.Fortran("PFILTOMP", PACKAGE = "Quavlen"))
expect_error(.Fortran("pfiltomp_", PACKAGE = "Quavlen"))
expect_error(.C("pfiltomp", PACKAGE = "Quavlen"))

# R refuses a wrong number of arguments before the library is entered.
expect_error(.Fortran("pftnlomp", 1, 1L, 10L, 0L, 1, 1, -1, 1, 1L, double(8),
                      PACKAGE = "Quavlen"), "argument")
expect_error(.Fortran("pfiltomp", 1, 1L, 10L, PACKAGE = "Quavlen"), "argument")
expect_error(.Fortran("tvaromp", PACKAGE = "Quavlen"), "argument")
expect_error(.Fortran("tvvaromp", 1, PACKAGE = "Quavlen"), "argument")

# The package's R code calls the routines through their symbol objects (.fixes = "C_"); they are
# the registered routines themselves.
ns <- asNamespace("Quavlen")
for (name in names(info)) {
  symbol <- get(paste0("C_", name), envir = ns, inherits = FALSE)
  expect_inherits(symbol, "NativeSymbolInfo", info = name)
  expect_identical(symbol$name, name, info = name)
}

# Each routine is registered with the storage mode of every argument, so R refuses a vector of
# another type before the library is entered (wrong types used to crash, or to give a silently
# wrong result: quant as logical aborted in free(), npart as double gave loglik 0, loglik as
# integer came back as 2086091270). Each row changes one argument of a valid call.
good <- list(
  pfiltomp = list(y = c(1, 2, 3), nobs = 3L, npart = 10L, noisetype = 0L, lag = 1L,
                  inittype = 0L, obsvar = 1, sysvar = 1, mixprob = 0.5, mixvar = 1, initvar = 1,
                  lower = -5, upper = 5, seed = 1L, quant = double(24), loglik = 0),
  pftnlomp = list(y = c(1, 2, 3), nobs = 3L, npart = 10L, lag = 1L, obsvar = 1, sysvar = 1,
                  lower = -20, upper = 20, seed = 1L, quant = double(24), loglik = 0))
wrong_types <- list(
  list("pfiltomp", "quant", logical(24)),
  list("pfiltomp", "nobs", 3),
  list("pfiltomp", "npart", 10),
  list("pfiltomp", "loglik", 0L),
  list("pfiltomp", "y", c(1L, 2L, 3L)),
  list("pfiltomp", "seed", 1),
  list("pftnlomp", "npart", 10),
  list("pftnlomp", "quant", logical(24)),
  list("pftnlomp", "loglik", 0L))
for (row in wrong_types) {
  args <- good[[row[[1L]]]]
  args[[row[[2L]]]] <- row[[3L]]
  symbol <- get(paste0("C_", row[[1L]]), envir = ns)
  expect_error(do.call(.Fortran, c(list(symbol), args)), "argument",
               info = paste(row[[1L]], row[[2L]]))
}
for (name in names(good)) {
  out <- do.call(.Fortran, c(list(get(paste0("C_", name), envir = ns)), good[[name]]))
  expect_true(is.finite(out$loglik), info = name)
}
tvv <- list(y = rnorm(8), n = 8L, m = 1L, tau0 = 0, igrid = 0L, dtau = 0, varest = double(4),
            ystd = double(8), zlog = double(4), nh = 0L, bands = double(12), resid = double(4),
            tau2 = 0, sigma2 = 0, loglik = 0, aic = 0)
for (field in c("n", "nh", "igrid")) {
  args <- tvv
  args[[field]] <- as.double(args[[field]])
  expect_error(do.call(.Fortran, c(list(ns$C_tvvaromp), args)), "argument", info = field)
}
tva <- list(y = rnorm(40), n = 40L, k = 1L, m = 1L, nspan = 10L, igrid = 0L, nmark = 0L,
            mark = 0L, tau0 = 0, dtau = 0, tau2 = 0, sigma2 = 0, loglik = 0, aic = 0,
            arcoef = double(4), parcor = double(4))
for (field in c("k", "mark", "tau2", "arcoef")) {
  args <- tva
  args[[field]] <- if (is.integer(args[[field]])) as.double(args[[field]]) else
    as.integer(args[[field]])
  expect_error(do.call(.Fortran, c(list(ns$C_tvaromp), args)), "argument", info = field)
}
