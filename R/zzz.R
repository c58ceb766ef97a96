.onLoad <- function(libname, pkgname) {
  # A freshly loaded library has no normal variate waiting.
  random_state$normal_waiting <- FALSE
  record_thread_defaults()
}

.onUnload <- function(libpath) {
  # Unloading the library with the namespace keeps the bookkeeping above true on the next load.
  library.dynam.unload("Quavlen", libpath)
}
