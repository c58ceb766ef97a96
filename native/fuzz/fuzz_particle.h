#ifndef QUAVLEN_FUZZ_PARTICLE_H
#define QUAVLEN_FUZZ_PARTICLE_H

// The properties both particle filters must have for any arguments, checked around one call.

#include "fuzz_common.h"

namespace quavlen_fuzz {

// The sizes of a particle filter call, decoded over their range and then bounded: a call that
// would run with more work than kWorkLimit gets fewer particles (a call whose history the heap
// refuses stays as it is, since it returns at once).
struct ParticleSizes {
  int nobs, npart, lag;
};

inline ParticleSizes decode_particle_sizes(Decoder& in) {
  ParticleSizes s{};
  s.nobs = in.size(48);
  s.npart = in.int32({1}, 64);
  s.lag = in.pick(0, 1) ? in.int32({0}, 16) : in.pick(0, s.nobs > 0 ? s.nobs : 0);
  const double history_bytes = 8.0 * s.npart * (static_cast<double>(s.lag) + 1.0);
  // Per step the particles and their history, plus a 1000-bin histogram; the initial draws.
  const double work = static_cast<double>(s.nobs) * s.npart * (static_cast<double>(s.lag) + 2.0) +
                      1000.0 * s.nobs + 4.0 * s.npart;
  if (s.npart >= 1 && s.lag >= 0 && history_bytes <= static_cast<double>(kHeapLimitBytes) &&
      work > kWorkLimit)
    s.npart = 1 + s.npart % 64;
  return s;
}

// One call through `call(quant, loglik)` with the generator prepared by `probe`, and its checks:
//  - out of domain: loglik NaN, quant and the generator untouched;
//  - in domain: either the call ran (column 8 is 0 in rows 1..nobs-lag and untouched in the last
//    lag rows) or it was refused for want of memory (as out of domain); the inputs unchanged;
//  - with a seed >= 0 the same call again gives bit-identical results and leaves the generator in
//    the same state.
template <class Call, class Inputs>
void check_particle_call(const ParticleSizes& s, bool in_domain, int seed, const RandomProbe& probe,
                         Inputs&& inputs_unchanged, Call&& call) {
  if (verbose())
    std::fprintf(stderr, "nobs=%d npart=%d lag=%d seed=%d in_domain=%d\n", s.nobs, s.npart, s.lag,
                 seed, static_cast<int>(in_domain));
  const std::int64_t rows = s.nobs > 0 ? s.nobs : 0;
  CallerArray<double> quant(rows * 8);
  double loglik = sentinel();
  probe.prepare();
  call(quant.data(), &loglik);
  require(inputs_unchanged(), "inputs unchanged");

  const bool refused = std::isnan(loglik) && quant.untouched();
  if (!in_domain || refused) {
    require(std::isnan(loglik), "loglik NaN when out of domain");
    require(quant.untouched(), "quant untouched when out of domain");
    require(probe.untouched(), "generator untouched when out of domain");
    return;
  }
  require(!is_sentinel(loglik), "loglik written");
  const std::int64_t zeroed = rows - s.lag;
  for (std::int64_t r = 0; r < rows; ++r) {
    const double c8 = quant[r + 7 * rows];
    if (r < zeroed)
      require(same_bits(c8, 0.0), "column 8 is 0 in rows 1..nobs-lag");
    else
      require(is_sentinel(c8), "column 8 keeps the caller's values in the last lag rows");
    for (int c = 0; c < 7; ++c)
      require(!is_sentinel(quant[r + c * rows]), "every quantile written");
  }
  if (seed < 0) return;

  // Repeatability: same arguments, same generator state, same thread limit.
  const quavlen::random::NormalCache cache_after = quavlen::test::normal_cache();
  const std::uint64_t w_after = quavlen::random::mtnext();
  CallerArray<double> again(rows * 8);
  double loglik_again = sentinel();
  probe.prepare();
  call(again.data(), &loglik_again);
  require(same_bits(loglik, loglik_again) && quant.equals(again), "repeatable for a fixed seed");
  const quavlen::random::NormalCache cache_again = quavlen::test::normal_cache();
  require(w_after == quavlen::random::mtnext() && cache_after.cached == cache_again.cached &&
              same_bits(cache_after.radius, cache_again.radius) &&
              same_bits(cache_after.second, cache_again.second),
          "same generator state after");
}

}  // namespace quavlen_fuzz

#endif  // QUAVLEN_FUZZ_PARTICLE_H
