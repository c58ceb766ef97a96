#ifndef QUAVLEN_PARTICLE_NOISE_NORMAL_H
#define QUAVLEN_PARTICLE_NOISE_NORMAL_H

#include <cmath>
#include <cstdint>

#include "particle/noise_law.h"

namespace quavlen::particle {

// Normal system noise N(0, sysvar): the step's standard normal times sqrt(sysvar).
class NormalNoise {
 public:
  static constexpr StepDraws draws = StepDraws::normal;
  explicit NormalNoise(const NoiseParameters& parameters) : sd_(std::sqrt(parameters.sysvar)) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    return standard_normal(noise, j) * sd_;
  }

 private:
  double sd_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_NORMAL_H
