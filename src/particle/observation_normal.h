#ifndef QUAVLEN_PARTICLE_OBSERVATION_NORMAL_H
#define QUAVLEN_PARTICLE_OBSERVATION_NORMAL_H

#include "particle/model.h"
#include "particle/observation_law.h"

namespace quavlen::particle {

// Normal observation error N(0, variance), parameters {variance}: ObservationDensity, the
// density of both registered routines. A variance of 0 or below gives NaN.
class NormalObservation {
 public:
  static constexpr const char* name = "normal";
  static constexpr int parameters = 1;
  explicit NormalObservation(const double* parameter) : density_(parameter[0]) {}
  double operator()(double e) const { return density_(e); }

 private:
  ObservationDensity density_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_OBSERVATION_NORMAL_H
