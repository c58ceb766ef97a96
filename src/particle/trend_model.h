#ifndef QUAVLEN_PARTICLE_TREND_MODEL_H
#define QUAVLEN_PARTICLE_TREND_MODEL_H

// The first-order trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t), with a system noise law
// from noise_laws.h, an observation law from observation_laws.h and an initial law from
// initial_laws.h.

#include <cstdint>

#include "particle/initial_laws.h"
#include "particle/model.h"
#include "particle/noise_laws.h"
#include "particle/observation_laws.h"

namespace quavlen::particle {

// What describes the model: the series, the flags of the noise, initial and observation laws,
// the initial law's variance (or squared scale) and the parameter vectors of the noise law (its
// Noise::parameters values) and of the observation law.
struct TrendParameters {
  const double* y;
  std::int64_t nobs;
  int noisetype, inittype;
  double initvar;
  const double* noise;
  const double* observation;
  int obstype = 0;
};

inline bool trend_flags_in_domain(int noisetype, int inittype, int obstype = 0) {
  return noisetype >= 0 && noisetype < NoiseLaws::size && inittype >= 0 &&
         inittype < kInitialLawCount && obstype >= 0 && obstype < ObservationLaws::size;
}

// The range of the series, NaN values ignored: {ymin, ymax}, both NaN when every value is NaN.
struct SeriesRange {
  double min, max;
};
SeriesRange series_range(const double* y, std::int64_t nobs);

// The trend model with system noise Noise, a model for ParticleFilter (see model.h). What the
// stream gives to what is the same for every series: the initial law takes its variates per
// particle, each step's prediction Noise::draws.
template <class Noise, class Observation = NormalObservation>
class TrendModel {
 public:
  explicit TrendModel(const TrendParameters& p)
      : noise_(p.noise, Variates{0, 0}),
        initial_(kInitialLaws[p.inittype]),
        y_(p.y),
        nobs_(p.nobs),
        initial_sd_(std::sqrt(p.initvar)),
        density_(p.observation) {}

  int dimension() const { return 1; }
  int outputs() const { return 1; }
  int output_component(int) const { return 0; }
  // The series is read here, not at construction: the filter builds the model before it knows
  // that the call's arrays, the series among them, describe a call it can run.
  void initialise(double* xf, std::int64_t npart) const {
    const SeriesRange range = series_range(y_, nobs_);
    initial_.draw(xf, npart, InitialParameters{initial_sd_, range.min, range.max});
  }
  Variates initial_variates() const { return initial_.takes; }
  Variates step_variates() const { return Noise::draws; }
  void begin_step(std::int64_t) {}
  void predict(const StepNoiseView& noise, std::int64_t j, ConstParticleState previous,
               ParticleState next) const {
    next[0] = noise_(noise, j) + previous[0];
  }
  double density(double y, ConstParticleState x) const { return density_(y - x[0]); }

 private:
  Noise noise_;
  InitialLaw initial_;
  const double* y_;
  std::int64_t nobs_;
  double initial_sd_;
  Observation density_;
};

// Calls body(make_model) with a factory of the trend model whose noise law p.noisetype names, with
// normal observation errors; the flags must satisfy trend_flags_in_domain.
template <class Body>
void with_trend_model(const TrendParameters& p, Body&& body) {
  with_law(NoiseLaws{}, p.noisetype, [&](auto law) {
    using Noise = typename decltype(law)::type;
    body([&p] { return TrendModel<Noise>(p); });
  });
}

// The same for the observation law p.obstype as well.
template <class Body>
void with_trend_model_observed(const TrendParameters& p, Body&& body) {
  with_law(NoiseLaws{}, p.noisetype, [&](auto law) {
    using Noise = typename decltype(law)::type;
    with_law(ObservationLaws{}, p.obstype, [&](auto observed) {
      using Observation = typename decltype(observed)::type;
      body([&p] { return TrendModel<Noise, Observation>(p); });
    });
  });
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_TREND_MODEL_H
