# quavlen_threads() reads and sets the thread limit of the compiled routines within a session.
library(Quavlen)

saved <- Sys.getenv("QUAVLEN_NUM_THREADS", unset = NA)
Sys.unsetenv("QUAVLEN_NUM_THREADS")
default <- quavlen_threads()
expect_true(is.integer(default) && default >= 1L)

expect_null(quavlen_threads(1))
expect_identical(Sys.getenv("QUAVLEN_NUM_THREADS"), "1")
expect_identical(quavlen_threads(), 1L)
expect_identical(quavlen_threads(3), "1")
expect_identical(quavlen_threads(), min(default, 3L))
expect_identical(quavlen_threads(NULL), "3")
expect_identical(Sys.getenv("QUAVLEN_NUM_THREADS", unset = NA), NA_character_)
expect_identical(quavlen_threads(), default)

# Settings the library ignores leave the default in place.
for (ignored in c("", "0", "-2", "two", "1.5")) {
  Sys.setenv(QUAVLEN_NUM_THREADS = ignored)
  expect_identical(quavlen_threads(), default, info = ignored)
}
Sys.unsetenv("QUAVLEN_NUM_THREADS")

for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf)) {
  expect_error(quavlen_threads(bad), "`n` must be a single positive whole number or NULL",
               fixed = FALSE, info = deparse(bad))
}

if (!is.na(saved)) Sys.setenv(QUAVLEN_NUM_THREADS = saved)
