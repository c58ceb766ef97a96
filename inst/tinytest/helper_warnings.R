# The messages of the warnings that `expr` raises, in order, muffled.
warnings_of <- function(expr) {
  found <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    found <<- c(found, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  found
}
