#ifndef QUAVLEN_PARTICLE_NOISE_CAUCHY_H
#define QUAVLEN_PARTICLE_NOISE_CAUCHY_H

#include <cmath>
#include <cstdint>

#include "particle/noise_law.h"

namespace quavlen::particle {

// Cauchy system noise with centre 0 and scale sqrt(sysvar): tan(u π) times the scale for the
// step's uniform u, π as truncated_pi (as random::cauchyrand).
class CauchyNoise {
 public:
  static constexpr StepDraws draws = StepDraws::uniform;
  explicit CauchyNoise(const NoiseParameters& parameters) : scale_(std::sqrt(parameters.sysvar)) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    return std::tan(noise.uniform[j] * truncated_pi) * scale_;
  }

 private:
  double scale_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_CAUCHY_H
