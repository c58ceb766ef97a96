# Every exported function over one list of hostile values, for each argument in turn: the call
# either fails with an R error that names the argument (in backticks), or returns its usual kind
# of result (the argument's documented treatment, warnings allowed). A crash would end the run;
# an error that does not name the argument (such as "missing value where TRUE/FALSE needed")
# fails the test. Tiny series and few particles keep it fast, also under the address sanitizer.
library(Quavlen)
set.seed(7)
level <- cumsum(rnorm(30)) + rnorm(30)
white <- rnorm(60)
fit_ar <- tv_ar(white, order = 1, span = 10)

hostile <- list(NA, NA_real_, NaN, Inf, -Inf, 0, -1, 1e308, -1e308, 1e-308, 5e-324,
                numeric(0), NULL, "a", TRUE, list(1), 2^31, 1e15, c(1, 2, 3))
hostile_names <- c("NA", "NA_real_", "NaN", "Inf", "-Inf", "0", "-1", "1e308", "-1e308",
                   "1e-308", "5e-324", "numeric(0)", "NULL", "\"a\"", "TRUE", "list(1)",
                   "2^31", "1e15", "c(1, 2, 3)")

# A valid call of each function, and the class of what it returns.
valid <- list(
  pf_trend = list(args = list(y = level, obsvar = 1, sysvar = 1, noise = "normal",
                              mixprob = 0.5, mixvar = 2, init = "uniform", initvar = 1,
                              initmean = 0, npart = 50, lag = NULL, range = c(-20, 20), seed = 1,
                              replicates = 1),
                  class = "pf_trend"),
  pf_nonlinear = list(args = list(y = level^2 / 20, obsvar = 1, sysvar = 10, npart = 50,
                                  lag = NULL, range = c(-30, 30), seed = 1, replicates = 1,
                                  search_npart = 50),
                      class = "pf_nonlinear"),
  tv_ar = list(args = list(y = white, order = 1, trend = 1, span = 10, grid = NULL,
                           marks = NULL, demean = TRUE, decades = 1, order.max = NULL,
                           ncond = NULL),
               class = "tv_ar"),
  tv_variance = list(args = list(y = white, trend = 1, grid = NULL, demean = FALSE,
                                 decades = 1, zeros = "missing"),
                     class = "tv_variance"),
  tv_ar_spectrum = list(args = list(object = fit_ar, nf = 11), class = "data.frame"),
  quavlen_threads = list(args = list(n = 1), class = NULL),
  pf_components = list(args = list(y = ts(level, frequency = 4), trend = 2, period = 4,
                                   obsvar = 1, sysvar = c(level = 1, slope = 0.1, seasonal = 0.1),
                                   noise = c(level = "cauchy"), obsnoise = "t", df = 4,
                                   mixprob = 0.9, mixratio = 10, npart = 50, lag = NULL,
                                   seed = 1, nsmooth = 5, level = 0.9),
                       class = "pf_components"))
if (requireNamespace("future.apply", quietly = TRUE)) {
  valid$fit_many <- list(args = list(series = list(a = white, b = level), fit = tv_variance,
                                     chunk_size = NULL),
                         class = "quavlen_many")
}
expect_true(setequal(names(valid), setdiff(getNamespaceExports("Quavlen"), if (
  !requireNamespace("future.apply", quietly = TRUE)) "fit_many")))

threads_setting <- Sys.getenv("QUAVLEN_NUM_THREADS", unset = NA)
for (fname in names(valid)) {
  base <- valid[[fname]]$args
  for (arg in names(base)) {
    for (i in seq_along(hostile)) {
      args <- base
      if (is.null(hostile[[i]])) args[arg] <- list(NULL) else args[[arg]] <- hostile[[i]]
      what <- paste0(fname, "(", arg, " = ", hostile_names[i], ")")
      outcome <- tryCatch(suppressWarnings(do.call(fname, args)),
                          error = function(e) structure(conditionMessage(e), class = "failed"))
      if (inherits(outcome, "failed")) {
        named <- grepl(paste0("`", arg, "`"), outcome, fixed = TRUE) ||
          (arg == "y" && grepl("`y`", outcome, fixed = TRUE))
        expect_true(named, info = paste(what, "->", outcome))
      } else if (!is.null(valid[[fname]]$class)) {
        expect_inherits(outcome, valid[[fname]]$class, info = what)
      }
    }
  }
}
if (is.na(threads_setting)) Sys.unsetenv("QUAVLEN_NUM_THREADS") else
  Sys.setenv(QUAVLEN_NUM_THREADS = threads_setting)
