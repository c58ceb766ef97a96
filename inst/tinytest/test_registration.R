# The library's boundary: four .Fortran routines with fixed argument counts, the three .Call
# entries that arm the poll hook around a call, the three of the thread limit and the one that
# holds Ctrl-C off around a message to a worker; nothing else.
invisible(loadNamespace("Quavlen"))

routines <- getDLLRegisteredRoutines("Quavlen")
info <- routines$.Fortran
expect_equal(names(info), c("pfiltomp", "pftnlomp", "tvvaromp", "tvaromp"))
expect_equal(unname(vapply(info, function(r) r$numParameters, integer(1))),
             c(16L, 11L, 16L, 16L))
expect_equal(lengths(list(routines$.C, routines$.External)), c(0L, 0L))
expect_equal(names(routines$.Call),
             c("quavlen_poll_arm", "quavlen_poll_disarm", "quavlen_raise_interrupt",
               "quavlen_thread_report", "quavlen_set_threads", "quavlen_set_worker_cores",
               "quavlen_hold_sigint"))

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
