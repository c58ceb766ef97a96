// Fixed-interval smoother of the variance model, backward in time:
//   A_t     = Vf_t F' Vp_(t+1)^-   (generalised inverse)
//   xs_t    = xf_t + A_t (xs_(t+1) - xp_(t+1))
//   Vs_t    = Vf_t + A_t (Vs_(t+1) - Vp_(t+1)) A_t'
// Each time point is two steps: the gain (gain_step), which does not depend on the backward
// recursion, and the mean and covariance recursion (sweep_step). The fused run does both per time
// point; for orders 2 and 3 over long series the gains of all time points are formed in parallel
// first and the sweep then runs alone on the calling thread. Orders 1, 2 and 3 run through
// fixed-size instances of the same loops, bit-identical to the general one.

#include <cstdint>

#include "core/constants.h"
#include "linalg/linalg.h"
#include "linalg/products.h"
#include "tvvar/tvvar.h"

namespace quavlen::tvvar {
namespace {

// Gains of orders 2 and 3 per thread when they are formed in parallel before the backward sweep,
// enough for a thread to pay for its start. A scalar gain (order 1) costs less to form than to
// store and reload: order 1 always runs fused.
constexpr std::int64_t gain_grain = 1 << 15;

// Stored and smoothed moments of time point t and of t + 1, the inputs and outputs of one step.
struct Moments {
  const double* xf;
  const double* vf;
  const double* xp_next;
  const double* vp_next;
  const double* xs_next;
  const double* vs_next;
  double* xs;
  double* vs;
};
inline Moments moments(const SeriesView& s, int dim, std::int64_t msq, std::int64_t t) {
  return {slice(s.xfs, dim, t),     slice(s.vfs, msq, t),     slice(s.xps, dim, t + 1),
          slice(s.vps, msq, t + 1), slice(s.xss, dim, t + 1), slice(s.vss, msq, t + 1),
          slice(s.xss, dim, t),     slice(s.vss, msq, t)};
}

// A filtered covariance with a diagonal element above the negligible variance gets a gain.
template <int Order>
QUAVLEN_INLINE bool informative(const double* vf, int m) {
  const int dim = Order > 0 ? Order : m;
  int count = 0;
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i)
    if (vf[colmajor(i, i, dim)] > negligible_variance) ++count;
  return count > 0;
}

// The last time point, and one without a gain, keep their filtered moments.
template <int Order>
QUAVLEN_INLINE void keep_filtered(const double* xf, const double* vf, double* xs, double* vs,
                                  int m) {
  const int dim = Order > 0 ? Order : m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) xs[i] = xf[i];
  QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) vs[k] = vf[k];
}

// Inputs of the gain or covariance last formed (null: none yet). Where the filter has reached its
// steady state, vfs_t, vps_(t+1) and vss_(t+1) repeat bit for bit from one time point to the
// next, and then the gain and the covariance already formed are the ones a recomputation would
// give; they are reused instead.
struct Formed {
  const double* vf = nullptr;
  const double* vp = nullptr;
  const double* vs = nullptr;
};

// A_t = (vfs_t F') Pinv(vps_(t+1)) into w.gain, unless w.gain already holds the gain of the same
// inputs; false when it does. w.pinv and w.b are scratch.
template <int Order>
QUAVLEN_INLINE bool gain_step(const double* F, int m, const double* vf, const double* vp_next,
                              const SmootherView& w, Formed& formed) {
  const int dim = Order > 0 ? Order : m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  if (formed.vf != nullptr && same_bits(vf, formed.vf, msq) &&
      same_bits(vp_next, formed.vp, msq))
    return false;
  QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) w.pinv[k] = vp_next[k];
  linalg::syminv(w.pinv, dim, w.pivot);
  linalg::multiply_transposed(vf, F, w.b, dim);
  linalg::multiply(w.b, w.pinv, w.gain, dim);
  formed.vf = vf;
  formed.vp = vp_next;
  return true;
}

// xs_t and vs_t from the gain in w.gain and the moments of t + 1. w.w and w.b are scratch; w.u
// keeps the last covariance formed, which is reused when its inputs repeat: vss_(t+1) is
// compared here, and the caller tells whether vfs_t and vps_(t+1) are known to repeat those of
// `formed` (the fused run, which forgets the covariance whenever it forms a new gain) or have to
// be compared too.
template <int Order>
QUAVLEN_INLINE void sweep_step(int m, const Moments& a, const SmootherView& w, Formed& formed,
                               bool gain_inputs_known) {
  const int dim = Order > 0 ? Order : m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  const double* gain = w.gain;
  // A fixed order forms the new mean and covariance in arrays of its own frame, which the
  // compiler knows no stored array aliases; the general code in the work storage.
  constexpr std::int64_t local_size = Order > 0 ? Order * Order : 1;
  double local_w[local_size], local_b[local_size], local_u[local_size];
  double* mean = Order > 0 ? local_w : w.w;
  double* b = Order > 0 ? local_b : w.b;
  double* u = Order > 0 ? local_u : w.u;
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) mean[i] = a.xf[i];
  QUAVLEN_UNROLL(9) for (int c = 0; c < dim; ++c) {
    const double delta = a.xs_next[c] - a.xp_next[c];
    QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i)
      mean[i] = gain[colmajor(i, c, dim)] * delta + mean[i];
  }
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i) a.xs[i] = mean[i];

  if (formed.vs != nullptr && same_bits(a.vs_next, formed.vs, msq) &&
      (gain_inputs_known ||
       (same_bits(a.vf, formed.vf, msq) && same_bits(a.vp_next, formed.vp, msq)))) {
    QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) a.vs[k] = w.u[k];
    return;
  }
  // b = A (Vs_(t+1) - Vp_(t+1)), accumulated from zero; then u = Vf_t + b A'.
  QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) b[k] = 0.0;
  QUAVLEN_UNROLL(9) for (int c = 0; c < dim; ++c)
    QUAVLEN_UNROLL(9) for (int l = 0; l < dim; ++l) {
      const double delta = a.vs_next[colmajor(l, c, dim)] - a.vp_next[colmajor(l, c, dim)];
      QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i)
        b[colmajor(i, c, dim)] = gain[colmajor(i, l, dim)] * delta + b[colmajor(i, c, dim)];
    }
  QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) u[k] = a.vf[k];
  QUAVLEN_UNROLL(9) for (int c = 0; c < dim; ++c)
    QUAVLEN_UNROLL(9) for (int l = 0; l < dim; ++l)
      QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i)
        u[colmajor(i, c, dim)] =
            b[colmajor(i, l, dim)] * gain[colmajor(c, l, dim)] + u[colmajor(i, c, dim)];
  // Cancellation can leave a slightly negative variance; only the diagonal is clipped.
  QUAVLEN_UNROLL(9) for (int i = 0; i < dim; ++i)
    if (u[colmajor(i, i, dim)] < 0.0) u[colmajor(i, i, dim)] = 0.0;
  QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) a.vs[k] = u[k];
  if constexpr (Order > 0) {
    QUAVLEN_UNROLL(9) for (std::int64_t k = 0; k < msq; ++k) w.u[k] = u[k];
  }
  formed = Formed{a.vf, a.vp_next, a.vs_next};
}

// Work storage of a fixed order in locals, with a copy of F when the gains are formed.
template <int Order>
struct LocalWork {
  double f[Order * Order] = {};
  double pinv[Order * Order] = {}, b[Order * Order] = {}, gain[Order * Order] = {};
  double u[Order * Order] = {}, w[Order] = {};
  int pivot[Order] = {};
  LocalWork() = default;
  explicit LocalWork(const double* F) {
    for (int k = 0; k < Order * Order; ++k) f[k] = F[k];
  }
  SmootherView work() { return SmootherView{pinv, b, gain, u, w, pivot}; }
};
template <>
struct LocalWork<0> {
  explicit LocalWork(const double*) {}
};

// Gain and sweep at every time point, backward from nt - 2. A fixed order works on locals (which
// the compiler then knows no stored array aliases), the general code on the caller's storage.
template <int Order>
void fused_run(const double* model, int m, std::int64_t nt, const SeriesView& s,
               const SmootherView& general) {
  LocalWork<Order> local(model);
  const double* F = model;
  SmootherView w = general;
  if constexpr (Order > 0) {
    F = local.f;
    w = local.work();
  }
  const int dim = Order > 0 ? Order : m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;
  keep_filtered<Order>(slice(s.xfs, dim, nt - 1), slice(s.vfs, msq, nt - 1),
                       slice(s.xss, dim, nt - 1), slice(s.vss, msq, nt - 1), dim);
  Formed gain, covariance;
  for (std::int64_t t = nt - 2; t >= 0; --t) {
    const Moments a = moments(s, dim, msq, t);
    if (!informative<Order>(a.vf, dim)) {
      keep_filtered<Order>(a.xf, a.vf, a.xs, a.vs, dim);
      continue;
    }
    if (gain_step<Order>(F, dim, a.vf, a.vp_next, w, gain)) covariance = Formed{};
    sweep_step<Order>(dim, a, w, covariance, true);
  }
}

// vss(., ., t) keeps the gain A_t of time point t (below nt - 1) from the gain phase until the
// sweep reads it and writes the smoothed covariance of t in its place.
inline double* gain_kept_in_vss(const SeriesView& s, std::int64_t msq, std::int64_t t) {
  return slice(s.vss, msq, t);
}

// Gain phase over time points [begin, end): each gain into vss. Within a block a gain whose
// inputs repeat is copied, as the fused run reuses it.
template <int Order>
void gains_block(const double* F, const SeriesView& s, std::int64_t begin, std::int64_t end) {
  constexpr int msq = Order * Order;
  LocalWork<Order> local(F);
  const SmootherView w = local.work();
  Formed gain;
  for (std::int64_t t = begin; t < end; ++t) {
    const double* vf = slice(s.vfs, msq, t);
    if (!informative<Order>(vf, Order)) continue;
    gain_step<Order>(local.f, Order, vf, slice(s.vps, msq, t + 1), w, gain);
    double* kept = gain_kept_in_vss(s, msq, t);
    QUAVLEN_UNROLL(9) for (int k = 0; k < msq; ++k) kept[k] = w.gain[k];
  }
}

// The sweep over gains kept in vss.
template <int Order>
void sweep_kept_gains(std::int64_t nt, const SeriesView& s) {
  constexpr int msq = Order * Order;
  LocalWork<Order> local;
  const SmootherView w = local.work();
  keep_filtered<Order>(slice(s.xfs, Order, nt - 1), slice(s.vfs, msq, nt - 1),
                       slice(s.xss, Order, nt - 1), slice(s.vss, msq, nt - 1), Order);
  Formed covariance;
  for (std::int64_t t = nt - 2; t >= 0; --t) {
    const Moments a = moments(s, Order, msq, t);
    if (!informative<Order>(a.vf, Order)) {
      keep_filtered<Order>(a.xf, a.vf, a.xs, a.vs, Order);
      continue;
    }
    const double* kept = gain_kept_in_vss(s, msq, t);
    QUAVLEN_UNROLL(9) for (int k = 0; k < msq; ++k) w.gain[k] = kept[k];
    sweep_step<Order>(Order, a, w, covariance, false);
  }
}

template <int Order>
void smooth(const double* F, int m, std::int64_t nt, const SeriesView& s,
            const SmootherView& work) {
  if constexpr (Order == 0) {
    fused_run<0>(F, m, nt, s, work);
  } else {
    const int team = Order >= 2 ? team_size(nt - 1, gain_grain, thread_limit()) : 1;
    if (team <= 1) {
      fused_run<Order>(F, Order, nt, s, work);
      return;
    }
    run_team(team, [&](int thread, int threads) {
      const Block block = static_block(nt - 1, thread, threads);
      gains_block<Order>(F, s, block.begin, block.end);
    });
    sweep_kept_gains<Order>(nt, s);
  }
}

}  // namespace

void tvvsmth(const double* F, int m, std::int64_t nt, const SeriesView& series,
             const SmootherView& work) {
  if (nt < 1 || m < 1) return;
  dispatch_fixed_size<3>(
      m, [&](auto order) { smooth<decltype(order)::value>(F, m, nt, series, work); });
}

}  // namespace quavlen::tvvar
