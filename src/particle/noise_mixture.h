#ifndef QUAVLEN_PARTICLE_NOISE_MIXTURE_H
#define QUAVLEN_PARTICLE_NOISE_MIXTURE_H

#include <cmath>
#include <cstdint>

#include "particle/noise_law.h"

namespace quavlen::particle {

// Two-component normal mixture: N(0, sysvar) with probability mixprob, else N(0, mixvar). The
// step's uniform u chooses the first component when u <= mixprob; the standard normal drawn after
// it is scaled by that component's standard deviation.
class MixtureNoise {
 public:
  static constexpr StepDraws draws = StepDraws::uniform_then_normal;
  explicit MixtureNoise(const NoiseParameters& parameters)
      : first_sd_(std::sqrt(parameters.sysvar)),
        second_sd_(std::sqrt(parameters.mixvar)),
        first_probability_(parameters.mixprob) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    return standard_normal(noise, j) *
           (noise.uniform[j] <= first_probability_ ? first_sd_ : second_sd_);
  }

 private:
  double first_sd_, second_sd_, first_probability_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_MIXTURE_H
