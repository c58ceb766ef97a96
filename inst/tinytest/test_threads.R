# quavlen_threads() reports the library's thread limit and sets the library's own bound.
library(Quavlen)

saved_variable <- Sys.getenv("QUAVLEN_NUM_THREADS", unset = NA)
Sys.unsetenv("QUAVLEN_NUM_THREADS")
saved_setting <- quavlen_threads(NULL)
default <- quavlen_threads()
expect_true(inherits(default, "quavlen_threads") && is.integer(default) && default >= 1L)
expect_true(attr(default, "binding") %in% names(attr(default, "bounds")))
expect_identical(as.integer(default), min(attr(default, "bounds")))
expect_stdout(print(default), "thread")

# The previous setting comes back as an integer (NA: none), so it can be passed back.
expect_identical(quavlen_threads(4), NA_integer_)
old <- quavlen_threads(1)
expect_identical(old, 4L)
expect_identical(as.integer(quavlen_threads()), 1L)
expect_identical(attr(quavlen_threads(), "binding"), "setting")
expect_identical(quavlen_threads(old), 1L)
expect_identical(as.integer(quavlen_threads()), min(as.integer(default), 4L))
expect_identical(quavlen_threads(NA), 4L)
expect_identical(quavlen_threads(), default)

for (bad in list(0, -1, 1.5, "2", c(1, 2), Inf, NA_character_, list(1))) {
  expect_error(quavlen_threads(bad), "`n` must be a single positive whole number",
               info = deparse(bad))
}

# R's answer is the library's: for every spelling of QUAVLEN_NUM_THREADS, a fresh process says
# how many threads a call may use and then runs a call whose search uses them all; the OpenMP
# run time keeps its threads after the call, so the process's threads are what the call used
# (with QUAVLEN_FOLLOW_LOAD=0, since a call on a busy machine takes only the free CPUs within the
# limit). Malformed spellings are ignored by the call and named in a warning.
rscript <- file.path(R.home("bin"), "Rscript")
serial <- "serial" %in% names(attr(default, "bounds"))
if (file.exists("/proc/self/task") && file.exists(rscript) && !serial) {
  spellings <- list(unset = NULL, empty = "", one = "1", blanks = " 1\t", plus = "+1",
                    zeros = "001", large = "99999999999", zero = "0", negative = "-3",
                    text = "abc", newline = "1\n", fraction = "1.5")
  malformed <- c("zero", "negative", "text", "newline", "fraction")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "spelling <- readRDS(args[1])",
    "if (!is.null(spelling)) Sys.setenv(QUAVLEN_NUM_THREADS = spelling) else",
    "  Sys.unsetenv('QUAVLEN_NUM_THREADS')",
    "library(Quavlen)",
    "warned <- character(0)",
    "said <- withCallingHandlers(quavlen_threads(), warning = function(w) {",
    "  warned <<- c(warned, conditionMessage(w)); invokeRestart('muffleWarning') })",
    "set.seed(1)",
    "fit <- tv_ar(rnorm(4000), order = 4, trend = 2, span = 20, decades = 0)",
    "saveRDS(list(said = as.integer(said), binding = attr(said, 'binding'), warned = warned,",
    "             ran = length(list.files('/proc/self/task'))), args[2])"), script)
  limits <- integer(0)
  for (name in names(spellings)) {
    input <- tempfile(fileext = ".rds")
    output <- tempfile(fileext = ".rds")
    saveRDS(spellings[[name]], input)
    system2(rscript, c("--vanilla", shQuote(script), shQuote(input), shQuote(output)),
            stdout = FALSE, stderr = FALSE, timeout = 60,
            env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                    "QUAVLEN_FOLLOW_LOAD=0"))
    expect_true(file.exists(output), info = name)
    if (!file.exists(output)) next
    got <- readRDS(output)
    expect_identical(got$said, got$ran, info = name)
    limits[name] <- got$said
    if (name %in% malformed) {
      expect_true(length(got$warned) == 1L && grepl("QUAVLEN_NUM_THREADS", got$warned) &&
                    grepl(deparse(spellings[[name]]), got$warned, fixed = TRUE), info = name)
    } else {
      expect_identical(got$warned, character(0), info = name)
    }
    if (name %in% c("one", "blanks", "plus", "zeros")) {
      expect_identical(got$binding, "QUAVLEN_NUM_THREADS", info = name)
    }
  }
  # Every spelling of one thread gives one; the others leave the limit the session would have.
  ones <- c("one", "blanks", "plus", "zeros")
  expect_true(all(limits[ones] == 1L))
  others <- setdiff(names(limits), ones)
  expect_true(all(limits[others] == limits[["unset"]]))
}

quavlen_threads(saved_setting)
if (!is.na(saved_variable)) Sys.setenv(QUAVLEN_NUM_THREADS = saved_variable)
