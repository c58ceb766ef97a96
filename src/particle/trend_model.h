#ifndef QUAVLEN_PARTICLE_TREND_MODEL_H
#define QUAVLEN_PARTICLE_TREND_MODEL_H

// The first-order trend model x(t) = x(t-1) + v(t), y(t) = x(t) + e(t), e(t) ~ N(0, obsvar),
// with a system noise law from noise_laws.h and an initial law from initial_laws.h.

#include <cstdint>

#include "particle/initial_laws.h"
#include "particle/model.h"
#include "particle/noise_laws.h"

namespace quavlen::particle {

// The arguments of pfiltomp that describe the model.
struct TrendParameters {
  const double* y;
  std::int64_t nobs;
  int noisetype, inittype;
  double obsvar, sysvar, mixprob, mixvar, initvar;
};

inline bool trend_flags_in_domain(int noisetype, int inittype) {
  return noisetype >= 0 && noisetype < NoiseLaws::size && inittype >= 0 &&
         inittype < kInitialLawCount;
}

// The range of the series, NaN values ignored: {ymin, ymax}, both NaN when every value is NaN.
struct SeriesRange {
  double min, max;
};
SeriesRange series_range(const double* y, std::int64_t nobs);

// The trend model with system noise Noise, a model for ParticleFilter (see model.h). What the
// stream gives to what is the same for every series: the initial law takes its variates per
// particle, each step's prediction Noise::draws.
template <class Noise>
class TrendModel {
 public:
  explicit TrendModel(const TrendParameters& p)
      : noise_(NoiseParameters{p.sysvar, p.mixprob, p.mixvar}),
        initial_(kInitialLaws[p.inittype]),
        density_(p.obsvar) {
    const SeriesRange range = series_range(p.y, p.nobs);
    start_ = InitialParameters{std::sqrt(p.initvar), range.min, range.max};
  }

  void initialise(double* xf, std::int64_t npart) const { initial_.draw(xf, npart, start_); }
  Variates initial_variates() const { return initial_.takes; }
  StepDraws step_draws() const { return Noise::draws; }
  void begin_step(std::int64_t) {}
  void draw(const StepNoiseView& noise, std::int64_t npart, std::int64_t) {
    draw_step_noise(Noise::draws, noise, npart);
  }
  double predict(const StepNoiseView& noise, std::int64_t j, double previous) const {
    return noise_(noise, j) + previous;
  }
  double density(double y, double x) const { return density_(y - x); }

 private:
  Noise noise_;
  InitialLaw initial_;
  InitialParameters start_{};
  ObservationDensity density_;
};

// Calls body(make_model) with a factory of the trend model whose noise law p.noisetype names;
// the flags must satisfy trend_flags_in_domain.
template <class Body>
void with_trend_model(const TrendParameters& p, Body&& body) {
  with_law(NoiseLaws{}, p.noisetype, [&](auto law) {
    using Noise = typename decltype(law)::type;
    body([&p] { return TrendModel<Noise>(p); });
  });
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_TREND_MODEL_H
