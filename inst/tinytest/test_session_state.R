# A call leaves the session's generator as it found it: its kinds, and its stream (a seeded call
# draws nothing from it), with or without a .Random.seed. The replicate seeds come from a
# Mersenne-Twister of their own, which used to stay the session's kind when there was no
# .Random.seed to put back.
library(Quavlen)
original <- RNGkind()
set.seed(11)
y <- cumsum(rnorm(30)) + rnorm(30)
calls <- list(
  pf_trend = function() pf_trend(y, obsvar = 1, sysvar = 1, npart = 101, seed = 4,
                                 replicates = 3),
  pf_trend_cauchy = function() pf_trend(y, obsvar = 1, sysvar = 1, noise = "cauchy",
                                        npart = 101, seed = 4, replicates = 2),
  pf_nonlinear = function() pf_nonlinear(y^2 / 20, npart = 101, seed = 4, replicates = 2),
  tv_ar = function() tv_ar(y, order = 1, span = 5),
  tv_variance = function() tv_variance(diff(y)))
kinds <- list(c("Knuth-TAOCP-2002", "Box-Muller", "Rounding"),
              c("L'Ecuyer-CMRG", "Ahrens-Dieter", "Rejection"),
              c("Mersenne-Twister", "Inversion", "Rejection"))
for (kind in kinds) {
  for (with_seed in c(TRUE, FALSE)) {
    for (name in names(calls)) {
      suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
      set.seed(1)
      if (!with_seed) rm(".Random.seed", envir = globalenv())
      before <- if (with_seed) get(".Random.seed", envir = globalenv())
      suppressWarnings(calls[[name]]())
      what <- paste(name, kind[1L], if (with_seed) "with .Random.seed" else "without")
      expect_identical(exists(".Random.seed", envir = globalenv(), inherits = FALSE), with_seed,
                       info = what)
      if (with_seed) expect_identical(get(".Random.seed", envir = globalenv()), before,
                                      info = what)
      expect_identical(RNGkind(), kind, info = what)
    }
  }
}
suppressWarnings(RNGkind(original[1L], original[2L], original[3L]))
