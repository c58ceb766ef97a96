#ifndef QUAVLEN_PARTICLE_NOISE_T_H
#define QUAVLEN_PARTICLE_NOISE_T_H

#include <cmath>
#include <cstdint>

#include "core/constants.h"
#include "particle/noise_law.h"

namespace quavlen::particle {

// Student-t noise with centre 0, scale s = sqrt(squared scale) and nu degrees of freedom,
// parameters {squared scale, nu}. From the step's two uniforms u1, u2 by Bailey's polar method
// without its rejection step: a point uniform in the unit disc has squared radius w uniform on
// (0, 1) and an independent uniform angle, so w = u1 and the angle 2 pi u2 give
//   T = cos(2 pi u2) sqrt(nu (w^(-2 / nu) - 1)),
// which has the t law of nu degrees of freedom (Bailey, Math. Comp. 62, 1994). The power is
// formed as expm1(-2 / nu log w), which keeps its digits for w near 1; π as truncated_pi. A
// negative squared scale, or nu of 0 or below or NaN, gives NaN; a u1 of 0 gives an infinite
// draw, as Cauchy noise's uniform of 1/2 does.
class TNoise {
 public:
  static constexpr const char* name = "t";
  static constexpr Variates draws{2, 0};
  static constexpr int parameters = 2;
  TNoise(const double* parameter, Variates first)
      : scale_(std::sqrt(parameter[0])),
        df_(parameter[1] > 0 ? parameter[1] : std::nan("")),
        minus_two_over_df_(-2.0 / df_),
        uniform_(first.uniforms) {}
  double operator()(const StepNoiseView& noise, std::int64_t j) const {
    const double w = step_uniform(noise, j, uniform_);
    const double angle = step_uniform(noise, j, uniform_ + 1) * (2.0 * truncated_pi);
    return std::cos(angle) * std::sqrt(df_ * std::expm1(minus_two_over_df_ * std::log(w))) *
           scale_;
  }

 private:
  double scale_, df_, minus_two_over_df_;
  int uniform_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_T_H
