#ifndef QUAVLEN_GRID_NONLINEAR_H
#define QUAVLEN_GRID_NONLINEAR_H

// Point-mass (grid) filter and smoother of the nonlinear benchmark model
//   x(t) = 0.5 x(t-1) + 25 x(t-1) / (1 + x(t-1)^2) + 8 cos(1.2 t) + v(t),  v ~ N(0, sysvar),
//   y(t) = x(t)^2 / 20 + e(t),  e ~ N(0, obsvar),  x(0) ~ N(0, 5).
// The state's law is held as masses on the bounded lattice x(i) = (i - c) h, i = 0 .. 2c,
// symmetric about 0. The transition is no convolution: every source cell i moves to
// f(x(i)) + 8 cos(1.2 t), spread by the normal noise, so a target cell k receives
//   p(k) = sum over i of m(i) h phi(x(k) - f(x(i)) - d(t); sysvar),
// a dense kernel banded by the noise's reach (kNonlinearReach sd). Each target's sum runs over
// the sources in a fixed order (by destination, then index) and the targets are split among
// threads, so every thread count gives the same bits. Where the observation lands beyond the
// predictive's reach (its weighted sum below kLogRedo), the step is redone with logarithms over
// every pair of cells.
//
// The lattice. If |x| <= B then |f(x) + d| <= B / 2 + 12.5 + 8, so B = 41 + 2 r sd(v) (r the
// reach in sd) holds the state's law from step to step up to the noise's tail beyond r sd; the
// start needs r sqrt(5), and a state that an observation points to needs
// sqrt(20 (max y + r sd(e))). B is the largest of the three, times `widen`. The cell width is a
// third of the narrowest scale the laws have: sd(v), sqrt(5), the observation's width in x,
// 10 sd(e) / |x| at the largest state the data point to, and (800 obsvar)^(1/4) near x = 0
// (where y depends on x^4 / 400). Sampling a smooth density at a third of its scale keeps the
// uniform lattice's error far below 1e-8; where the drift is steep (|f'| up to 25.5 about 0) a
// cell is split into points the drift moves well under the noise's sd apart, whose rule is not
// uniform: the log-likelihood is then within a few 1e-4 of its limit (1e-4 with refine = 2).
// `refine` divides the width (convergence checks).
// Nothing here knows about R.

#include <cstdint>

#include "grid/grid.h"

namespace quavlen::grid {

struct NonlinearProblem {
  const double* y = nullptr;  // n values, NaN missing (an infinite one is outside the domain)
  std::int64_t n = 0;
  double obsvar = 1.0, sysvar = 10.0;  // both positive and finite
  double refine = 1.0;                 // divides the cell width (>= 1e-3)
  double widen = 1.0;                  // multiplies the lattice's half width (>= 1)
  double max_cells = 2e6;              // beyond it the call fails with too_many_cells
  bool summaries = false;
  std::int64_t lag = -1;  // < 0 or >= n: full smoothing
};

// The lattice a problem asks for: half width B, cell width h, and 2c + 1 cells. NaN sizes for
// a problem outside the domain.
struct NonlinearLattice {
  double half_width = 0.0, cell_width = 0.0, cells = 0.0;
};
NonlinearLattice nonlinear_lattice(const NonlinearProblem& problem);

// Runs the filter (and with summaries the smoother and the PIT). Never throws. result.cells is
// the lattice's cell count; the summaries store 2 n cells doubles.
TrendResult run_nonlinear(const NonlinearProblem& problem);

}  // namespace quavlen::grid

#endif  // QUAVLEN_GRID_NONLINEAR_H
