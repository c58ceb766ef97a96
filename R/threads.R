# Thread control inside a session. Every routine reads QUAVLEN_NUM_THREADS at each call and uses
# at most that many threads, below the OpenMP run time's default; OMP_NUM_THREADS and
# OMP_THREAD_LIMIT are read by the run time only once, when it is loaded.

thread_state <- new.env(parent = emptyenv())

# The OpenMP defaults as the run time saw them when the package was loaded.
record_thread_defaults <- function() {
  thread_state$loading_pid <- Sys.getpid()
  thread_state$omp_num_threads <- Sys.getenv("OMP_NUM_THREADS")
  thread_state$omp_thread_limit <- Sys.getenv("OMP_THREAD_LIMIT")
}

# A positive integer setting as the library reads it, or NA.
positive_setting <- function(text) {
  text <- trimws(text)
  if (!grepl("^[+]?[0-9]+$", text)) return(NA_integer_)
  value <- suppressWarnings(as.numeric(text))
  if (is.na(value) || value < 1) return(NA_integer_)
  as.integer(min(value, .Machine$integer.max))
}

# CPUs this process may run on (the run time's default team size), from the affinity list on
# Linux, otherwise the number of logical cores.
available_cpus <- function() {
  status <- "/proc/self/status"
  if (file.exists(status)) {
    line <- grep("^Cpus_allowed_list:", readLines(status, warn = FALSE), value = TRUE)
    if (length(line) == 1L) {
      ranges <- strsplit(strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]], "-")
      count <- sum(vapply(ranges, function(r) {
        r <- as.integer(r)
        if (length(r) == 2L) r[2] - r[1] + 1L else 1L
      }, integer(1)))
      if (!is.na(count) && count >= 1L) return(count)
    }
  }
  cores <- parallel::detectCores(logical = TRUE)
  if (is.na(cores) || cores < 1L) 1L else as.integer(cores)
}

# Threads a call of a routine would use now.
current_thread_limit <- function() {
  if (!identical(Sys.getpid(), thread_state$loading_pid)) return(1L)  # a forked child
  default <- positive_setting(strsplit(thread_state$omp_num_threads, ",")[[1]][1])
  if (is.na(default)) default <- available_cpus()
  cap <- positive_setting(thread_state$omp_thread_limit)
  if (!is.na(cap)) default <- min(default, cap)
  own <- positive_setting(Sys.getenv("QUAVLEN_NUM_THREADS"))
  if (!is.na(own)) default <- min(default, own)
  as.integer(default)
}

quavlen_threads <- function(n) {
  if (missing(n)) return(current_thread_limit())
  previous <- Sys.getenv("QUAVLEN_NUM_THREADS", unset = NA)
  previous <- if (is.na(previous)) NULL else previous
  if (is.null(n)) {
    Sys.unsetenv("QUAVLEN_NUM_THREADS")
  } else {
    if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n) ||
        n > .Machine$integer.max)
      stop("`n` must be a single positive whole number or NULL, not ", deparse1(n),
           call. = FALSE)
    Sys.setenv(QUAVLEN_NUM_THREADS = format(as.integer(n)))
  }
  invisible(previous)
}
