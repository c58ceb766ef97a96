#ifndef QUAVLEN_PARTICLE_NOISE_MIXTURE_H
#define QUAVLEN_PARTICLE_NOISE_MIXTURE_H

#include <cmath>
#include <cstdint>

#include "particle/noise_law.h"

namespace quavlen::particle {

// Two-component normal mixture, parameters {first variance, first probability, second
// variance}: N(0, first variance) with the first probability, else N(0, second variance). The
// step's uniform u chooses the first component when u <= the first probability; the standard
// normal drawn after it is scaled by that component's standard deviation.
class MixtureNoise {
 public:
  static constexpr const char* name = "mixture";
  static constexpr Variates draws{1, 1};
  static constexpr int parameters = 3;
  MixtureNoise(const double* parameter, Variates first)
      : first_sd_(std::sqrt(parameter[0])),
        second_sd_(std::sqrt(parameter[2])),
        first_probability_(parameter[1]),
        uniform_(first.uniforms),
        normal_(first.normals) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    return standard_normal(noise, j, normal_) *
           (step_uniform(noise, j, uniform_) <= first_probability_ ? first_sd_ : second_sd_);
  }

 private:
  double first_sd_, second_sd_, first_probability_;
  int uniform_, normal_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_MIXTURE_H
