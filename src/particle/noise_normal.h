#ifndef QUAVLEN_PARTICLE_NOISE_NORMAL_H
#define QUAVLEN_PARTICLE_NOISE_NORMAL_H

#include <cmath>
#include <cstdint>

#include "particle/noise_law.h"

namespace quavlen::particle {

// Normal noise N(0, variance), parameters {variance}: the step's standard normal times
// sqrt(variance). A negative or NaN variance gives NaN.
class NormalNoise {
 public:
  static constexpr const char* name = "normal";
  static constexpr Variates draws{0, 1};
  static constexpr int parameters = 1;
  NormalNoise(const double* parameter, Variates first)
      : sd_(std::sqrt(parameter[0])), normal_(first.normals) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    return standard_normal(noise, j, normal_) * sd_;
  }

 private:
  double sd_;
  int normal_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_NORMAL_H
