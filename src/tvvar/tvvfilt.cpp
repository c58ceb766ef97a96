// Kalman filter of the variance model: an m-dimensional state with one noise component and a
// scalar observation. Orders 1, 2 and 3 run through fixed-size instances of the same loops (the
// same operations in the same order, hence bit-identical results) so that the compiler can keep
// the state in registers; other orders use the caller's work storage.

#include <cmath>
#include <cstdint>

#include "linalg/products.h"
#include "tvvar/tvvar.h"

namespace quavlen::tvvar {

// The model the filter's shortcuts recognise, so it lives with the filter.
void tvvtrend(int m, double* F, double* G, double* H) {
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(m) * m; ++k) F[k] = 0.0;
  for (int i = 0; i < m; ++i) G[i] = H[i] = 0.0;
  G[0] = 1.0;
  H[0] = 1.0;
  // First row: the coefficients of the differencing; below it the shift of the predecessors.
  switch (m) {
    case 1:
      F[colmajor(0, 0, m)] = 1.0;
      break;
    case 2:
      F[colmajor(0, 0, m)] = 2.0;
      F[colmajor(0, 1, m)] = -1.0;
      F[colmajor(1, 0, m)] = 1.0;
      break;
    case 3:
      F[colmajor(0, 0, m)] = 3.0;
      F[colmajor(0, 1, m)] = -3.0;
      F[colmajor(0, 2, m)] = 1.0;
      F[colmajor(1, 0, m)] = 1.0;
      F[colmajor(2, 1, m)] = 1.0;
      break;
    default:
      break;
  }
}

namespace {

// The covariance prediction of the trend models of orders 2 and 3, P = F V F' + tau2 G G' with F
// the differencing row above the shift of tvvtrend and G = H = e1, computed from the nonzero
// entries of F alone. Every product with a zero entry of F, G or H that the general sums add is
// a signed zero, and so is tau2 G(i) G(j) off the (1,1) element. Adding a signed zero leaves a
// sum unchanged unless the sum is -0, and a sum that starts from +0 never is (x + y is -0 only
// when both are -0); a product with 1 is the other factor. So as long as those other factors are
// finite, dropping the zero terms changes no bit. The caller makes sure they are: tau2 is finite,
// no element of V is -0 on entry (by the same argument no later V is), and every element of V is
// below sparse_limit in magnitude, which keeps F V (at most 7 times as large) and P finite.
constexpr double sparse_limit = 1e300;

template <int Order>
inline void trend_predict(const double* V, double tau2, double* fv, double* p) {
  static_assert(Order == 2 || Order == 3, "trend prediction of orders 2 and 3 only");
  constexpr int dim = Order;
  auto v = [V](int i, int j) { return V[colmajor(i, j, dim)]; };
  auto f = [fv](int i, int j) -> double& { return fv[colmajor(i, j, dim)]; };
  auto q = [p](int i, int j) -> double& { return p[colmajor(i, j, dim)]; };
  // F V: the first row is the differencing combination, the rows below shift the state.
  QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j) {
    if (Order == 2)
      f(0, j) = 2.0 * v(0, j) + -1.0 * v(1, j);
    else
      f(0, j) = 3.0 * v(0, j) + -3.0 * v(1, j) + v(2, j);
    QUAVLEN_UNROLL(9) for (int i = 1; i < dim; ++i) f(i, j) = v(i - 1, j);
  }
  // (F V) F': the same combination over the columns, then the shift.
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
    if (Order == 2)
      q(i, 0) = 2.0 * f(i, 0) + -1.0 * f(i, 1);
    else
      q(i, 0) = 3.0 * f(i, 0) + -3.0 * f(i, 1) + f(i, 2);
    QUAVLEN_UNROLL(9) for (int j = 1; j < dim; ++j) q(i, j) = f(i, j - 1);
  }
  q(0, 0) = q(0, 0) + tau2;
}

// True when F, G and H are those of tvvtrend for the order, bit for bit.
template <int Order>
bool is_trend_model(const double* F, const double* G, const double* H) {
  double f[Order * Order], g[Order], h[Order];
  tvvtrend(Order, f, g, h);
  return same_bits(F, f, Order * Order) && same_bits(G, g, Order) && same_bits(H, h, Order);
}

// No element of a is -0 (NaN and infinities are left to the magnitude test).
inline bool free_of_negative_zero(const double* a, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k)
    if (a[k] == 0.0 && std::signbit(a[k])) return false;
  return true;
}

// The running quantities of one filter: the sums of the log-likelihood, the innovation variance
// and its log from the last covariance update, and whether the covariance has stopped changing
// (steady) and may be predicted by trend_predict (sparse).
struct Running {
  double sum_std_innov = 0.0;  // sum of e^2 / d
  double sum_log_d = 0.0;
  int used = 0;
  double d = 0.0, log_d = 0.0;
  bool steady = false;
  bool sparse_model = false;  // the trend model, tau2 finite and no -0 in the first V
  bool sparse = false;        // and V within the limit now
};

// Whether the next prediction may use trend_predict: V within the limit (checked after every
// change of V), tau2 finite and no -0 in the first V.
template <bool Trend>
Running start_running(const double* V, std::int64_t msq, double tau2) {
  Running run;
  run.sparse_model = Trend && std::isfinite(tau2) && free_of_negative_zero(V, msq);
  if (run.sparse_model) {
    run.sparse = true;
    for (std::int64_t k = 0; k < msq; ++k)
      run.sparse = run.sparse && std::fabs(V[k]) < sparse_limit;
  }
  return run;
}

// The prediction of one time point with the state dimension `dim` (a compile-time constant
// when Order > 0): xp1 = F x and, unless the covariance is steady, P = F V F' + tau2 G G' into
// w.p (w.gq holds tau2 G), by trend_predict while V allows it. Every sum runs over l = 1..m
// ascending from 0.
template <int Order, bool Trend>
QUAVLEN_INLINE void predict(const ModelView& md, double tau2, const double* x, const double* V,
                            const FilterView& w, const Running& run) {
  const int dim = Order > 0 ? Order : md.m;
  const double* F = md.F;
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
    double s = 0.0;
    QUAVLEN_UNROLL(9) for (int l = 0; l < dim; ++l) s += F[colmajor(i, l, dim)] * x[l];
    w.xp1[i] = s;
  }
  if (run.steady) return;
  if constexpr (Trend) {
    if (run.sparse) {
      trend_predict<Order>(V, tau2, w.fv, w.p);
      return;
    }
  }
  linalg::multiply(F, V, w.fv, dim);
  linalg::multiply_transposed(w.fv, F, w.p, dim);
  QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j)
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i)
      w.p[colmajor(i, j, dim)] = w.p[colmajor(i, j, dim)] + w.gq[i] * md.G[j];
}

// The covariance update after a used observation: P H, d = r + H P H', the gain K = P H / d,
// V = P - K H P and ln d, and whether V came out bit for bit unchanged (steady) and within the
// limit of trend_predict (sparse).
template <int Order, bool Trend>
QUAVLEN_INLINE void update_covariance(const ModelView& md, double* V, const FilterView& w,
                                      Running& run) {
  const int dim = Order > 0 ? Order : md.m;
  const double* H = md.H;
  if (Trend && run.sparse) {
    // P H and H P H' with H = e1: the first column of P and its first element (the other
    // terms are signed zeros added to sums that are not -0).
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) w.ph[i] = w.p[i];
    run.d = md.r + w.ph[0];
  } else {
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
      double s = 0.0;
      QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j) s += w.p[colmajor(i, j, dim)] * H[j];
      w.ph[i] = s;
    }
    run.d = md.r;
    QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j) run.d = run.d + H[j] * w.ph[j];
  }
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) w.gain[i] = w.ph[i] / run.d;
  bool unchanged = true, within = true;
  QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j)
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
      const double v = w.p[colmajor(i, j, dim)] - w.ph[j] * w.gain[i];
      unchanged = unchanged && same_bits(&v, &V[colmajor(i, j, dim)], 1);
      within &= std::fabs(v) < sparse_limit;
      V[colmajor(i, j, dim)] = v;
    }
  // No guard on d <= 0, unlike tvar's filter, which stops at failed_loglik: the variance
  // model's filter is defined to let ln d (NaN or -Inf) flow into the log-likelihood.
  run.log_d = std::log(run.d);
  run.steady = unchanged;
  run.sparse = run.sparse_model && within;
}

// One time point of the filter: the prediction, then e = z - H xp1, the covariance update and
// x = xp1 + K e for a used observation, or the prediction carried over for a missing one. With
// Trend the model is the trend model of the order.
//
// The covariance recursion does not involve the observations. When an update returns V bit for
// bit unchanged, every following used observation would recompute the same P, d, K, ln d and V,
// so those are kept from the last step instead ("steady") until a missing observation changes V.
// Only the mean recursion then runs; the results are identical to recomputing.
template <int Order, bool Trend>
QUAVLEN_INLINE void filter_step(double zt, const ModelView& md, double tau2, double* x,
                                double* V, const FilterView& w, Running& run) {
  const int dim = Order > 0 ? Order : md.m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  predict<Order, Trend>(md, tau2, x, V, w, run);
  if (md.zlow < zt && zt < md.zhigh) {
    double e = zt;
    QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j) e = e - w.xp1[j] * md.H[j];
    if (!run.steady) update_covariance<Order, Trend>(md, V, w, run);
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) x[i] = w.gain[i] * e + w.xp1[i];
    run.sum_std_innov = run.sum_std_innov + e * e / run.d;
    run.sum_log_d = run.sum_log_d + run.log_d;
    ++run.used;
  } else {
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) x[i] = w.xp1[i];
    bool within = true;
    QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) {
      V[k] = w.p[k];
      within &= std::fabs(V[k]) < sparse_limit;
    }
    run.steady = false;
    run.sparse = run.sparse_model && within;
  }
}

// sigma2 and the log-likelihood from the running sums.
inline void finish(const Running& run, double* loglik, double* sigma2) {
  *sigma2 = run.sum_std_innov / run.used;
  *loglik = -0.5 * ((*sigma2 + log_two_pi) * run.used + run.sum_log_d);
}

// x (dim) and V (dim x dim) to state k of `saved`.
inline void save_state(const CheckpointView& saved, std::int64_t k, int dim, const double* x,
                       const double* V) {
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  double* state = saved.states + k * (dim + msq);
  for (int i = 0; i < dim; ++i) state[i] = x[i];
  for (std::int64_t i = 0; i < msq; ++i) state[dim + i] = V[i];
}

// One filter run: the steps in time order, the states saved at their time points and, with
// `stored`, the moments stored.
template <int Order, bool Trend>
inline void filter_run(const ModelView& model, double tau2, double* x, double* V,
                       const SeriesView* stored, const FilterView& w, double* loglik,
                       double* sigma2, const CheckpointView& saved) {
  // A copy the loops keep in registers: no store of the run can reach it.
  const ModelView md = model;
  const int dim = Order > 0 ? Order : md.m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  const std::int64_t nt = md.nt;
  Running run = start_running<Trend>(V, msq, tau2);
  std::int64_t next_saved = saved.every > 0 ? 0 : nt;
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) w.gq[i] = md.G[i] * tau2;

  for (std::int64_t t = 0; t < nt; ++t) {
    if (t == next_saved) {
      save_state(saved, t / saved.every, dim, x, V);
      next_saved += saved.every;
    }
    filter_step<Order, Trend>(md.z[t], md, tau2, x, V, w, run);
    if (stored != nullptr) {
      double* xp = slice(stored->xps, dim, t);
      double* xf = slice(stored->xfs, dim, t);
      double* vp = slice(stored->vps, msq, t);
      double* vf = slice(stored->vfs, msq, t);
      QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
        xp[i] = w.xp1[i];
        xf[i] = x[i];
      }
      QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) {
        vp[k] = w.p[k];
        vf[k] = V[k];
      }
    }
  }
  finish(run, loglik, sigma2);
}

// The model with F, G and H copied into the locals f, g, h of a fixed order, which the compiler
// knows no other pointer reaches.
template <int Order>
struct LocalModel {
  double f[Order * Order], g[Order], h[Order];
  ModelView view;
  explicit LocalModel(const ModelView& md) : view(md) {
    for (int k = 0; k < Order * Order; ++k) f[k] = md.F[k];
    for (int k = 0; k < Order; ++k) {
      g[k] = md.G[k];
      h[k] = md.H[k];
    }
    view.F = f;
    view.G = g;
    view.H = h;
    view.m = Order;
  }
};

// Work storage and state of one lane of a fixed order, in locals.
template <int Order>
struct Lane {
  double x[Order], V[Order * Order];
  double fv[Order * Order] = {}, p[Order * Order] = {}, xp1[Order] = {}, gq[Order] = {};
  double ph[Order] = {}, gain[Order] = {};
  Running run;
  FilterView work() { return FilterView{fv, p, xp1, gq, ph, gain}; }
};

// Lanes filters of the trend model of a fixed order from the same state, one per tau2 of `runs`
// (which has Lanes of them), advanced together one time point at a time: their steps are
// independent, so each one's chain of dependent operations overlaps the others'. Every lane is
// the run filter_run makes alone.
template <int Order, int Lanes>
void filter_lanes(const ModelView& model, const double* x0, const double* V0,
                  const CandidateRuns& runs) {
  const ModelView md = model;  // as in filter_run
  constexpr int msq = Order * Order;
  constexpr bool trend = Order >= 2;
  Lane<Order> lane[Lanes];
  FilterView work[Lanes];
  for (int k = 0; k < Lanes; ++k) {
    for (int i = 0; i < Order; ++i) lane[k].x[i] = x0[i];
    for (int i = 0; i < msq; ++i) lane[k].V[i] = V0[i];
    lane[k].run = start_running<trend>(lane[k].V, msq, runs.tau2[k]);
    work[k] = lane[k].work();
    for (int i = 0; i < Order; ++i) work[k].gq[i] = md.G[i] * runs.tau2[k];
  }
  const std::int64_t every = runs.saved[0].every, nt = md.nt;
  std::int64_t next_saved = every > 0 ? 0 : nt;
  for (std::int64_t t = 0; t < nt; ++t) {
    if (t == next_saved) {
      for (int k = 0; k < Lanes; ++k)
        save_state(runs.saved[k], t / every, Order, lane[k].x, lane[k].V);
      next_saved += every;
    }
    const double zt = md.z[t];
    QUAVLEN_UNROLL(9) for (int k = 0; k < Lanes; ++k)
      filter_step<Order, trend>(zt, md, runs.tau2[k], lane[k].x, lane[k].V, work[k],
                                lane[k].run);
  }
  for (int k = 0; k < Lanes; ++k) finish(lane[k].run, &runs.loglik[k], &runs.sigma2[k]);
}

// The fixed-size instance keeps the model, the state and the work arrays in locals, which the
// compiler knows no other pointer reaches; x and V are copied in and out unchanged.
template <int Order>
void filter_fixed(const ModelView& md, double tau2, double* x, double* V,
                  const SeriesView* stored, double* loglik, double* sigma2,
                  const CheckpointView& saved) {
  constexpr int msq = Order * Order;
  const LocalModel<Order> local_model(md);
  const ModelView& lm = local_model.view;
  double xl[Order], vl[msq];
  double fv[msq] = {}, p[msq] = {}, xp1[Order] = {}, gq[Order] = {}, ph[Order] = {},
         gain[Order] = {};
  for (int k = 0; k < msq; ++k) vl[k] = V[k];
  for (int k = 0; k < Order; ++k) xl[k] = x[k];
  const FilterView local{fv, p, xp1, gq, ph, gain};
  if (Order >= 2 && is_trend_model<Order>(lm.F, lm.G, lm.H))
    filter_run<Order, Order >= 2>(lm, tau2, xl, vl, stored, local, loglik, sigma2, saved);
  else
    filter_run<Order, false>(lm, tau2, xl, vl, stored, local, loglik, sigma2, saved);
  for (int k = 0; k < msq; ++k) V[k] = vl[k];
  for (int k = 0; k < Order; ++k) x[k] = xl[k];
}

#if defined(__GNUC__)
// Two lanes of order 3 in the two halves of a 128-bit vector: every operation of the vector step
// is the IEEE operation of each lane, so a lane's values are those of its scalar step.
typedef double lane_pair __attribute__((vector_size(16)));

// The state of two filters of order 3 packed into the halves of vectors, and their vector step.
struct PackedPair3 {
  static constexpr int dim = 3, msq = 9;
  lane_pair x[dim], V[msq], sum_std_innov, sum_log_d, d, log_d;

  static lane_pair both(double a) { return lane_pair{a, a}; }

  void pack(const Lane<dim>* lane) {
    for (int i = 0; i < dim; ++i) x[i] = lane_pair{lane[0].x[i], lane[1].x[i]};
    for (int i = 0; i < msq; ++i) V[i] = lane_pair{lane[0].V[i], lane[1].V[i]};
    sum_std_innov = lane_pair{lane[0].run.sum_std_innov, lane[1].run.sum_std_innov};
    sum_log_d = lane_pair{lane[0].run.sum_log_d, lane[1].run.sum_log_d};
  }

  void unpack(Lane<dim>* lane) const {
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < dim; ++i) lane[k].x[i] = x[i][k];
      for (int i = 0; i < msq; ++i) lane[k].V[i] = V[i][k];
      lane[k].run.sum_std_innov = sum_std_innov[k];
      lane[k].run.sum_log_d = sum_log_d[k];
      lane[k].run.d = d[k];
      lane[k].run.log_d = log_d[k];
      lane[k].run.steady = false;
    }
  }

  // One used observation zt with the trend prediction in both lanes, the operations of
  // filter_step's; returns per lane whether every element of the new V lies within
  // sparse_limit (nonzero) or not (zero).
  QUAVLEN_INLINE auto step(double zt, const double* F, const double* H, lane_pair t2, double r) {
    lane_pair xp1[dim];
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
      lane_pair sum = both(0.0);
      QUAVLEN_UNROLL(9) for (int l = 0; l < dim; ++l) sum += both(F[colmajor(i, l, dim)]) * x[l];
      xp1[i] = sum;
    }
    // trend_predict, lane by lane.
    lane_pair fv[msq], p[msq];
    QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j) {
      fv[colmajor(0, j, dim)] = both(3.0) * V[colmajor(0, j, dim)] +
                                both(-3.0) * V[colmajor(1, j, dim)] + V[colmajor(2, j, dim)];
      QUAVLEN_UNROLL(9) for (int i = 1; i < dim; ++i)
        fv[colmajor(i, j, dim)] = V[colmajor(i - 1, j, dim)];
    }
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
      p[colmajor(i, 0, dim)] = both(3.0) * fv[colmajor(i, 0, dim)] +
                               both(-3.0) * fv[colmajor(i, 1, dim)] + fv[colmajor(i, 2, dim)];
      QUAVLEN_UNROLL(9) for (int j = 1; j < dim; ++j)
        p[colmajor(i, j, dim)] = fv[colmajor(i, j - 1, dim)];
    }
    p[0] = p[0] + t2;
    lane_pair e = both(zt);
    QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j) e = e - xp1[j] * both(H[j]);
    d = both(r) + p[0];
    lane_pair gain[dim];
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) gain[i] = p[i] / d;
    const lane_pair limit = both(sparse_limit);
    auto inside = limit < limit;  // all false, then true where every element is within
    inside = ~inside;
    QUAVLEN_UNROLL(9) for (int j = 0; j < dim; ++j)
      QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) {
        const lane_pair v = p[colmajor(i, j, dim)] - p[j] * gain[i];
        inside &= (v < limit) & (v > -limit);
        V[colmajor(i, j, dim)] = v;
      }
    log_d = lane_pair{std::log(d[0]), std::log(d[1])};
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) x[i] = gain[i] * e + xp1[i];
    sum_std_innov = sum_std_innov + e * e / d;
    sum_log_d = sum_log_d + log_d;
    return inside;
  }
};

// Two filters of the trend model of order 3 (as filter_lanes with two lanes). While both lanes
// take a used observation with the trend prediction, they advance together in one vector step,
// which writes the values filter_step writes (it only never declares a lane steady, which order 3
// does not reach: its covariance keeps changing in the last bits); any other time point goes
// through filter_step lane by lane.
void filter_pair3(const ModelView& model, const double* x0, const double* V0,
                  const CandidateRuns& runs) {
  const ModelView md = model;  // as in filter_run
  constexpr int dim = PackedPair3::dim, msq = PackedPair3::msq;
  const double* tau2 = runs.tau2;
  const CheckpointView* saved = runs.saved;
  Lane<dim> lane[2];
  FilterView work[2];
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < dim; ++i) lane[k].x[i] = x0[i];
    for (int i = 0; i < msq; ++i) lane[k].V[i] = V0[i];
    lane[k].run = start_running<true>(lane[k].V, msq, tau2[k]);
    work[k] = lane[k].work();
    for (int i = 0; i < dim; ++i) work[k].gq[i] = md.G[i] * tau2[k];
  }
  // The vector state, valid while `packed`.
  PackedPair3 pair;
  const lane_pair t2 = {tau2[0], tau2[1]};
  bool packed = false;

  const std::int64_t every = saved[0].every, nt = md.nt;
  std::int64_t next_saved = every > 0 ? 0 : nt;
  for (std::int64_t t = 0; t < nt; ++t) {
    if (t == next_saved) {
      if (packed) pair.unpack(lane);
      packed = false;
      for (int k = 0; k < 2; ++k) save_state(saved[k], t / every, dim, lane[k].x, lane[k].V);
      next_saved += every;
    }
    const double zt = md.z[t];
    const bool vector_step = md.zlow < zt && zt < md.zhigh && lane[0].run.sparse &&
                             lane[1].run.sparse && (packed || (!lane[0].run.steady &&
                                                               !lane[1].run.steady));
    if (!vector_step) {
      if (packed) pair.unpack(lane);
      packed = false;
      for (int k = 0; k < 2; ++k)
        filter_step<dim, true>(zt, md, tau2[k], lane[k].x, lane[k].V, work[k], lane[k].run);
      continue;
    }
    if (!packed) pair.pack(lane);
    packed = true;
    const auto inside = pair.step(zt, md.F, md.H, t2, md.r);
    for (int k = 0; k < 2; ++k) {
      ++lane[k].run.used;
      lane[k].run.sparse = lane[k].run.sparse_model && inside[k] != 0;
    }
  }
  if (packed) pair.unpack(lane);
  for (int k = 0; k < 2; ++k) finish(lane[k].run, &runs.loglik[k], &runs.sigma2[k]);
}
#endif

}  // namespace

// Order 1 advances four candidates together (its covariance soon stops changing and the mean
// recursion is a short chain of dependent operations), order 2 two. The scalar step of order 3
// is bound by the number of its operations, not by their latency, and gains nothing from
// company; two lanes in one vector (filter_pair3) do.
int candidates_together(int m) {
#if defined(__GNUC__)
  return m == 1 ? 4 : 2;
#else
  return m == 1 ? 4 : m == 2 ? 2 : 1;
#endif
}

namespace {

template <int Order>
void candidates_fixed(const ModelView& md, const double* x0, const double* V0,
                      const CandidateRuns& runs) {
  const LocalModel<Order> local_model(md);
  const ModelView& lm = local_model.view;
  const int together = candidates_together(Order);
  for (int first = 0; first < runs.count;) {
    const int lanes = runs.count - first < together ? runs.count - first : together;
    const CandidateRuns group{lanes, runs.tau2 + first, runs.loglik + first, runs.sigma2 + first,
                              runs.saved + first};
    auto run = [&](auto size) {
      constexpr int Lanes = decltype(size)::value;
#if defined(__GNUC__)
      if constexpr (Order == 3 && Lanes == 2) {
        filter_pair3(lm, x0, V0, group);
        return;
      }
#endif
      filter_lanes<Order, Lanes>(lm, x0, V0, group);
    };
    // A group size, not a model order: written out here rather than through
    // dispatch_fixed_size, whose call GCC inlines differently into this loop.
    switch (lanes) {
      case 1:
        run(std::integral_constant<int, 1>{});
        break;
      case 2:
        run(std::integral_constant<int, 2>{});
        break;
      case 3:
        run(std::integral_constant<int, 3>{});
        break;
      default:
        run(std::integral_constant<int, 4>{});
        break;
    }
    first += lanes;
  }
}

}  // namespace

void tvvfilt(const ModelView& model, double tau2, double* x, double* V, const SeriesView* stored,
             const FilterView& work, double* loglik, double* sigma2,
             const CheckpointView& saved) {
  dispatch_fixed_size<3>(model.m, [&](auto order) {
    constexpr int Order = decltype(order)::value;
    if constexpr (Order > 0)
      filter_fixed<Order>(model, tau2, x, V, stored, loglik, sigma2, saved);
    else
      filter_run<0, false>(model, tau2, x, V, stored, work, loglik, sigma2, saved);
  });
}

void tvvfilt_candidates(const ModelView& model, const double* x0, const double* V0,
                        const CandidateRuns& runs, const RunWork& work) {
  const int m = model.m;
  const double *F = model.F, *G = model.G, *H = model.H;
  const bool lanes = m >= 1 && m <= 3 && (m == 1 || (m == 2 ? is_trend_model<2>(F, G, H)
                                                            : is_trend_model<3>(F, G, H)));
  if (lanes) {
    dispatch_fixed_size<3>(m, [&](auto order) {
      constexpr int Order = decltype(order)::value;
      if constexpr (Order > 0) candidates_fixed<Order>(model, x0, V0, runs);
    });
    return;
  }
  const std::int64_t msq = static_cast<std::int64_t>(m) * m;
  for (int k = 0; k < runs.count; ++k) {
    for (int i = 0; i < m; ++i) work.x[i] = x0[i];
    for (std::int64_t i = 0; i < msq; ++i) work.V[i] = V0[i];
    tvvfilt(model, runs.tau2[k], work.x, work.V, nullptr, work.filter, &runs.loglik[k],
            &runs.sigma2[k], runs.saved[k]);
  }
}

}  // namespace quavlen::tvvar
