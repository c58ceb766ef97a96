#ifndef QUAVLEN_PARTICLE_NONLINEAR_MODEL_H
#define QUAVLEN_PARTICLE_NONLINEAR_MODEL_H

// The nonlinear benchmark model.

#include <cmath>
#include <cstdint>

#include "particle/model.h"
#include "random/random.h"

namespace quavlen::particle {

// Nonlinear benchmark model x(t) = 0.5 x(t-1) + 25 x(t-1)/(1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),
// y(t) = x(t)^2/20 + e(t), x(0) ~ N(0, 5), normal noises: npart normals for the initial law and
// for each step's prediction, npart uniforms for each step's resampling.
class NonlinearModel {
 public:
  NonlinearModel(double obsvar, double sysvar)
      : sdsys_(std::sqrt(sysvar)), density_(obsvar) {}

  void initialise(double* xf, std::int64_t npart) const;
  StepDraws step_draws() const { return StepDraws::normal; }
  // The step's term 8 cos(1.2 t).
  void begin_step(std::int64_t t) { cosine_term_ = std::cos(static_cast<double>(t) * 1.2) * 8; }
  // Standard normals for the prediction of step t, and begin_step(t).
  void draw(const StepNoise& noise, std::int64_t npart, std::int64_t t);
  double predict(const StepNoise& noise, std::int64_t j, double a) const {
    return random::finish_normal(noise.value[j], noise.polar_s[j]) * sdsys_ +
           ((a * 25 / (a * a + 1) + a * 0.5) + cosine_term_);
  }
  double density(double y, double x) const { return density_(y - x * x / 20); }

 private:
  double sdsys_;
  double cosine_term_ = 0.0;
  ObservationDensity density_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NONLINEAR_MODEL_H
