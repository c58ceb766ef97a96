#ifndef QUAVLEN_PARTICLE_TREND_MODEL_H
#define QUAVLEN_PARTICLE_TREND_MODEL_H

// The first-order trend model.

#include <cstdint>

#include "particle/model.h"
#include "random/random.h"

namespace quavlen::particle {

// First-order trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t), with normal (0), Cauchy (1)
// or two-component normal mixture (2) system noise, and a normal (0), data-range uniform (1),
// Cauchy (2) or point-at-zero (3) initial distribution.
//
// What the stream gives to what, the same for every series (a missing value included): the
// initial law takes npart normals (0), npart uniforms (1, 2) or nothing (3); each step's
// prediction takes npart normals (noise 0), npart uniforms (1) or npart pairs of a uniform and
// then a normal (2); each step's resampling then npart uniforms. A normal takes its words by the
// polar method, two per pair tried, and every other one comes from the cache, so its words are
// placed by the rejections; noises 0 and 1 are made from words twisted ahead (StepDraws), the
// mixture's uniforms, interleaved with the normals, are not.
class TrendModel {
 public:
  TrendModel(const double* y, std::int64_t nobs, int noisetype, int inittype, double obsvar,
             double sysvar, double mixprob, double mixvar, double initvar);
  static bool flags_in_domain(int noisetype, int inittype) {
    return noisetype >= 0 && noisetype <= 2 && inittype >= 0 && inittype <= 3;
  }

  // Initial particles; draws on the calling thread.
  void initialise(double* xf, std::int64_t npart) const;
  StepDraws step_draws() const {
    return noisetype_ == 0   ? StepDraws::normal
           : noisetype_ == 1 ? StepDraws::uniform
                             : StepDraws::uniform_then_normal;
  }
  // Sets what the prediction of step t needs besides its draws (nothing for this model).
  void begin_step(std::int64_t) {}
  // The random part of the prediction of step t, in particle order, on the calling thread: a
  // standard normal (noise 0), a uniform (noise 1), or a uniform choosing the component and then
  // a standard normal (noise 2).
  void draw(const StepNoise& noise, std::int64_t npart, std::int64_t t);
  // Predicted particle j from its drawn noise and its previous state; pure, runs in parallel.
  double predict(const StepNoise& noise, std::int64_t j, double previous) const {
    switch (noisetype_) {
      case 0:
        return random::finish_normal(noise.value[j], noise.polar_s[j]) * sdsys_ + previous;
      case 1:
        return std::tan(noise.value[j] * 3.1415926535) * sdsys_ + previous;
      default:
        return random::finish_normal(noise.value[j], noise.polar_s[j]) *
                   (noise.uniform[j] <= mixprob_ ? sdsys_ : sdmix_) +
               previous;
    }
  }
  double density(double y, double x) const { return density_(y - x); }

 private:
  int noisetype_, inittype_;
  double sdsys_, sdmix_, sdinit_, mixprob_;
  double ymin_, ymax_;  // range of the series, NaN values ignored; NaN when all are NaN
  ObservationDensity density_;
};

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_TREND_MODEL_H
