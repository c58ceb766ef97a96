# Every bad call is refused in R, before the library is entered, with a message that names the
# argument and what is allowed.
library(Quavlen)

y <- as.numeric(Nile)
long <- rnorm(1000)
with_na <- replace(y, 5, NA)
with_inf <- replace(y, 7, Inf)
short_ok_na <- replace(rnorm(200), 150, NA)

bad_calls <- list(
  # the series
  list(quote(pf_trend("a", 1, 1)),
       "`y` must be a numeric vector or a univariate ts, zoo or xts series, not character"),
  list(quote(pf_trend(data.frame(y = y), 1, 1)), "not a data frame"),
  list(quote(pf_trend(cbind(y, y), 1, 1)), "`y` must be univariate"),
  list(quote(pf_trend(EuStockMarkets, 1, 1)), "`y` must be univariate"),
  list(quote(pf_trend(numeric(0), 1, 1)), "`y` must have at least one observation"),
  list(quote(pf_trend(rep(NA_real_, 5), 1, 1)),
       "`y` must have at least one observation that is not missing"),
  list(quote(pf_nonlinear(c(NA, NaN))), "at least one observation that is not missing"),
  list(quote(pf_nonlinear(with_inf)), "`y` has an infinite value at position 7"),
  list(quote(pf_trend(replace(y, 3, -Inf), 1, 1)), "`y` has an infinite value at position 3"),
  list(quote(pf_trend(with_inf, 1, 1)), "`y` has an infinite value at position 7"),
  list(quote(pf_trend(c(TRUE, FALSE), 1, 1)), "`y` must be a numeric vector"),
  # variances and flags of the trend model
  list(quote(pf_trend(y, 0, 1)), "`obsvar` must be a single finite number greater than 0"),
  list(quote(pf_trend(y, Inf, 1)), "`obsvar` must be a single finite number greater than 0"),
  list(quote(pf_trend(y, NA, 1)), "`obsvar` must be a single finite number"),
  list(quote(pf_trend(y, 1, -1)), "`sysvar` must be a single finite number at least 0"),
  list(quote(pf_trend(y, 1, c(1, 2))), "`sysvar` must be a single finite number"),
  list(quote(pf_trend(y, 1, NaN)), "`sysvar` must be a single finite number"),
  list(quote(pf_trend(y, 1, 1, noise = "student")),
       "`noise` must be one of \"normal\", \"cauchy\", \"mixture\", \"t\""),
  list(quote(pf_trend(y, 1, 1, noise = 2)), "`noise` must be one of"),
  list(quote(pf_trend(y, 1, 1, noise = "mixture", mixprob = 1.5, mixvar = 1)),
       "`mixprob` must be a single finite number from 0 to 1"),
  list(quote(pf_trend(y, 1, 1, noise = "mixture", mixprob = 0.5, mixvar = -2)),
       "`mixvar` must be a single finite number at least 0"),
  list(quote(pf_trend(y, 1, 1, init = "normal")), "`initvar` must be given when init = \"normal\""),
  list(quote(pf_trend(y, 1, 1, init = "cauchy", initvar = Inf)),
       "`initvar` must be a single finite number"),
  list(quote(pf_trend(y, 1, 1, init = "beta")), "`init` must be one of"),
  # sizes shared by both filters
  list(quote(pf_trend(y, 1, 1, npart = 0)),
       "`npart` must be a single whole number from 1 to 2147483647"),
  list(quote(pf_trend(y, 1, 1, npart = 2.5)), "`npart` must be a single whole number"),
  list(quote(pf_trend(y, 1, 1, npart = 2^31)),
       "`npart` must be a single whole number from 1 to 2147483647"),
  list(quote(pf_nonlinear(y, npart = NA)), "`npart` must be a single whole number"),
  list(quote(pf_trend(y, 1, 1, lag = 101)), "`lag` must be a single whole number from 0 to 100"),
  list(quote(pf_nonlinear(y, lag = -1)), "`lag` must be a single whole number from 0 to 100"),
  list(quote(pf_trend(long, 1, 1, npart = 2e5, lag = 1000)),
       "particles at `lag` = 1000 would need"),
  list(quote(pf_nonlinear(long, npart = 2^30, lag = 0)),
       "`npart` = 1073741824 particles at `lag` = 0 would need"),
  list(quote(pf_trend(y, 1, 1, range = c(1, 1))),
       "`range` must be two finite numbers c(lower, upper) with lower < upper"),
  list(quote(pf_nonlinear(y, range = c(0, Inf))), "`range` must be two finite numbers"),
  list(quote(pf_nonlinear(y, range = 5)), "`range` must be two finite numbers"),
  list(quote(pf_trend(y, 1, 1, range = c(-1e308, 1e308))), "`range` must have a finite width"),
  list(quote(pf_trend(y[1:2], noise = "cauchy")), "estimating `obsvar`, `sysvar` needs at least 3"),
  list(quote(pf_trend(rep(2, 10))), "`y` is constant: its variances cannot be estimated"),
  list(quote(pf_trend(y, 1, 1, replicates = 0)), "`replicates` must be a single whole number"),
  list(quote(pf_trend(y, 1, 1, init = "zero", initmean = NA)),
       "`initmean` must be a single finite number"),
  list(quote(pf_trend(y, 1, 1, seed = 2^31)),
       "`seed` must be a single whole number from -2147483647 to 2147483647"),
  list(quote(pf_nonlinear(y, seed = "1")), "`seed` must be a single whole number"),
  list(quote(pf_nonlinear(y, obsvar = 0)),
       "`obsvar` must be a single finite number greater than 0"),
  list(quote(pf_nonlinear(y, sysvar = -1)), "`sysvar` must be a single finite number at least 0"),
  # the time-varying AR model
  list(quote(tv_ar(with_na)), "lagged regressor"),
  list(quote(tv_ar(with_inf)), "`y` has an infinite value"),
  list(quote(tv_ar(y, order = -1)), "`order` must be a single whole number from 0"),
  list(quote(tv_ar(y, order = 2^31)), "`order` must be a single whole number from 0 to 2147483647"),
  list(quote(tv_ar(y, trend = 3)), "`trend` must be a single whole number from 1 to 2"),
  list(quote(tv_ar(y, span = 0)), "`span` must be a single whole number from 1"),
  # The arithmetic is that of the blocks: observation 31 is in block 31-40, observation 2 in 1-20.
  list(quote(tv_ar(rnorm(30), order = 30, span = 10)),
       "holds observation `order` + 1 = 31 (observations 31 to 40), that is length(y) >= 40"),
  list(quote(tv_ar(rnorm(19), order = 1, span = 20)),
       "holds observation `order` + 1 = 2 (observations 1 to 20), that is length(y) >= 20"),
  list(quote(tv_ar(lynx, order = 200)), "(observations 199 to 209), that is length(y) >= 209"),
  list(quote(tv_ar(rnorm(20), order = 10, trend = 2, span = 10)),
       "`y` is too short: the likelihood uses only"),
  list(quote(tv_ar(y, span = 10, marks = 0)), "`marks` must be observation indices from 1 to 100"),
  list(quote(tv_ar(y[1:95], span = 10, marks = 91)),
       "`marks` must be observation indices from 1 to 90"),
  list(quote(tv_ar(y, span = 10, marks = 5.5)), "`marks` must be observation indices"),
  list(quote(tv_ar(y, span = 10, marks = NA)), "`marks` must be observation indices"),
  list(quote(tv_ar(y, grid = c(0.1, 0.1))), "`grid` gives negative candidate variances"),
  list(quote(tv_ar(y, grid = "fine")), "`grid` must be NULL or two finite numbers c(base, step)"),
  list(quote(tv_ar(y, grid = c(1, NA))), "`grid` must be NULL or two finite numbers"),
  list(quote(tv_ar(long, order = 400, trend = 2, span = 1)),
       "`order` = 400 with `trend` = 2 over 1000 blocks of `span` = 1 would need"),
  list(quote(tv_ar(y, order = 0)), "`order` = 0 has no coefficients to vary"),
  list(quote(tv_ar(rnorm(3), order = 1)),
       "2 in the likelihood (the 3 in whole blocks after the first 1) for 4 parameters"),
  list(quote(tv_ar(y, order = NULL, order.max = 0)),
       "`order.max` must be a single whole number from 1"),
  list(quote(tv_ar(y, order = NULL, order.max = 60, span = 10)),
       "too few observations for the fit: 40 in the likelihood"),
  list(quote(tv_ar(y, order = 2, ncond = 1)),
       "`ncond` must be a single whole number from 2 to 99"),
  list(quote(tv_ar(y, order = 2, ncond = NA)), "`ncond` must be a single whole number"),
  # the time-varying variance model
  list(quote(tv_variance(rnorm(19))), "`y` is too short: tv_variance needs at least 20 values"),
  list(quote(tv_variance(y, trend = 0)), "`trend` must be a single whole number from 1 to 3"),
  list(quote(tv_variance(y, trend = 4)), "`trend` must be a single whole number from 1 to 3"),
  list(quote(tv_variance(replace(y, 10, NA))), "the first 10 values"),
  list(quote(tv_variance(with_inf)),
       "`y` has an infinite value at position 7; only finite values or NA"),
  list(quote(tv_variance(y, grid = c(0.01, 0.01))), "`grid` gives negative candidate variances"),
  list(quote(tv_variance(list(1, 2))), "not a list")
)

for (case in bad_calls) {
  expect_error(eval(case[[1L]]), pattern = case[[2L]], fixed = TRUE,
               info = paste(deparse(case[[1L]]), collapse = " "))
}

# The error is reported as coming from the user's call, not from a check helper.
err <- tryCatch(pf_trend(y, 1, 1, npart = 0), error = identity)
expect_identical(conditionCall(err)[[1L]], as.name("pf_trend"))

# Values at the edges of the domains are accepted (the runs warn about what they show).
expect_inherits(suppressWarnings(pf_trend(y, 1e4, 0, npart = 1, lag = 100, seed = 1)),
                "pf_trend")
expect_inherits(suppressWarnings(pf_trend(y, 1e4, 1e3, noise = "mix", mixprob = 0, mixvar = 0,
                                          npart = 3, lag = 0, init = "zero", seed = -1)),
                "pf_trend")
expect_silent(tv_variance(short_ok_na))
expect_silent(tv_ar(y, order = 1, span = 10, marks = c(1, 100)))
