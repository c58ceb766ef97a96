.onLoad <- function(libname, pkgname) {
  # In a worker of a parallel backend, the library keeps within the worker's cores.
  note_worker_cores()
  register_generics_methods()
}

.onUnload <- function(libpath) {
  library.dynam.unload("Quavlen", libpath)
}

# Methods for generics of suggested packages, registered without depending on them: each method
# is a function of this namespace named generic.class. When the package of the generic is
# already loaded it is registered now, otherwise when that package loads (a hook that R runs
# from loadNamespace). A method whose function is not defined is skipped, so names can be listed
# here before their code exists.
# The classes of the models' fits.
model_classes <- c("pf_trend", "pf_nonlinear", "tv_ar", "tv_variance", "pf_components")

suggested_methods <- list(
  generics = c("tidy.tv_ar", "glance.tv_ar", "tidy.tv_variance", "glance.tv_variance",
               "tidy.pf_trend", "glance.pf_trend", "tidy.pf_nonlinear", "glance.pf_nonlinear",
               paste0("augment.", model_classes), paste0("forecast.", model_classes),
               paste0("accuracy.", model_classes),
               "tidy.pf_components", "glance.pf_components"),
  # Older versions of forecast have generics of their own for forecast() and accuracy().
  forecast = c(paste0("forecast.", model_classes), paste0("accuracy.", model_classes),
               paste0("modeldf.", model_classes)),
  ggplot2 = c("autoplot.pf_trend", "autoplot.pf_nonlinear", "autoplot.tv_ar",
              "autoplot.tv_variance", "autoplot.quavlen_prediction",
              "autoplot.pf_components")
)

register_generics_methods <- function(methods = suggested_methods) {
  ns <- environment(register_generics_methods)
  for (pkg in names(methods)) {
    for (name in methods[[pkg]]) {
      if (exists(name, envir = ns, inherits = FALSE)) register_suggested_method(pkg, name, ns)
    }
  }
  invisible(NULL)
}

# Registers the function `name` ("generic.class") of environment `ns` as the S3 method of the
# generic in package `pkg`, now if that package is loaded and whenever it is loaded later.
register_suggested_method <- function(pkg, name, ns) {
  dot <- regexpr(".", name, fixed = TRUE)
  generic <- substr(name, 1L, dot - 1L)
  class <- substr(name, dot + 1L, nchar(name))
  fun <- get(name, envir = ns, inherits = FALSE)
  register <- function(...) {
    if (exists(generic, envir = asNamespace(pkg), inherits = FALSE)) {
      registerS3method(generic, class, fun, envir = asNamespace(pkg))
    }
  }
  if (isNamespaceLoaded(pkg)) register()
  setHook(packageEvent(pkg, "onLoad"), register)
  invisible(NULL)
}
