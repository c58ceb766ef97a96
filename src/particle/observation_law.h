#ifndef QUAVLEN_PARTICLE_OBSERVATION_LAW_H
#define QUAVLEN_PARTICLE_OBSERVATION_LAW_H

// What an observation law is: the density of an observation error e = y - signal, as a small
// class that reads the parameter vector it declares.
//   static constexpr const char* name;     // how a model given as a named list calls it
//   static constexpr int parameters;       // the length of its parameter vector
//   explicit Law(const double* parameter);
//   double operator()(double e) const;     // the density: >= 0, or NaN (NaN e, bad parameters)
// A new law is a header of its own with such a class and a line in observation_laws.h.

namespace quavlen::particle {}

#endif  // QUAVLEN_PARTICLE_OBSERVATION_LAW_H
