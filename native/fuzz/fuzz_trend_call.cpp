// libFuzzer target for the trend model given by law positions and parameter vectors
// (particle/trend_call.h, behind the .Call entry quavlen_pf_trend): law positions over and past
// the tables, parameter vectors of the declared length and of others, every parameter value.

#include <algorithm>
#include <cmath>

#include "fuzz_particle.h"
#include "particle/initial_laws.h"
#include "particle/noise_laws.h"
#include "particle/observation_laws.h"
#include "particle/trend_call.h"

using namespace quavlen_fuzz;
namespace particle = quavlen::particle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

namespace {

// The parameter count that the law at `position` declares, or -1 when with_law does not call the
// lambda, as for a position outside the table.
template <class Laws>
int declared_parameters(Laws laws, int position) {
  int count = -1;
  // The law arrives as a tag object: only its type is used, to read the compile-time constant
  // `parameters`.
  particle::with_law(laws, position, [&](auto law) { count = decltype(law)::type::parameters; });
  return count;
}

// A parameter vector's length: mostly the declared one, sometimes one off or none.
int parameter_count(Decoder& in, int declared) {
  // A position without a law counts as 1, so its vector has 0, 1 or 2 elements. With 2 declared,
  // the lengths are 1, 3 or 2.
  const int count = declared >= 0 ? declared : 1;
  switch (in.pick(0, 3)) {
    case 0:
      // A law that declares no parameters gets 0 here, which is its declared length, so such a
      // call can still be in the domain.
      return count > 0 ? count - 1 : 0;
    case 1:
      return count + 1;
    default:
      return count;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const ParticleSizes s = decode_particle_sizes(in);
  constexpr int kNoise = particle::NoiseLaws::size, kObservation = particle::ObservationLaws::size,
                kInitial = particle::kInitialLawCount;
  const int noise = in.int32({0, kNoise - 1}, kNoise - 1);
  const int observation = in.int32({0, kObservation - 1}, kObservation - 1);
  const int init = in.int32({0, kInitial - 1}, kInitial - 1);
  // The positions must be decoded first, because each length is chosen around what the law at that
  // position declares.
  const int noise_count = parameter_count(in, declared_parameters(particle::NoiseLaws{}, noise));
  const int observation_count =
      parameter_count(in, declared_parameters(particle::ObservationLaws{}, observation));
  CallerArray<double> noise_parameters(noise_count), observation_parameters(observation_count);
  for (int i = 0; i < noise_count; ++i) noise_parameters[i] = in.real(0.0, 10.0);
  for (int i = 0; i < observation_count; ++i) observation_parameters[i] = in.real(0.0, 10.0);
  const double initvar = in.real(0.0, 100.0);
  const double lower = in.real(-100.0, 0.0), upper = in.real(0.0, 100.0);
  const int seed = in.int32({-1, 0}, 1000);
  const RandomProbe probe(in.word(), in.flag());
  set_call_threads(in.pick(1, 4));

  CallerArray<double> y(s.nobs);
  in.series(y.data(), y.size());
  const std::vector<double> y0 = y.copy(), noise0 = noise_parameters.copy(),
                            observation0 = observation_parameters.copy();
  // Given pointers to the arrays above, which must therefore outlive it. The storage check and
  // each run of the filter use this same object.
  const particle::TrendCall call{y.data(),
                                 s.nobs,
                                 s.npart,
                                 s.lag,
                                 noise,
                                 observation,
                                 init,
                                 noise_parameters.data(),
                                 noise_count,
                                 observation_parameters.data(),
                                 observation_count,
                                 initvar,
                                 lower,
                                 upper,
                                 seed};
  // The length tests also fail for a position outside its table: the declared count is then -1,
  // while a decoded length is never negative.
  const bool in_domain =
      s.nobs >= 0 && s.npart >= 1 && s.lag >= 0 && s.lag <= s.nobs && noise >= 0 &&
      noise < kNoise && observation >= 0 && observation < kObservation && init >= 0 &&
      init < kInitial && noise_count == declared_parameters(particle::NoiseLaws{}, noise) &&
      observation_count == declared_parameters(particle::ObservationLaws{}, observation);
  particle::FilterStorage storage{};
  // Compares the library's own domain test with the one above, before any filter runs. The thread
  // count is a fixed 4, whatever limit was set for the call, and the sizes put in `storage` are
  // not examined. Refusal for want of memory is a separate outcome, which check_particle_call
  // accepts for a call in the domain.
  require(particle::trend_call_storage(call, 4, &storage) == in_domain, "storage iff in domain");
  check_particle_call(
      s, in_domain, seed, probe,
      [&] {
        // Evaluated once, after the first run; the scalars need no comparison because `call` is
        // const.
        return y.equals(y0) && noise_parameters.equals(noise0) &&
               observation_parameters.equals(observation0);
      },
      [&](double* quant, double* loglik) { particle::run_trend_call(call, quant, loglik); });
  return 0;
}
