# Values at the edges of double precision and of memory: each gives a correct result, or an error
# (or a warning) that names the argument and what to change. Before, most of these ended in
# "missing value where TRUE/FALSE needed", a run until killed, or a silently wrong answer.
library(Quavlen)
source("helper_warnings.R")
y <- as.numeric(Nile)
set.seed(3)
dax <- diff(log(as.numeric(EuStockMarkets[1:400, "DAX"])))
vol <- tv_variance(dax)
tvar <- tv_ar(y, order = 2, span = 10)
pf <- pf_trend(y, 15000, 1400, npart = 200, seed = 1)

refused <- list(
  list(quote(pf_trend(y * 1e300, npart = 200, seed = 1)), "spread .* of `y`.*too large.*rescale"),
  list(quote(pf_trend(y * 1e300, 1, 1, npart = 200, seed = 1)), "spread .* of `y`.*too large"),
  list(quote(pf_trend(y * 1e-300, npart = 200, seed = 1)),
       "spread .* of `y`.*too small.*rescale `y`.*or give `obsvar` and `sysvar`"),
  list(quote(pf_trend(y * 1e-300, noise = "cauchy", npart = 200, seed = 1)),
       "spread .* of `y`.*too small"),
  list(quote(pf_nonlinear(c(1e308, 1.5e308, 1e308, 1.7e308, 1e308), npart = 200, seed = 1)),
       "largest absolute value of `y`.*too large"),
  list(quote(pf_trend(y, 15000, 1400, npart = 200, seed = 1, range = c(0, 1e-320))),
       "`range` = c\\(0, 1e-320\\) is too narrow"),
  list(quote(pf_trend(y, 15000, 1400, npart = 200, seed = 1, range = c(1000, 1000 + 1e-11))),
       "`range` .* is too narrow.*give a wider range"),
  list(quote(pf_nonlinear(y / 100, obsvar = 1e-12, npart = 100, method = "exact")),
       "method = \"exact\" is not available here: a lattice window beyond the largest"),
  list(quote(predict(pf, npaths = 2^31 - 1)), "`npaths` = 2147483647 would need .*GiB"),
  list(quote(predict(vol, level = 1e-300)), "`level` must be from 1e-6 to 100 - 1e-10 per cent"),
  list(quote(predict(vol, level = 1 - 1e-16)), "`level` must be from 1e-6 to 100 - 1e-10 per cent"),
  list(quote(as.data.frame(vol, row.names = NA)), "`row.names` must be NULL or 399 distinct"),
  list(quote(as.data.frame(tvar, row.names = c("a", "a"))), "`row.names` must be NULL or 10"),
  list(quote(as.data.frame(pf, row.names = 1:3)), "`row.names` must be NULL or 100"),
  list(quote(plot(tvar, col = character(0))), "`col` must be NULL .* at least one"),
  list(quote(plot(tvar, col = NA)), "`col` must be NULL"))
for (case in refused) {
  expect_error(suppressWarnings(eval(case[[1L]])), case[[2L]], info = deparse(case[[1L]])[1L])
}
expect_equal(nrow(as.data.frame(vol, row.names = paste0("r", seq_along(dax)))), length(dax))

# The memory option is checked as an option, whatever the call that reads it.
for (value in list(NA, "1e9", -1, 0, c(1, 2), NaN)) {
  old <- options(quavlen.max_cells = value)
  expect_error(pf_trend(y, 15000, 1400, npart = 200, seed = 1),
               "options\\(quavlen.max_cells =\\) must be a single positive number",
               info = format(value))
  expect_error(tv_variance(dax), "options\\(quavlen.max_cells =\\)", info = format(value))
  options(old)
}
old <- options(quavlen.max_cells = Inf)
expect_silent(without_band_check(pf_trend(y, 15000, 1400, npart = 200, seed = 1)))
options(old)

# Without system noise every law is the normal one, and so is the exact log-likelihood: Cauchy
# noise with sysvar = 0 gets the Kalman value (the grid of the heavy-tailed law cannot hold a
# kernel of width 0).
still <- suppressWarnings(pf_trend(y, 15000, 0, noise = "cauchy", npart = 200, seed = 1))
kalman <- suppressWarnings(pf_trend(y, 15000, 0, noise = "normal", npart = 200, seed = 1))
expect_identical(still$loglik_method, "exact")
expect_equal(still$loglik, kalman$loglik)
expect_true(is.finite(still$loglik))

# The model is unchanged by a shift of the level, and so is its exact log-likelihood under the
# uniform start, which used to lose every digit to a level of 1e14 (-8e8 for Nile + 1e14).
shifted <- pf_trend(y + 1e14, 15000, 1400, npart = 200, seed = 1)
expect_equal(shifted$loglik, pf$loglik, tolerance = 1e-6)

# A Cauchy fit whose obsvar is far below the lattice's reach keeps the particle estimate, with a
# warning that names `obsvar`.
w <- warnings_of(fit <- pf_trend(y, 1e-300, 1400, noise = "cauchy", npart = 200, seed = 1))
expect_true(any(grepl("exact log-likelihood of cauchy noise could not be computed.*`obsvar`", w)))
expect_identical(fit$loglik_method, "particle")

# A series whose second half is 600 orders of magnitude below its first: the values lost in the
# scaling are named in a warning (before, both halves got the first half's sd without one).
z <- c(rnorm(200) * 1e300, rnorm(200) * 1e-300)
expect_warning(tv_variance(z), "spans too many orders of magnitude")

# A routine that cannot obtain its scratch memory says so: tv_ar in a child process whose
# address space is too small for its 6000 x 6000 covariances (not under the address sanitizer,
# which reserves address space of its own).
rscript <- file.path(R.home("bin"), "Rscript")
if (.Platform$OS.type == "unix" && !grepl("asan", Sys.getenv("LD_PRELOAD")) &&
    file.exists(rscript)) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "options(quavlen.max_cells = Inf); set.seed(1)",
    "r <- tryCatch(Quavlen::tv_ar(rnorm(12000), order = 3000, trend = 2, span = 6000),",
    "              error = function(e) conditionMessage(e))",
    "cat(if (is.character(r)) r else 'no error', '\\n')"), script)
  out <- system2("sh", c("-c", shQuote(paste("ulimit -v 1500000;", shQuote(rscript),
                                             shQuote(script)))),
                 stdout = TRUE, stderr = TRUE, timeout = 60,
                 env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                         "OMP_NUM_THREADS=2"))
  expect_true(any(grepl("could not obtain the scratch memory for `order` = 3000", out)),
              info = paste(out, collapse = "\n"))
  unlink(script)
}
