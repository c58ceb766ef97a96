# The memory one call of a compiled routine holds at its peak, in bytes, from the sizes of the
# call and the number of threads it may use. The particle routines' storage comes from the
# library itself; the functions of the time-varying models list the arrays the library
# allocates for the call (those of every thread for `threads` threads, an upper bound where a
# team may have fewer) and the copy of every array argument that .Fortran hands to the routine;
# it returns one named value per group, whose sum the argument checks compare with the limit
# (check_memory) and a test compares with the peak resident size of real calls. The arithmetic
# is in doubles throughout, so that no product of sizes overflows R's integers.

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

# A tvaromp call: AR order k, trend order m (state dimension K = k m), blocks of `span` over n
# observations (nb = n %/% span blocks), nmark marked positions.
# - blocks: per block the predicted, filtered, smoothed and confirming means (K each) and the
#   predicted and filtered covariances (K x K each), whose storage the smoother gains reuse, and
#   two flags (known state, marked block);
# - passes: the work of one filter pass (mean and covariance, their predictions, two vectors)
#   for the final pass, the textbook pass beside it, and each thread of the search (at most 19
#   candidates);
# - gains: the smoother-gain work (five K x K arrays, pivots and starts) of the calling thread
#   and, when the final pass forms the gains alongside (nb K^3 of at least 2^22), of every
#   other thread; the smoothed-mean sweep and the transition table;
# - arguments: the series, the marks and the two k x nb coefficient arrays.
tvar_storage <- function(n, k, m, span, nmark, threads) {
  n <- as.double(n)
  k <- as.double(k)
  m <- as.double(m)
  threads <- as.double(threads)
  K <- k * m
  nb <- n %/% as.double(span)
  pass <- 8 * (4 * K + 2 * K * K)
  gain <- 8 * 5 * K * K + 4 * (K + k)
  helpers <- if (threads > 1 && nb * K^3 >= 4194304) threads - 1 else 0
  c(blocks = 8 * (4 * K + 2 * K * K) * nb + 4 * 2 * nb,
    passes = pass * (2 + min(19, threads)),
    gains = gain * (1 + helpers) + 8 * K + 4 * k + 8 * m * k,
    arguments = 8 * n + 4 * max(1, nmark) + 2 * 8 * max(1, k * nb))
}

# A tvvaromp call over n values (nh = n %/% 2 pairs) with trend order m.
# - series: the predicted, filtered and smoothed means (m each) and covariances (m x m each) of
#   every pair;
# - work: the smoother's and the initial state's arrays, each thread's model and filter slot
#   (4 m^2 + 7 m doubles, rounded up to whole cache lines), each candidate's filter state at the
#   starts of the final run's blocks (at most one block per thread), each thread's minimum of
#   the pair series;
# - arguments: the series and its standardised copy (n each), the variance, log series and
#   residuals (nh each) and the three bands (3 nh).
tvvar_storage <- function(n, m, threads) {
  n <- as.double(n)
  m <- as.double(m)
  threads <- as.double(threads)
  nh <- n %/% 2
  slot <- ceiling((4 * m * m + 7 * m) / 8) * 8
  c(series = 8 * (3 * m + 3 * m * m) * nh,
    work = 8 * (m * (4 * m + 1) + m * (m + 1) + slot * threads + 19 * threads * (m + m * m) +
                  threads),
    arguments = 8 * (2 * n + 3 * nh + 3 * nh))
}

# Refuses a call whose storage (bytes, as from the functions above) exceeds the limit of
# getOption("quavlen.max_cells", 2^28) double values; `what` names the sizes that ask for it.
check_memory <- function(bytes, what, call = sys.call(-1)) {
  total <- sum(bytes)
  cells <- getOption("quavlen.max_cells", 2^28)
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
