#ifndef QUAVLEN_PARTICLE_MODEL_H
#define QUAVLEN_PARTICLE_MODEL_H

// What a particle filter asks of a state-space model x(t) = f(x(t-1), t) + v(t),
// y(t) ~ p(y | x(t)).
//
// A model is a class with the members below; ParticleFilter<Model> uses nothing else. Every draw
// happens on the calling thread, in particle order; predict and density are pure and run on any
// thread.
//   void initialise(double* xf, std::int64_t npart) const
//       The npart initial particles; takes initial_variates() of the stream per particle.
//   Variates initial_variates() const
//   StepDraws step_draws() const
//       What each step's prediction takes of the stream per particle, and into which slots of
//       StepNoiseView (the same for every step and every series, a missing observation included).
//   void draw(const StepNoiseView& noise, std::int64_t npart, std::int64_t t)
//       The random part of the prediction of step t for every particle, as step_draws() says
//       (draw_step_noise), and then begin_step(t).
//   void begin_step(std::int64_t t)
//       What the prediction of step t needs besides its draws. The filter calls it instead of
//       draw when it has made the step's draws itself from words twisted ahead, which it does
//       for StepDraws::normal and StepDraws::uniform.
//   double predict(const StepNoiseView& noise, std::int64_t j, double previous) const
//       Particle j's prediction from its slots of noise and its previous state.
//   double density(double y, double x) const
//       The observation density of y given the state x: >= 0 or NaN.
// Besides these draws the filter takes npart uniforms per step for its resampling.

#include <cmath>
#include <cstdint>

#include "core/constants.h"
#include "random/random.h"

namespace quavlen::particle {

// The random part of one step's prediction, one entry per particle in each slot, in arrays the
// filter owns (ParticleArrays). The slots keep their meaning whatever the law: a standard normal
// is `normal` with its pair's squared radius `polar_s` (finished by standard_normal), a uniform
// on (0, 1) is `uniform`.
struct StepNoiseView {
  double* normal;
  double* polar_s;
  double* uniform;
};

// Standard normal j of a step's noise.
inline double standard_normal(const StepNoiseView& noise, std::int64_t j) {
  return random::finish_normal(noise.normal[j], noise.polar_s[j]);
}

// What a model's prediction takes of the stream for each particle of a step: one standard normal
// (into normal and polar_s), one uniform (into uniform), or a uniform and then a standard normal
// (both). The first two use a fixed stretch of the stream per step whatever the data, which lets
// the filter make them from words twisted ahead.
enum class StepDraws { normal, uniform, uniform_then_normal };

// Variates of each kind that a particle takes. A normal takes its words by the polar method, two
// per pair tried, and every other one comes from the cache, so its words are placed by the
// rejections; a uniform takes one word.
struct Variates {
  int uniforms;
  int normals;
};
constexpr Variates step_variates(StepDraws draws) {
  return draws == StepDraws::normal    ? Variates{0, 1}
         : draws == StepDraws::uniform ? Variates{1, 0}
                                       : Variates{1, 1};
}

// The draws of one step for npart particles, in particle order, into the slots that `draws`
// names; for uniform_then_normal each particle's uniform comes just before its normal.
inline void draw_step_noise(StepDraws draws, const StepNoiseView& noise, std::int64_t npart) {
  switch (draws) {
    case StepDraws::normal:
      random::normrand_pending(noise.normal, noise.polar_s, npart);
      break;
    case StepDraws::uniform:
      random::unifrand_fill(noise.uniform, npart);
      break;
    case StepDraws::uniform_then_normal:
      random::normrand_pending(noise.normal, noise.polar_s, npart, noise.uniform);
      break;
  }
}

// Normal density of an observation error e with the given variance, √(2π) as
// truncated_sqrt_two_pi. NaN e gives NaN; variance 0 gives NaN (0/0), a negative variance NaN.
class ObservationDensity {
 public:
  explicit ObservationDensity(double obsvar)
      : twice_var_(obsvar + obsvar), scale_(std::sqrt(obsvar) * truncated_sqrt_two_pi) {}
  double operator()(double e) const { return std::exp(-(e * e / twice_var_)) / scale_; }

 private:
  double twice_var_;
  double scale_;
};

// A list of laws whose positions are the values of a routine's integer flag.
template <class... Laws>
struct LawList {
  static constexpr int size = sizeof...(Laws);
};
template <class Law>
struct LawTag {
  using type = Law;
};

// Calls body(LawTag<Law>{}) for the law at position `flag` of the list and returns true; a flag
// outside the list calls nothing and returns false.
template <class... Laws, class Body>
bool with_law(LawList<Laws...>, int flag, Body&& body) {
  int position = 0;
  return ((flag == position++ && (body(LawTag<Laws>{}), true)) || ...);
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_MODEL_H
