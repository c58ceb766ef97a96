#ifndef QUAVLEN_PARTICLE_MODEL_H
#define QUAVLEN_PARTICLE_MODEL_H

// What the filter asks of a state-space model.

#include <cmath>
#include <cstdint>

#include "random/random.h"

namespace quavlen::particle {

// Normal density of an observation error e with the given variance, with √(2π) as 2.506628275.
// NaN e gives NaN; variance 0 gives NaN (0/0), a negative variance NaN.
class ObservationDensity {
 public:
  explicit ObservationDensity(double obsvar)
      : twice_var_(obsvar + obsvar), scale_(std::sqrt(obsvar) * 2.506628275) {}
  double operator()(double e) const { return std::exp(-(e * e / twice_var_)) / scale_; }

 private:
  double twice_var_;
  double scale_;
};

// The random part of one step's prediction, drawn on the calling thread, one entry per particle:
// `value` (a normal coordinate, or a uniform for Cauchy noise), `polar_s` (the squared radius of
// a normal coordinate's pair, see random::normrand_pending) and `uniform` (the uniform that
// chooses a mixture component). The models finish the values in the parallel loop.
struct StepNoise {
  double* value;
  double* polar_s;
  double* uniform;
};

// What a model's prediction draws for each particle of a step: one standard normal, one uniform,
// or a uniform and then a standard normal. The first two use a fixed stretch of the stream per
// step whatever the data, which lets the filter make them from words twisted ahead.
enum class StepDraws { normal, uniform, uniform_then_normal };

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_MODEL_H
