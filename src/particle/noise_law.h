#ifndef QUAVLEN_PARTICLE_NOISE_LAW_H
#define QUAVLEN_PARTICLE_NOISE_LAW_H

// What a noise law is: a small class that says what it takes of the stream per particle and step
// and which parameters it reads, and turns a particle's slots of the step's noise into its value.
//   static constexpr const char* name;     // how a model given as a named list calls it
//   static constexpr Variates draws;       // per particle and step: uniforms, then normals
//   static constexpr int parameters;       // the length of its parameter vector
//   Law(const double* parameter, Variates first);
//       parameter: its `parameters` values, in the order the law's comment gives; first: the
//       first of the step's slots that are its own (a model that draws for several laws gives
//       each its stretch; {0, 0} for a model with one law)
//   double operator()(const StepNoiseView& noise, std::int64_t j) const;  // pure, any thread
// A new law is a header of its own with such a class, and a line in the table of noise_laws.h.

#include "particle/model.h"

#endif  // QUAVLEN_PARTICLE_NOISE_LAW_H
