#ifndef QUAVLEN_PARTICLE_PARTICLE_H
#define QUAVLEN_PARTICLE_PARTICLE_H

// Particle filtering with fixed-lag smoothing, everything the two registered filters are made of:
//   quantiles.h        the quantile summary of a cloud (a fixed histogram)
//   model.h            what the filter asks of a model: the contract (a state of any dimension in
//                      planes of npart), the noise slots, the declared draws
//   noise_laws.h       the trend model's system noise laws, one header each, and their table
//   initial_laws.h     the trend model's initial laws and their table
//   observation_laws.h the trend model's observation laws, one header each, and their table
//   trend_model.h      the first-order trend model, one instance per noise law
//   nonlinear_model.h  the nonlinear benchmark model
//   history.h          the lineage history that keeps the fixed lag's trajectories
//   resampling.h       stratified resampling by counting first children, without a search
//   team_cap.h         the controller of the regions' team size
//   filter.h           the filter itself: work arrays, the steps, the output rows, run_filter
//   storage.h          what a call of a routine asks of the heap
//   trend_call.h       the trend model described by law positions and parameter vectors
//
// The generator is used only by the calling thread, in the order of the stream; the words of a
// step that the other threads turn into variates are twisted ahead by it and taken in that order
// (random::WindowNormals), so the stream for a given seed does not depend on the number of
// threads. The weight sum and the cumulative distribution are formed over fixed chunks of
// particles, whatever the number of threads, and everything else a thread computes is exact
// (copies, integer counts, searches over the same values), so the results are the same bits for
// every number of threads.

#include "particle/filter.h"
#include "particle/history.h"
#include "particle/model.h"
#include "particle/nonlinear_model.h"
#include "particle/observation_laws.h"
#include "particle/quantiles.h"
#include "particle/resampling.h"
#include "particle/storage.h"
#include "particle/team_cap.h"
#include "particle/trend_call.h"
#include "particle/trend_model.h"

#endif  // QUAVLEN_PARTICLE_PARTICLE_H
