#ifndef QUAVLEN_PARTICLE_NOISE_LAW_H
#define QUAVLEN_PARTICLE_NOISE_LAW_H

// What a system noise law is: a small class that says what it takes of the stream per particle
// and step, and turns a particle's slots of the step's noise into its value of v(t).
//   static constexpr StepDraws draws;
//   explicit Law(const NoiseParameters& parameters);
//   double operator()(const StepNoiseView& noise, std::int64_t j) const;  // pure, any thread
// A new law is a header of its own with such a class, and a line in the table of noise_laws.h.

#include "particle/model.h"

namespace quavlen::particle {

// The parameters a law may use: the variance (or squared scale) of the noise, and for a
// two-component mixture the first component's probability and the second one's variance.
struct NoiseParameters {
  double sysvar;
  double mixprob = 0.0;
  double mixvar = 0.0;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_LAW_H
