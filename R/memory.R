# The memory one call of a compiled routine holds at its peak, in bytes, from the sizes of the
# call and the number of threads it may use. The library itself says what its arrays take for
# the call (.Call entries of src/init/library_state.cpp, from the dimensions its allocations
# use); R adds the copy of every array argument that .Fortran hands to the routine. Each
# function returns one named value per group, whose sum the argument checks compare with the
# limit (check_memory) and a test compares with the peak resident size of real calls. The
# arithmetic is in doubles, so that no product of sizes overflows R's integers.

# A particle filter call of `routine` (quote(C_pfiltomp) or quote(C_pftnlomp), or the name as a
# string) with npart particles over nobs observations at fixed lag `lag`; `flags`: the routine's
# flags that change its storage (pfiltomp's noisetype). The library says what its arrays take
# (the particles, the chunk sums, the histograms, the words made ahead, the lineage history in
# its worst case, where no lineages merge, and the caller's quantile rows kept to be put back if
# the call is stopped, which R always allows); to that come the copies of the series and of the
# nobs x 8 quantile array that .Fortran hands to the routine.
pf_storage <- function(routine, nobs, npart, lag, threads, flags = list()) {
  name <- sub("^C_", "", as.character(routine))
  noisetype <- if (is.null(flags$noisetype)) 0 else flags$noisetype
  c(.Call(C_quavlen_particle_storage, name, as.double(nobs), as.double(npart), as.double(lag),
          as.double(noisetype), as.double(threads)),
    arguments = 8 * as.double(nobs) + 8 * 8 * as.double(nobs))
}

# A tvaromp call: AR order k, trend order m, blocks of `span` over n observations, nmark marked
# positions. The library says what its arrays take (the per-block moments and flags, the filter
# passes' work for the larger grid, the smoother gains' work); to that come the copies of the
# series, the marks and the two k x nb coefficient arrays that .Fortran hands to the routine.
tvar_storage <- function(n, k, m, span, nmark, threads) {
  nb <- as.double(n) %/% as.double(span)
  c(.Call(C_quavlen_tvar_storage, as.double(n), as.double(k), as.double(m), as.double(span),
          1, as.double(threads)),
    arguments = 8 * as.double(n) + 4 * max(1, nmark) + 2 * 8 * max(1, as.double(k) * nb))
}

# A tvvaromp call over n values (nh = n %/% 2 pairs) with trend order m. The library says what
# its arrays take (the moments of every pair, the filters' work); to that come the copies of the
# series and its standardised copy (n each), the variance, log series and residuals (nh each)
# and the three bands (3 nh) that .Fortran hands to the routine.
tvvar_storage <- function(n, m, threads) {
  nh <- as.double(n) %/% 2
  c(.Call(C_quavlen_tvvar_storage, as.double(n), as.double(m), as.double(threads)),
    arguments = 8 * (2 * as.double(n) + 3 * nh + 3 * nh))
}

# Refuses a call whose storage (bytes, as from the functions above) exceeds the limit of
# getOption("quavlen.max_cells", 2^28) double values; `what` names the sizes that ask for it.
check_memory <- function(bytes, what, call = sys.call(-1)) {
  total <- sum(bytes)
  cells <- memory_limit(call)
  if (total > 8 * cells) {
    shown <- if (total >= 2^30) paste(format(total / 2^30, digits = 3), "GiB") else
      paste(format(total / 2^20, digits = 3), "MiB")
    arg_error(call, what, " would need ", shown, " (",
              format(ceiling(total / 8), big.mark = ",", scientific = FALSE),
              " double values of working arrays and argument copies), more than the limit of ",
              format(cells, big.mark = ",", scientific = FALSE), " double values (",
              format(8 * cells / 2^30, digits = 3), " GiB) set by options(quavlen.max_cells =)")
  }
  invisible(TRUE)
}

# The limit of getOption("quavlen.max_cells", 2^28), in double values: a single positive number
# (Inf for none). Anything else is an error about the option, as the call that reads it cannot
# tell what was meant.
memory_limit <- function(call = sys.call(-1)) {
  cells <- getOption("quavlen.max_cells", 2^28)
  if (!is.numeric(cells) || length(cells) != 1L || is.na(cells) || !(cells > 0)) {
    arg_error(call, "options(quavlen.max_cells =) must be a single positive number of double ",
              "values (the default is 2^28, 2 GiB; Inf for no limit), not ",
              paste(deparse(cells, width.cutoff = 60L)[1L], collapse = ""),
              "; set it with, for example, options(quavlen.max_cells = 2^29)")
  }
  as.double(cells)
}

# The forecasts of a particle fit: each of the `npaths` paths is a double in the current states,
# their observations, and the copies that quantile() sorts and the mean and sd take (six
# vectors at most at a time).
paths_storage <- function(npaths) c(paths = 6 * 8 * as.double(npaths))

# The error for a call of a routine that returned without running because the library could not
# obtain its scratch memory (each routine's contract says which outputs tell).
memory_failure <- function(what, call = sys.call(-1)) {
  arg_error(call, "the library could not obtain the scratch memory for ", what, "; free ",
            "memory, or make the problem smaller")
}
