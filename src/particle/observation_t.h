#ifndef QUAVLEN_PARTICLE_OBSERVATION_T_H
#define QUAVLEN_PARTICLE_OBSERVATION_T_H

#include <cmath>

#include "core/constants.h"
#include "particle/observation_law.h"

namespace quavlen::particle {

// Student-t observation error with scale s = sqrt(squared scale) and nu degrees of freedom,
// parameters {squared scale, nu}:
//   Γ((ν + 1) / 2) / (Γ(ν / 2) sqrt(ν π) s) (1 + (e / s)^2 / ν)^(-(ν + 1) / 2),
// formed as exp(c - (ν + 1) / 2 log1p((e / s)^2 / ν)) with the constant c from lgamma, π as
// truncated_pi. A squared scale or nu of 0 or below, or NaN, gives NaN; nu = Inf gives NaN too
// (the normal law is the law for that).
class TObservation {
 public:
  static constexpr const char* name = "t";
  static constexpr int parameters = 2;
  explicit TObservation(const double* parameter)
      : scale_(parameter[0] > 0 ? std::sqrt(parameter[0]) : quiet_nan),
        df_(parameter[1] > 0 && std::isfinite(parameter[1]) ? parameter[1] : quiet_nan),
        half_df1_((df_ + 1.0) / 2.0),
        log_norm_(std::lgamma(half_df1_) - std::lgamma(df_ / 2.0) -
                  0.5 * std::log(df_ * truncated_pi) - std::log(scale_)) {}
  double operator()(double e) const {
    const double z = e / scale_;
    return std::exp(log_norm_ - half_df1_ * std::log1p(z * z / df_));
  }

 private:
  double scale_, df_, half_df1_, log_norm_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_OBSERVATION_T_H
