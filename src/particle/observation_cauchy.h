#ifndef QUAVLEN_PARTICLE_OBSERVATION_CAUCHY_H
#define QUAVLEN_PARTICLE_OBSERVATION_CAUCHY_H

#include <cmath>

#include "core/constants.h"
#include "particle/observation_law.h"

namespace quavlen::particle {

// Cauchy observation error with centre 0 and scale g = sqrt(squared scale), parameters
// {squared scale}: 1 / (π g (1 + (e / g)^2)), π as truncated_pi. A squared scale of 0 or below
// gives NaN.
class CauchyObservation {
 public:
  static constexpr const char* name = "cauchy";
  static constexpr int parameters = 1;
  explicit CauchyObservation(const double* parameter)
      : scale_(parameter[0] > 0 ? std::sqrt(parameter[0]) : quiet_nan),
        norm_(truncated_pi * scale_) {}
  double operator()(double e) const {
    const double z = e / scale_;
    return 1.0 / (norm_ * (1.0 + z * z));
  }

 private:
  double scale_, norm_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_OBSERVATION_CAUCHY_H
