# The trend model given as a named list (the .Call entry quavlen_pf_trend): with normal
# observations it is pfiltomp, bit for bit; with heavy-tailed observation laws its
# log-likelihood is the exact one of a lattice filter written here; malformed models are
# refused with an error that names the element.
library(Quavlen)
ns <- asNamespace("Quavlen")
run <- function(model) Quavlen:::run_particle_model(Quavlen:::C_quavlen_pf_trend, model)

y <- as.numeric(Nile)[1:40]
base <- list(y = y, npart = 501, lag = 5, seed = 3, noise = "normal", noise_parameters = 1400,
             observation = "normal", observation_parameters = 15000, init = "normal",
             initvar = 1e4, range = c(400, 1500))
# (pfiltomp reads a law's parameters from sysvar, mixprob, mixvar: the t law's degrees of
# freedom from mixprob.)
pfiltomp_parameters <- list(normal = 1400, cauchy = 1400, mixture = c(1400, 0.7, 9000),
                            t = c(1400, 3))
for (noise in names(ns$pf_trend_noise_laws)) {
  p <- c(pfiltomp_parameters[[noise]], 0, 0)
  model <- modifyList(base, list(noise = noise, noise_parameters = pfiltomp_parameters[[noise]]))
  got <- run(model)
  .Call(Quavlen:::C_quavlen_take_waiting_normal)
  want <- .Fortran(Quavlen:::C_pfiltomp, y = y, nobs = 40L, npart = 501L,
                   noisetype = ns$pf_trend_noise_laws[[noise]]$flag, lag = 5L,
                   inittype = ns$pf_trend_init_laws$normal$flag, obsvar = 15000, sysvar = p[1],
                   mixprob = p[2], mixvar = p[3], initvar = 1e4, lower = 400, upper = 1500,
                   seed = 3L, quant = double(320), loglik = 0)
  expect_identical(got$loglik, want$loglik, info = noise)
  expect_identical(as.vector(got$quantiles), want$quant, info = noise)
}

# The exact log-likelihood of normal system noise with Cauchy or t observation errors, the
# uniform initial law over the data's range, on a lattice of 1500 cells.
lattice_loglik <- function(y, sysvar, density) {
  grid <- seq(min(y) - 8, max(y) + 8, length.out = 1500)
  h <- grid[2] - grid[1]
  p <- as.numeric(grid >= min(y) & grid <= max(y))
  p <- p / sum(p)
  kernel <- outer(grid, grid, function(a, b) dnorm(a - b, sd = sqrt(sysvar))) * h
  total <- 0
  for (t in seq_along(y)) {
    p <- as.vector(kernel %*% p) * density(y[t] - grid)
    total <- total + log(sum(p))
    p <- p / sum(p)
  }
  total
}
set.seed(4)
z <- cumsum(rnorm(25, sd = 0.5)) + c(rep(0, 12), 7, rep(0, 12))   # an outlier at 13
for (case in list(list("cauchy", 0.3, function(e) dcauchy(e, scale = sqrt(0.3))),
                  list("t", c(0.3, 4), function(e) dt(e / sqrt(0.3), df = 4) / sqrt(0.3)))) {
  fit <- run(list(y = z, npart = 40000, lag = 0, seed = 1, noise = "normal",
                  noise_parameters = 0.25, observation = case[[1]],
                  observation_parameters = case[[2]], init = "uniform", initvar = 1,
                  range = c(-10, 20)))
  expect_equal(fit$loglik, lattice_loglik(z, 0.25, case[[3]]), tolerance = 0.1, scale = 1,
               info = case[[1]])
}
# The outlier pulls a normal observation law's level and barely moves a Cauchy one's.
level <- function(observation, parameters) {
  run(list(y = z, npart = 20000, lag = 3, seed = 1, noise = "normal", noise_parameters = 0.25,
           observation = observation, observation_parameters = parameters, init = "uniform",
           initvar = 1, range = c(-10, 20)))$quantiles[13, 4]
}
expect_true(abs(level("cauchy", 0.3) - z[12]) < abs(level("normal", 0.3) - z[12]) / 3)

# Malformed models: each error names the element.
bad <- list(
  list(list(y = "a"), "`model$y`"), list(list(npart = 0), "`model$npart`"),
  list(list(lag = 41), "`model$lag`"), list(list(seed = 1.5), "`model$seed`"),
  list(list(noise = "student"), "`model$noise` must be one of \"normal\" \"cauchy\""),
  list(list(noise = NA_character_), "`model$noise`"),
  list(list(observation = "laplace"), "`model$observation` must be one of"),
  list(list(init = "flat"), "`model$init`"),
  list(list(noise_parameters = c(1, 2)), "`model$noise_parameters` must have 1 values"),
  list(list(observation = "t"), "`model$observation_parameters` must have 2 values"),
  list(list(initvar = NULL), "`model$initvar`"), list(list(range = 1), "`model$range`"),
  list(list(npart = 2147483647, lag = 40), "more than `model$max_bytes`"))
for (case in bad) {
  expect_error(run(modifyList(base, case[[1]])), pattern = case[[2]], fixed = TRUE,
               info = case[[2]])
}
expect_error(.Call(Quavlen:::C_quavlen_pf_trend, 1), "`model` must be a named list",
             fixed = TRUE)
