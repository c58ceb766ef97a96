#ifndef QUAVLEN_PARTICLE_MODEL_H
#define QUAVLEN_PARTICLE_MODEL_H

// What a particle filter asks of a state-space model x(t) = f(x(t-1), v(t), t),
// y(t) ~ p(y | x(t)), with a state of any dimension and a univariate observation.
//
// The state of the cloud lies in planes of npart doubles, component c of particle j at
// c * npart + j (ParticleState gives a particle's view of them). A model is a class with the
// members below; ParticleFilter<Model> uses nothing else. Every draw happens on the calling
// thread, in particle order, or is made by the filter from words twisted ahead in the order of
// the stream; begin_step, predict and density run on any thread and draw nothing.
//   int dimension() const
//       Components of the state, >= 1.
//   int outputs() const;  int output_component(int o) const
//       The components kept in the lineage history and summarised by quantiles, in the order of
//       the output's blocks of rows.
//   void initialise(double* xf, std::int64_t npart) const
//       The npart initial particles into the dimension() planes of xf; takes initial_variates()
//       of the stream per particle.
//   Variates initial_variates() const
//   Variates step_variates() const
//       What each step's prediction takes of the stream per particle: its uniforms, then its
//       normals (the same for every step and every series, a missing observation included). The
//       filter draws them into the slots of StepNoiseView (draw_step_noise) or makes them from
//       words twisted ahead.
//   void begin_step(std::int64_t t)
//       What the prediction of step t needs besides its draws, before any predict of step t.
//   void predict(const StepNoiseView& noise, std::int64_t j, ConstParticleState previous,
//                ParticleState next) const
//       Particle j's prediction from its slots of noise and its previous state.
//   double density(double y, ConstParticleState x) const
//       The observation density of y given the state x: >= 0 or NaN.
// Besides these draws the filter takes npart uniforms per step for its resampling.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/constants.h"
#include "random/random.h"

namespace quavlen::particle {

// Particle j's state in the planes of a cloud: component c is at(c), at base[c * stride] with
// base the plane of component 0 offset by j and stride npart.
template <class T>
struct StateOf {
  T* base;
  std::int64_t stride;
  T& operator[](int c) const { return base[c * stride]; }
};
using ParticleState = StateOf<double>;
using ConstParticleState = StateOf<const double>;

// Variates of each kind that a particle takes, uniforms before normals. A normal takes its words
// by the polar method, two per pair tried, and every other one comes from the cache, so its words
// are placed by the rejections; a uniform takes one word.
struct Variates {
  int uniforms;
  int normals;
};
constexpr bool operator==(Variates a, Variates b) {
  return a.uniforms == b.uniforms && a.normals == b.normals;
}
// The variates of two parts of a draw taken one after the other (a model that combines laws).
constexpr Variates operator+(Variates a, Variates b) {
  return {a.uniforms + b.uniforms, a.normals + b.normals};
}

// What sizes a model's work arrays: its state components, the components it outputs and what
// each step's prediction takes of the stream per particle.
struct ModelShape {
  int dimension;
  int outputs;
  Variates step;
};
template <class Model>
ModelShape shape_of(const Model& model) {
  return {model.dimension(), model.outputs(), model.step_variates()};
}

// The random part of one step's prediction, in arrays the filter owns (ParticleArrays), particle
// after particle in the order of the stream: particle j's uniform k is uniform[j * uniforms + k],
// its standard normal k is normal[j * normals + k] with its pair's squared radius in polar_s
// (finished by standard_normal).
struct StepNoiseView {
  double* normal;
  double* polar_s;
  double* uniform;
  Variates takes;
};

// Standard normal k of particle j of a step's noise.
inline double standard_normal(const StepNoiseView& noise, std::int64_t j, int k = 0) {
  const std::int64_t i = j * noise.takes.normals + k;
  return random::finish_normal(noise.normal[i], noise.polar_s[i]);
}
// Uniform k of particle j of a step's noise.
inline double step_uniform(const StepNoiseView& noise, std::int64_t j, int k = 0) {
  return noise.uniform[j * noise.takes.uniforms + k];
}

// The draws of one step for npart particles, in particle order: each particle's uniforms, then
// its normals, into the slots of noise (noise.takes of each).
inline void draw_step_noise(const StepNoiseView& noise, std::int64_t npart) {
  const Variates v = noise.takes;
  if (v.uniforms == 0) {
    random::normrand_pending(noise.normal, noise.polar_s, npart * v.normals);
  } else if (v.normals == 0) {
    random::unifrand_fill(noise.uniform, npart * v.uniforms);
  } else if (v.uniforms == 1 && v.normals == 1) {
    random::normrand_pending(noise.normal, noise.polar_s, npart, noise.uniform);
  } else {
    for (std::int64_t j = 0; j < npart; ++j) {
      random::unifrand_fill(noise.uniform + j * v.uniforms, v.uniforms);
      random::normrand_pending(noise.normal + j * v.normals, noise.polar_s + j * v.normals,
                               v.normals);
    }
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

// Calls body(LawTag<Law>{}) for every law of the list, in order.
template <class... Laws, class Body>
void with_each_law(LawList<Laws...>, Body&& body) {
  (body(LawTag<Laws>{}), ...);
}

// The position of the law called `name` in the list (Law::name), -1 when none is.
template <class... Laws>
int law_position(LawList<Laws...>, const char* name) {
  int position = 0, found = -1;
  ((found = found < 0 && std::strcmp(Laws::name, name) == 0 ? position : found, ++position), ...);
  return found;
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_MODEL_H
