#ifndef QUAVLEN_PARTICLE_NOISE_CAUCHY_H
#define QUAVLEN_PARTICLE_NOISE_CAUCHY_H

#include <cmath>
#include <cstdint>

#include "particle/noise_law.h"

namespace quavlen::particle {

// Cauchy noise with centre 0 and scale sqrt(squared scale), parameters {squared scale}:
// tan(u π) times the scale for the step's uniform u, π as truncated_pi (as random::cauchyrand).
class CauchyNoise {
 public:
  static constexpr const char* name = "cauchy";
  static constexpr Variates draws{1, 0};
  static constexpr int parameters = 1;
  CauchyNoise(const double* parameter, Variates first)
      : scale_(std::sqrt(parameter[0])), uniform_(first.uniforms) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    return std::tan(step_uniform(noise, j, uniform_) * truncated_pi) * scale_;
  }

 private:
  double scale_;
  int uniform_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_CAUCHY_H
