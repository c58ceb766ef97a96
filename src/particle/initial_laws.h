#ifndef QUAVLEN_PARTICLE_INITIAL_LAWS_H
#define QUAVLEN_PARTICLE_INITIAL_LAWS_H

// The initial laws of the trend model, one table in the order of pfiltomp's inittype flag. Each
// draws its npart particles on the calling thread, in particle order; it is called once per
// filter call, so it is an entry of a table rather than a type of its own. A new law is a
// function and a line of the table.

#include <cstdint>

#include "particle/model.h"
#include "random/random.h"

namespace quavlen::particle {

// What an initial law may use: the standard deviation (or scale) sqrt(initvar) and the range of
// the series, NaN values ignored (NaN when all are NaN).
struct InitialParameters {
  double sd;
  double ymin, ymax;
};

struct InitialLaw {
  Variates takes;  // per particle
  void (*draw)(double* xf, std::int64_t npart, const InitialParameters& parameters);
  const char* name;  // how a model given as a named list calls it
};

namespace initial {

// N(0, initvar).
inline void normal(double* xf, std::int64_t npart, const InitialParameters& p) {
  for (std::int64_t j = 0; j < npart; ++j) xf[j] = random::normrand(p.sd);
}
// Uniform over the range of the series.
inline void data_range(double* xf, std::int64_t npart, const InitialParameters& p) {
  for (std::int64_t j = 0; j < npart; ++j) xf[j] = random::unifrand() * (p.ymax - p.ymin) + p.ymin;
}
// Cauchy with scale sqrt(initvar).
inline void cauchy(double* xf, std::int64_t npart, const InitialParameters& p) {
  for (std::int64_t j = 0; j < npart; ++j) xf[j] = random::cauchyrand(p.sd);
}
// Every particle at 0; draws nothing.
inline void zero(double* xf, std::int64_t npart, const InitialParameters&) {
  for (std::int64_t j = 0; j < npart; ++j) xf[j] = 0.0;
}

}  // namespace initial

inline constexpr InitialLaw kInitialLaws[] = {
    {{0, 1}, initial::normal, "normal"},       // 0
    {{1, 0}, initial::data_range, "uniform"},  // 1
    {{1, 0}, initial::cauchy, "cauchy"},       // 2
    {{0, 0}, initial::zero, "zero"},           // 3
};
constexpr int kInitialLawCount = static_cast<int>(sizeof kInitialLaws / sizeof kInitialLaws[0]);

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_INITIAL_LAWS_H
