# The messages of the warnings that `expr` raises, in order, muffled.
warnings_of <- function(expr) {
  found <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    found <<- c(found, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  found
}

# The comparison of few particles' bands with the exact ones warns on its own (test_pf_exact.R);
# tests about the run itself mute it with this.
without_band_check <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("particle 95% band", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}
