// Fixed-interval smoother of the variance model, backward in time:
//   A_t     = Vf_t F' Vp_(t+1)^-   (generalised inverse)
//   xs_t    = xf_t + A_t (xs_(t+1) - xp_(t+1))
//   Vs_t    = Vf_t + A_t (Vs_(t+1) - Vp_(t+1)) A_t'
// Orders 1, 2 and 3 run through fixed-size instances of the same loops, bit-identical to the
// general one. The gain A_t does not depend on the backward recursion, so for orders 2 and 3 over
// long series the gains are formed in parallel first and only the mean and covariance recursion
// runs backward on the calling thread.

#include <cstdint>
#include <initializer_list>  // core.h iterates over a braced list

#include "core/core.h"
#include "linalg/linalg.h"
#include "tvvar/tvvar.h"

namespace quavlen::tvvar {
namespace {

// A filtered variance at most this large counts as zero: such a time point keeps its filtered
// moments.
constexpr double negligible_variance = 1e-12;

// The gain depends only on vfs_t and vps_(t+1), and the new covariance in addition on
// vss_(t+1). Where the filter has reached its steady state these repeat bit for bit from one
// time point to the next, and then the gain (and the covariance) of the previous time point are
// reused instead of recomputed; the results are identical.
template <int Order>
inline void smoother_run(const double* F, int m, std::int64_t nt, const StateSeries& s,
                         const SmootherWork& w) {
  const int dim = Order > 0 ? Order : m;
  const std::int64_t msq = static_cast<std::int64_t>(dim) * dim;

  {
    const double* xf = slice(s.xfs, dim, nt - 1);
    const double* vf = slice(s.vfs, msq, nt - 1);
    double* xs = slice(s.xss, dim, nt - 1);
    double* vs = slice(s.vss, msq, nt - 1);
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) xs[i] = xf[i];
    QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) vs[k] = vf[k];
  }

  // Inputs of the gain and covariance now held in the work storage (null: none yet).
  const double* gain_vf = nullptr;
  const double* gain_vp = nullptr;
  const double* cov_vs = nullptr;

  for (std::int64_t t = nt - 2; t >= 0; --t) {
    const double* xf = slice(s.xfs, dim, t);
    const double* vf = slice(s.vfs, msq, t);
    const double* xp_next = slice(s.xps, dim, t + 1);
    const double* vp_next = slice(s.vps, msq, t + 1);
    const double* xs_next = slice(s.xss, dim, t + 1);
    const double* vs_next = slice(s.vss, msq, t + 1);
    double* xs = slice(s.xss, dim, t);
    double* vs = slice(s.vss, msq, t);

    int informative = 0;
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
      if (at(vf, dim, i, i) > negligible_variance) ++informative;
    if (informative == 0) {
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) xs[i] = xf[i];
      QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) vs[k] = vf[k];
      continue;
    }

    const bool same_gain = gain_vf != nullptr && same_bits(vf, gain_vf, msq) &&
                           same_bits(vp_next, gain_vp, msq);
    if (!same_gain) {
      QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) w.pinv[k] = vp_next[k];
      linalg::syminv(w.pinv, dim);

      multiply_transposed(vf, F, w.b, dim);
      multiply(w.b, w.pinv, w.gain, dim);
      gain_vf = vf;
      gain_vp = vp_next;
      cov_vs = nullptr;
    }

    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) w.w[i] = xf[i];
    QUAVLEN_UNROLL for (int c = 0; c < dim; ++c) {
      const double delta = xs_next[c] - xp_next[c];
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) w.w[i] = at(w.gain, dim, i, c) * delta + w.w[i];
    }

    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) xs[i] = w.w[i];
    if (cov_vs != nullptr && same_bits(vs_next, cov_vs, msq)) {
      QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) vs[k] = w.u[k];
      continue;
    }

    // b now holds A (Vs_(t+1) - Vp_(t+1)), accumulated from zero.
    QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) w.b[k] = 0.0;
    QUAVLEN_UNROLL for (int c = 0; c < dim; ++c)
      QUAVLEN_UNROLL for (int l = 0; l < dim; ++l) {
        const double delta = at(vs_next, dim, l, c) - at(vp_next, dim, l, c);
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
          at(w.b, dim, i, c) = at(w.gain, dim, i, l) * delta + at(w.b, dim, i, c);
      }
    QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) w.u[k] = vf[k];
    QUAVLEN_UNROLL for (int c = 0; c < dim; ++c)
      QUAVLEN_UNROLL for (int l = 0; l < dim; ++l)
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
          at(w.u, dim, i, c) = at(w.b, dim, i, l) * at(w.gain, dim, c, l) + at(w.u, dim, i, c);

    // Cancellation can leave a slightly negative variance; only the diagonal is clipped.
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
      if (at(w.u, dim, i, i) < 0.0) at(w.u, dim, i, i) = 0.0;

    QUAVLEN_UNROLL for (std::int64_t k = 0; k < msq; ++k) vs[k] = w.u[k];
    cov_vs = vs_next;
  }
}

template <int Order>
void smoother_fixed(const double* F, std::int64_t nt, const StateSeries& s) {
  constexpr int msq = Order * Order;
  double f[msq], pinv[msq] = {}, b[msq] = {}, gain[msq] = {}, u[msq] = {}, w[Order] = {};
  for (int k = 0; k < msq; ++k) f[k] = F[k];
  smoother_run<Order>(f, Order, nt, s, SmootherWork{pinv, b, gain, u, w});
}

// From this many time points on, with several threads, the gains are formed in parallel before
// the backward sweep.
constexpr std::int64_t parallel_time_points = 4096;

// A filtered covariance with a diagonal element above the negligible variance gets a gain.
template <int Order>
inline bool informative(const double* vf) {
  QUAVLEN_UNROLL for (int i = 0; i < Order; ++i)
    if (at(vf, Order, i, i) > negligible_variance) return true;
  return false;
}

// The gains A_t = vfs_t F' Pinv(vps_(t+1)) of the time points [begin, end) (all below nt - 1)
// that have one, each written into vss(., ., t), which the sweep overwrites only after reading
// it. The gain does not depend on the backward recursion, so blocks of time points can be done
// on different threads; within a block a gain whose inputs repeat bit for bit is copied.
template <int Order>
void gains_block(const double* F, const StateSeries& s, std::int64_t begin, std::int64_t end) {
  constexpr int msq = Order * Order;
  double f[msq], pinv[msq] = {}, b[msq] = {}, gain[msq] = {};
  for (int k = 0; k < msq; ++k) f[k] = F[k];
  const double* gain_vf = nullptr;
  const double* gain_vp = nullptr;
  for (std::int64_t t = begin; t < end; ++t) {
    const double* vf = slice(s.vfs, msq, t);
    if (!informative<Order>(vf)) continue;
    const double* vp_next = slice(s.vps, msq, t + 1);
    if (gain_vf == nullptr || !same_bits(vf, gain_vf, msq) || !same_bits(vp_next, gain_vp, msq)) {
      QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) pinv[k] = vp_next[k];
      linalg::syminv(pinv, Order);
      multiply_transposed(vf, f, b, Order);
      multiply(b, pinv, gain, Order);
      gain_vf = vf;
      gain_vp = vp_next;
    }
    double* slot = slice(s.vss, msq, t);
    QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) slot[k] = gain[k];
  }
}

// The backward sweep over gains already in vss: the same mean and covariance recursion as
// smoother_run, and the same reuse of a covariance whose inputs repeat bit for bit.
template <int Order>
void sweep_with_gains(std::int64_t nt, const StateSeries& s) {
  constexpr int dim = Order, msq = Order * Order;
  {
    const double* xf = slice(s.xfs, dim, nt - 1);
    const double* vf = slice(s.vfs, msq, nt - 1);
    double* xs = slice(s.xss, dim, nt - 1);
    double* vs = slice(s.vss, msq, nt - 1);
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) xs[i] = xf[i];
    QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) vs[k] = vf[k];
  }
  double gain[msq] = {}, b[msq] = {}, u[msq] = {}, w[dim] = {};
  // Inputs of the covariance now in u (null: none yet).
  const double* cov_vf = nullptr;
  const double* cov_vp = nullptr;
  const double* cov_vs = nullptr;

  for (std::int64_t t = nt - 2; t >= 0; --t) {
    const double* xf = slice(s.xfs, dim, t);
    const double* vf = slice(s.vfs, msq, t);
    const double* xp_next = slice(s.xps, dim, t + 1);
    const double* vp_next = slice(s.vps, msq, t + 1);
    const double* xs_next = slice(s.xss, dim, t + 1);
    const double* vs_next = slice(s.vss, msq, t + 1);
    double* xs = slice(s.xss, dim, t);
    double* vs = slice(s.vss, msq, t);

    if (!informative<Order>(vf)) {
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) xs[i] = xf[i];
      QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) vs[k] = vf[k];
      continue;
    }
    QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) gain[k] = vs[k];

    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) w[i] = xf[i];
    QUAVLEN_UNROLL for (int c = 0; c < dim; ++c) {
      const double delta = xs_next[c] - xp_next[c];
      QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) w[i] = at(gain, dim, i, c) * delta + w[i];
    }
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i) xs[i] = w[i];

    if (cov_vs != nullptr && same_bits(vs_next, cov_vs, msq) && same_bits(vf, cov_vf, msq) &&
        same_bits(vp_next, cov_vp, msq)) {
      QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) vs[k] = u[k];
      continue;
    }

    QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) b[k] = 0.0;
    QUAVLEN_UNROLL for (int c = 0; c < dim; ++c)
      QUAVLEN_UNROLL for (int l = 0; l < dim; ++l) {
        const double delta = at(vs_next, dim, l, c) - at(vp_next, dim, l, c);
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
          at(b, dim, i, c) = at(gain, dim, i, l) * delta + at(b, dim, i, c);
      }
    QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) u[k] = vf[k];
    QUAVLEN_UNROLL for (int c = 0; c < dim; ++c)
      QUAVLEN_UNROLL for (int l = 0; l < dim; ++l)
        QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
          at(u, dim, i, c) = at(b, dim, i, l) * at(gain, dim, c, l) + at(u, dim, i, c);
    QUAVLEN_UNROLL for (int i = 0; i < dim; ++i)
      if (at(u, dim, i, i) < 0.0) at(u, dim, i, i) = 0.0;

    QUAVLEN_UNROLL for (int k = 0; k < msq; ++k) vs[k] = u[k];
    cov_vf = vf;
    cov_vp = vp_next;
    cov_vs = vs_next;
  }
}

// Fixed orders 2 and 3 over many time points: the gains of time points 1..nt-1 in parallel
// (static partition in time order), then the sweep on the calling thread; otherwise the fused
// run.
template <int Order>
void smoother_parallel(const double* F, std::int64_t nt, const StateSeries& s) {
  const int threads = thread_limit();
  if (threads <= 1 || nt < parallel_time_points) {
    smoother_fixed<Order>(F, nt, s);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
    const Block block = static_block(nt - 1, region_thread(), region_threads());
    gains_block<Order>(F, s, block.begin, block.end);
  }
  sweep_with_gains<Order>(nt, s);
}

}  // namespace

void tvvsmth(const double* F, int m, std::int64_t nt, const StateSeries& series,
             const SmootherWork& work) {
  if (nt < 1 || m < 1) return;
  switch (m) {
    case 1:
      // A scalar gain costs less to form than to store and reload: order 1 stays fused.
      smoother_fixed<1>(F, nt, series);
      break;
    case 2:
      smoother_parallel<2>(F, nt, series);
      break;
    case 3:
      smoother_parallel<3>(F, nt, series);
      break;
    default:
      smoother_run<0>(F, m, nt, series, work);
      break;
  }
}

}  // namespace quavlen::tvvar
