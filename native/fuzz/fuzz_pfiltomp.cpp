// libFuzzer target for pfiltomp, the trend-model particle filter (16 arguments).

#include "fuzz_particle.h"
#include "init/routines.h"
#include "particle/initial_laws.h"
#include "particle/noise_laws.h"

using namespace quavlen_fuzz;

// Runs once before the first input; 4 is also the highest limit that pick(1, 4) can choose below.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const ParticleSizes s = decode_particle_sizes(in);
  // The flags' domains are the law tables' positions: the ends and their neighbours, or any of
  // them.
  constexpr int kNoiseLaws = quavlen::particle::NoiseLaws::size;
  constexpr int kInitialLaws = quavlen::particle::kInitialLawCount;
  const int noisetype = in.int32({0, kNoiseLaws - 1}, kNoiseLaws - 1);
  const int inittype = in.int32({0, kInitialLaws - 1}, kInitialLaws - 1);
  const double obsvar = in.real(0.01, 100.0), sysvar = in.real(0.0, 10.0);
  const double mixprob = in.real(0.0, 1.0), mixvar = in.real(0.0, 100.0);
  const double initvar = in.real(0.0, 100.0);
  const double lower = in.real(-100.0, 0.0), upper = in.real(0.0, 100.0);
  const int seed = in.int32({-1, 0}, 1000);
  // check_particle_call prepares the generator from this before each call, so a repeated call
  // starts from the same state.
  const RandomProbe probe(in.word(), in.flag());
  set_call_threads(in.pick(1, 4));

  // nobs can be negative here, so the fill below goes by the array's own size.
  CallerArray<double> y(s.nobs);
  in.series(y.data(), y.size());
  const std::vector<double> y0 = y.copy();
  // Scalars are passed by address like arrays of one element; they must come back unchanged.
  CallerArray<int> ints(6);
  CallerArray<double> reals(7);
  // The order fixes the indices used in the call: ints[5] is the seed, which pfiltomp takes after
  // the seven reals.
  const int iv[] = {s.nobs, s.npart, noisetype, s.lag, inittype, seed};
  const double rv[] = {obsvar, sysvar, mixprob, mixvar, initvar, lower, upper};
  for (int i = 0; i < 6; ++i) ints[i] = iv[i];
  for (int i = 0; i < 7; ++i) reals[i] = rv[i];
  const std::vector<int> ints0 = ints.copy();
  const std::vector<double> reals0 = reals.copy();

  // No real argument limits the domain. lag may equal nobs: with both at 10, no row of column 8 is
  // zeroed and all of it must keep the caller's values.
  const bool in_domain = s.nobs >= 0 && s.npart >= 1 && s.lag >= 0 && s.lag <= s.nobs &&
                         noisetype >= 0 && noisetype < kNoiseLaws && inittype >= 0 &&
                         inittype < kInitialLaws;
  check_particle_call(
      s, in_domain, seed, probe,
      [&] { return y.equals(y0) && ints.equals(ints0) && reals.equals(reals0); },
      [&](double* quant, double* loglik) {
        // Runs again when the first call ran and seed >= 0, on the same arrays, since they are
        // captured by reference.
        pfiltomp(y.data(), &ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &reals[0], &reals[1],
                 &reals[2], &reals[3], &reals[4], &reals[5], &reals[6], &ints[5], quant, loglik);
      });
  return 0;
}
