#ifndef QUAVLEN_PARTICLE_OBSERVATION_MIXTURE_H
#define QUAVLEN_PARTICLE_OBSERVATION_MIXTURE_H

#include "core/constants.h"
#include "particle/model.h"
#include "particle/observation_law.h"

namespace quavlen::particle {

// Two-component normal mixture of the observation error, parameters {first variance, first
// probability, second variance}: p N(0, first variance) + (1 - p) N(0, second variance), each
// component's density as ObservationDensity. A probability outside [0, 1] gives NaN.
class MixtureObservation {
 public:
  static constexpr const char* name = "mixture";
  static constexpr int parameters = 3;
  explicit MixtureObservation(const double* parameter)
      : first_(parameter[0]),
        second_(parameter[2]),
        p_(parameter[1] >= 0 && parameter[1] <= 1 ? parameter[1] : quiet_nan) {}
  double operator()(double e) const { return p_ * first_(e) + (1.0 - p_) * second_(e); }

 private:
  ObservationDensity first_, second_;
  double p_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_OBSERVATION_MIXTURE_H
