# The same seed gives the same run through the R functions, whatever was called in between: the
# library keeps a waiting normal variate across calls, and the R layer has the library empty its
# cache before every particle call.
library(Quavlen)

y <- as.numeric(Nile)
sim <- c(0.3, 2.1, 5.8, 1.2, 0.4, 7.9, 3.3, 0.1, 1.7)

run_trend <- function(seed = 7) {
  fit <- pf_trend(y, 15000, 1500, npart = 101, lag = 5, init = "normal", initvar = 1e6,
                  seed = seed)
  fit[c("quantiles", "loglik_particle")]
}
run_nonlinear <- function(seed = 7) {
  fit <- pf_nonlinear(sim, npart = 51, lag = 3, seed = seed)
  fit[c("quantiles", "loglik")]
}
reference <- list(trend = run_trend(), nonlinear = run_nonlinear())

# Calls that leave the cache in either state; the comments give the number of normal draws.
in_between <- list(
  odd_nonlinear = function() pf_nonlinear(sim[1:4], npart = 3, lag = 0, seed = 1),   # 3 * 5
  even_nonlinear = function() pf_nonlinear(sim[1:3], npart = 3, lag = 0, seed = 1),  # 3 * 4
  odd_normal_start = function() pf_trend(y, 1, 1, noise = "cauchy", init = "normal", initvar = 1,
                                         npart = 5, lag = 0, seed = 2),             # 5
  odd_mixture = function() pf_trend(y[1:3], 1, 1, noise = "mixture", mixprob = 0.5, mixvar = 4,
                                    init = "zero", npart = 3, lag = 0, seed = 2),   # 3 * 3
  no_normal = function() pf_trend(y, 1, 1, noise = "cauchy", init = "uniform", npart = 7,
                                  lag = 0, seed = 3),                                # 0
  two_odd = function() {
    pf_nonlinear(sim[1:4], npart = 3, lag = 0)
    pf_nonlinear(sim[1:4], npart = 1, lag = 0)
  },
  time_varying = function() {
    tv_ar(y, order = 1, span = 10)
    tv_variance(y, demean = TRUE)
  }
)
# (Such tiny runs warn about what their few particles show; that is not under test here.)
for (name in names(in_between)) {
  suppressWarnings(in_between[[name]]())
  expect_identical(run_trend(), reference$trend, info = paste("trend after", name))
  suppressWarnings(in_between[[name]]())
  expect_identical(run_nonlinear(), reference$nonlinear, info = paste("nonlinear after", name))
}

# Every pair of trend laws, with an odd number of particles and of steps, so that a law that
# draws an odd number of normals per particle leaves a value waiting. (Variances at the data's
# scale, so that no run collapses: the search for the collapse would add runs whose errors could
# cancel this one's.) The laws are those of the model's tables, which are the arguments' choices
# in their order.
laws <- lapply(c(noise = "pf_trend_noise_laws", init = "pf_trend_init_laws"),
               function(table) names(get(table, envir = asNamespace("Quavlen"))))
expect_identical(eval(formals(pf_trend)$noise), laws$noise)
expect_identical(eval(formals(pf_trend)$init), laws$init)
for (noise in laws$noise) {
  for (init in laws$init) {
    # (A law that does not use mixprob, mixvar or initvar warns that it ignores them.)
    suppressWarnings(pf_trend(y[1:3], 15000, 1500, noise = noise, mixprob = 0.5, mixvar = 4000,
                              init = init, initvar = 1e4, npart = 3, lag = 0, seed = 2))
    expect_identical(run_trend(), reference$trend, info = paste("after", noise, init))
  }
}

# The library says what was waiting: direct calls of the nonlinear routine (one standard normal
# per particle for x(0), one per particle and step), which the R layer does not see, leave a value
# waiting exactly when they draw an odd number of normals, and taking it empties the cache. A run
# after them gives the reference bits.
take <- function() .Call(Quavlen:::C_quavlen_take_waiting_normal)
draw_normals <- function(npart, nobs) {
  invisible(.Fortran("pftnlomp", y = rep(1, max(1, nobs)), nobs = as.integer(nobs),
                     npart = as.integer(npart), lag = 0L, obsvar = 1, sysvar = 1, lower = 0,
                     upper = 1, seed = 0L, quant = double(8 * max(1, nobs)), loglik = 0,
                     PACKAGE = "Quavlen"))
}
for (case in list(c(npart = 1, nobs = 0), c(npart = 3, nobs = 4), c(npart = 3, nobs = 3),
                  c(npart = 2, nobs = 5), c(npart = 1025, nobs = 2))) {
  take()
  draw_normals(case[["npart"]], case[["nobs"]])
  odd <- (case[["npart"]] * (1 + case[["nobs"]])) %% 2 == 1
  taken <- take()
  expect_identical(!is.na(taken), odd, info = paste(case, collapse = " "))
  if (odd) expect_true(is.finite(taken) && abs(taken) < 10)
  expect_true(is.na(take()))
  draw_normals(case[["npart"]], case[["nobs"]])
  expect_identical(run_trend(), reference$trend, info = paste(case, collapse = " "))
}

# seed = NULL takes the seed from R's generator, so set.seed() repeats a run.
set.seed(42)
a <- pf_nonlinear(sim, npart = 51, lag = 3)
suppressWarnings(pf_nonlinear(sim[1:4], npart = 3, lag = 0))
set.seed(42)
b <- pf_nonlinear(sim, npart = 51, lag = 3)
expect_identical(a$seed, b$seed)
expect_true(a$seed >= 0)
expect_identical(a$quantiles, b$quantiles)
expect_identical(a$loglik, b$loglik)

# Different seeds give different runs; a negative seed (the clock) is kept as given.
expect_false(identical(run_trend(8)$loglik_particle, reference$trend$loglik_particle))
expect_identical(pf_trend(y, 15000, 1500, npart = 11, lag = 0, seed = -5)$seed, -5L)

# A call that could not run (here: no memory for two histories of 2^31 - 1 particles by 20001
# columns, far beyond any address space) is an error, and the next run is unchanged. Only
# where the kernel refuses such a request outright (heuristic or strict overcommit), and not
# under valgrind, which marks every byte of the per-particle arrays that the kernel does grant.
overcommit <- "/proc/sys/vm/overcommit_memory"
under_valgrind <- grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
if (file.exists(overcommit) && readLines(overcommit, warn = FALSE)[1L] %in% c("0", "2") &&
    !under_valgrind) {
  suppressWarnings(pf_nonlinear(sim[1:4], npart = 3, lag = 0, seed = 1))   # a value waiting
  old <- options(quavlen.max_cells = Inf)
  expect_error(pf_trend(rep(1, 20000), 1, 1, npart = 2147483647, lag = 20000, seed = 1),
               pattern = "could not run: the library could not obtain its scratch memory")
  options(old)
  expect_identical(run_trend(), reference$trend)
}

# An interrupt (Ctrl-C) cannot fall between the emptying of the cache and the call. To hit that
# window every time, the emptying is traced so that it starts by sending this process SIGINT and
# then evaluating a few thousand expressions, among which R acts on a pending interrupt unless
# interrupts are suspended. (Not Sys.sleep(): in R 4.2 it acts on an interrupt even then.) The
# interrupt must still come through, after the step, and the fixed-seed probe must be unchanged.
if (.Platform$OS.type == "unix") {
  ns <- asNamespace("Quavlen")
  for (cached in c(FALSE, TRUE)) {
    if (cached) suppressWarnings(pf_nonlinear(sim[1:4], npart = 3, lag = 0, seed = 1))
    suppressMessages(trace("take_waiting_normal", where = ns, print = FALSE, tracer = quote({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      for (i in 1:5000) i <- i + 1
    })))
    hit <- tryCatch({
      suppressWarnings(pf_nonlinear(sim[1:4], npart = 3, lag = 0, seed = 1))
      for (i in 1:5000) i <- i + 1
      FALSE
    }, interrupt = function(e) TRUE)
    suppressMessages(untrace("take_waiting_normal", where = ns))
    expect_true(hit, info = paste("interrupt delivered, cache waiting:", cached))
    expect_identical(run_trend(), reference$trend, info = paste("cache waiting:", cached))
  }
}
