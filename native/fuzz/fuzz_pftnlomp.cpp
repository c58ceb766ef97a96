// libFuzzer target for pftnlomp, the nonlinear-model particle filter (11 arguments).

#include "fuzz_particle.h"
#include "init/routines.h"

using namespace quavlen_fuzz;

// Decodes sizes, variances, bounds and a seed from each input and runs pftnlomp on them. Copies of
// y, ints and reals let the first closure detect a write to an input. check_particle_call runs the
// second closure once, and again if the first run was accepted and the seed is 0 or more.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const ParticleSizes s = decode_particle_sizes(in);
  const double obsvar = in.real(0.01, 10.0), sysvar = in.real(0.0, 20.0);
  const double lower = in.real(-40.0, 0.0), upper = in.real(0.0, 40.0);
  const int seed = in.int32({-1, 0}, 1000);
  const RandomProbe probe(in.word(), in.flag());
  set_call_threads(in.pick(1, 4));

  CallerArray<double> y(s.nobs);
  in.series(y.data(), y.size());
  const std::vector<double> y0 = y.copy();
  CallerArray<int> ints(4);
  CallerArray<double> reals(4);
  const int iv[] = {s.nobs, s.npart, s.lag, seed};
  const double rv[] = {obsvar, sysvar, lower, upper};
  for (int i = 0; i < 4; ++i) ints[i] = iv[i];
  for (int i = 0; i < 4; ++i) reals[i] = rv[i];
  const std::vector<int> ints0 = ints.copy();
  const std::vector<double> reals0 = reals.copy();

  const bool in_domain = s.nobs >= 0 && s.npart >= 1 && s.lag >= 0 && s.lag <= s.nobs;
  check_particle_call(
      s, in_domain, seed, probe,
      [&] { return y.equals(y0) && ints.equals(ints0) && reals.equals(reals0); },
      [&](double* quant, double* loglik) {
        // The seed is ints[3] but follows the four reals, so the order of iv is not the argument
        // order throughout.
        pftnlomp(y.data(), &ints[0], &ints[1], &ints[2], &reals[0], &reals[1], &reals[2],
                 &reals[3], &ints[3], quant, loglik);
      });
  return 0;
}
