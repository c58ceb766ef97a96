# A series simulated from the nonlinear benchmark model, shared by the test files that need one:
# x(t) = 0.5 x + 25 x / (1 + x^2) + 8 cos(1.2 t) + v, v ~ N(0, 10), x(0) ~ N(0, 5), and
# y(t) = x(t)^2 / 20 + e, e ~ N(0, 1). Draws from R's generator in the state's order, then the
# observation noise, so a fixed set.seed() gives a fixed series.
simulate_nonlinear <- function(n) {
  state <- numeric(n)
  previous <- rnorm(1, sd = sqrt(5))
  for (t in seq_len(n)) {
    state[t] <- 0.5 * previous + 25 * previous / (1 + previous^2) + 8 * cos(1.2 * t) +
      rnorm(1, sd = sqrt(10))
    previous <- state[t]
  }
  list(state = state, obs = state^2 / 20 + rnorm(n))
}
