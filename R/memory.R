# The memory one call of a compiled routine holds at its peak, in bytes, from the sizes of the
# call and the number of threads it may use. Each function lists the arrays the library
# allocates for the call (those of every thread for `threads` threads, an upper bound where a
# team may have fewer) and the copy of every array argument that .Fortran hands to the routine;
# it returns one named value per group, whose sum the argument checks compare with the limit
# (check_memory) and a test compares with the peak resident size of real calls. The arithmetic
# is in doubles throughout, so that no product of sizes overflows R's integers.

# A particle filter call (pfiltomp or pftnlomp) with npart particles over nobs observations at
# fixed lag `lag`.
# - particles: the current and the predicted cloud, the weights, the three arrays of a step's
#   drawn noise and the resampling uniforms (doubles; the noise's uniforms are touched by
#   mixture noise only), and the ancestors (32-bit);
# - chunks: the four per-chunk arrays of the weight sums (chunks of 1024 particles) and each
#   thread's copy of the chunk offsets;
# - histograms: one of 1000 bins per thread;
# - words: with more than one thread, the window of generator words twisted ahead for a step's
#   normals (blocks of 312 words, two spare, for npart plus twice the polar pairs the window
#   allows for), and a count per thread;
# - history: the lineage pool of lag generations plus a spare third for the worst case, where
#   no lineages merge (12 bytes per entry: the state and its run's start), the first children
#   of the particles, each thread's buffer for the survivors of a compaction round (at most
#   65536 entries), and the generation bounds. Merging lineages touch only part of the pool,
#   and only touched pages become resident; the estimate is the worst case.
# - kept_quantiles: the caller's quantile rows, kept to be put back if the call is stopped
#   (R always allows a stop);
# - arguments: the series and the nobs x 8 quantile array.
pf_storage <- function(nobs, npart, lag, threads) {
  nobs <- as.double(nobs)
  npart <- as.double(npart)
  lag <- as.double(lag)
  threads <- as.double(threads)
  chunks <- ceiling(npart / 1024)
  words <- 0
  if (threads > 1) {
    wanted <- npart %/% 2 + 1
    pairs <- floor(wanted * 1.2733 + 6 * sqrt(wanted)) + 32
    words <- 312 * (ceiling((npart + 2 * pairs) / 312) + 2)
  }
  columns <- if (lag > 0) lag + (lag + 2) %/% 3 else 0
  entries <- npart * columns
  round_entries <- min(65536, entries)
  c(particles = 7 * 8 * npart + 4 * npart,
    chunks = 4 * 8 * chunks + 8 * chunks * threads,
    histograms = 8 * 1000 * threads,
    words = 8 * words + 8 * threads,
    history = 12 * entries + (if (lag > 0) 4 * (npart + 1) else 0) +
      12 * round_entries * threads + 8 * 3 * threads + 8 * (lag + 1) + 4 * threads,
    kept_quantiles = 8 * 8 * nobs,
    arguments = 8 * nobs + 8 * 8 * nobs)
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
