#ifndef QUAVLEN_PARTICLE_OBSERVATION_LAWS_H
#define QUAVLEN_PARTICLE_OBSERVATION_LAWS_H

// The observation laws of the trend model, in the order of their flag (the first is the law of
// pfiltomp).

#include "particle/model.h"
#include "particle/observation_cauchy.h"
#include "particle/observation_mixture.h"
#include "particle/observation_normal.h"
#include "particle/observation_t.h"

namespace quavlen::particle {

using ObservationLaws = LawList<NormalObservation,    // 0
                                CauchyObservation,    // 1
                                TObservation,         // 2
                                MixtureObservation>;  // 3

}  // namespace quavlen::particle

#endif  // QUAVLEN_PARTICLE_OBSERVATION_LAWS_H
