#ifndef QUAVLEN_PARTICLE_NOISE_LAWS_H
#define QUAVLEN_PARTICLE_NOISE_LAWS_H

// The system noise laws of the trend model, in the order of pfiltomp's noisetype flag.

#include "particle/model.h"
#include "particle/noise_cauchy.h"
#include "particle/noise_mixture.h"
#include "particle/noise_normal.h"
#include "particle/noise_t.h"

namespace quavlen::particle {

using NoiseLaws = LawList<NormalNoise,    // 0
                          CauchyNoise,    // 1
                          MixtureNoise,   // 2
                          TNoise>;        // 3

// The longest parameter vector that a law of the list reads.
template <class... Laws>
constexpr int most_parameters(LawList<Laws...>) {
  int most = 0;
  ((most = Laws::parameters > most ? Laws::parameters : most), ...);
  return most;
}

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_NOISE_LAWS_H
