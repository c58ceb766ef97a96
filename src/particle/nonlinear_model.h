#ifndef QUAVLEN_PARTICLE_NONLINEAR_MODEL_H
#define QUAVLEN_PARTICLE_NONLINEAR_MODEL_H

// The nonlinear benchmark model.

#include <cmath>
#include <cstdint>

#include "particle/model.h"
#include "particle/noise_normal.h"
#include "random/random.h"

namespace quavlen::particle {

// Nonlinear benchmark model x(t) = 0.5 x(t-1) + 25 x(t-1)/(1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),
// y(t) = x(t)^2/20 + e(t), x(0) ~ N(0, 5), v normal N(0, sysvar), e normal N(0, obsvar): one
// normal per particle for the initial law and for each step's prediction (a model for
// ParticleFilter, see model.h).
class NonlinearModel {
 public:
  NonlinearModel(double obsvar, double sysvar)
      : noise_(&sysvar, Variates{0, 0}), density_(obsvar) {}

  int dimension() const { return 1; }
  int outputs() const { return 1; }
  int output_component(int) const { return 0; }

  // N(0, 5) as a standard normal times √5, √5 as truncated_sqrt_five.
  void initialise(double* xf, std::int64_t npart) const {
    for (std::int64_t j = 0; j < npart; ++j) xf[j] = random::normrand(1.0) * truncated_sqrt_five;
  }
  Variates initial_variates() const { return {0, 1}; }
  Variates step_variates() const { return NormalNoise::draws; }
  // The step's term 8 cos(1.2 t).
  void begin_step(std::int64_t t) { cosine_term_ = std::cos(static_cast<double>(t) * 1.2) * 8; }
  void predict(const StepNoiseView& noise, std::int64_t j, ConstParticleState previous,
               ParticleState next) const {
    const double a = previous[0];
    next[0] = noise_(noise, j) + ((a * 25 / (a * a + 1) + a * 0.5) + cosine_term_);
  }
  double density(double y, ConstParticleState x) const { return density_(y - x[0] * x[0] / 20); }

 private:
  NormalNoise noise_;
  double cosine_term_ = 0.0;
  ObservationDensity density_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NONLINEAR_MODEL_H
