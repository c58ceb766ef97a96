// libFuzzer target for tvvaromp, the time-varying variance model (16 arguments).

#include "fuzz_common.h"
#include "init/routines.h"

using namespace quavlen_fuzz;

namespace {

// Calls tvvaromp twice on the same decoded input, first on one thread and then on several, and
// requires bit-identical results. Outputs holds everything a call may write, preset to sentinels
// or, for tau2 and sigma2, to the decoded input values, so that an element left alone can be told
// from a written one. The first result is checked against the domain before the second call is
// made.
struct Outputs {
  CallerArray<double> varest, ystd, zlog, bands, resid;
  int nh;
  double tau2, sigma2, loglik, aic;
  Outputs(std::int64_t n, std::int64_t pairs, double tau2_in, double sigma2_in)
      : varest(pairs), ystd(n), zlog(pairs), bands(pairs * 3), resid(pairs), nh(0x5eed1e55),
        tau2(tau2_in), sigma2(sigma2_in), loglik(sentinel()), aic(sentinel()) {}
  bool arrays_untouched() const {
    return varest.untouched() && ystd.untouched() && zlog.untouched() && bands.untouched() &&
           resid.untouched();
  }
  bool equals(const Outputs& o) const {
    // Scalars are compared by bits, so two refused calls, both with NaN loglik and aic, count as
    // equal where == would not.
    return varest.equals(o.varest) && ystd.equals(o.ystd) && zlog.equals(o.zlog) &&
           bands.equals(o.bands) && resid.equals(o.resid) && nh == o.nh &&
           same_bits(tau2, o.tau2) && same_bits(sigma2, o.sigma2) &&
           same_bits(loglik, o.loglik) && same_bits(aic, o.aic);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(7);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const int n = in.size(400);
  int m = in.int32({1, 2, 3, 4}, 4);
  const double tau0 = in.real(0.0, 0.1);
  const int igrid = in.int32({0}, 1);
  const double dtau = in.real(0.0, 0.01);
  const double tau2_in = in.real(0.0, 1.0), sigma2_in = in.real(0.0, 2.0);
  const int threads = in.pick(2, 7);

  // An odd last value has no pair: n = 7 gives 3 pairs, so varest, zlog and resid hold 3 elements,
  // bands 9 and ystd 7.
  const std::int64_t pairs = n > 0 ? n / 2 : 0;
  // A call that would run with a large state gets a smaller order; one whose stored covariances
  // or smoother work the heap refuses returns at once and keeps its order.
  if (m >= 1) {
    // Computed in double so that a huge m cannot overflow. For n = 400 and m = 10 it is 8 * 10 *
    // max(2000, 41) = 160000 bytes. A reduced order stays within 1 to 4, hence valid: 10 becomes
    // 3.
    const double md = m, largest = 8.0 * md * std::max(md * static_cast<double>(pairs), 4 * md + 1);
    if (largest <= static_cast<double>(kHeapLimitBytes) && 20.0 * (pairs + 1) * md * md * md > kWorkLimit)
      m = 1 + m % 4;
  }
  const bool valid = m >= 1 && n >= 0;
  if (verbose())
    std::fprintf(stderr, "tvvaromp n=%d m=%d tau0=%a igrid=%d dtau=%a tau2=%a sigma2=%a threads=%d\n",
                 n, m, tau0, igrid, dtau, tau2_in, sigma2_in, threads);

  CallerArray<double> y(n);
  in.series(y.data(), y.size());
  const std::vector<double> y0 = y.copy();
  CallerArray<int> ints(3);
  CallerArray<double> reals(2);
  ints[0] = n;
  ints[1] = m;
  ints[2] = igrid;
  reals[0] = tau0;
  reals[1] = dtau;
  const std::vector<int> ints0 = ints.copy();
  const std::vector<double> reals0 = reals.copy();

  auto call = [&](Outputs& o) {
    tvvaromp(y.data(), &ints[0], &ints[1], &reals[0], &ints[2], &reals[1], o.varest.data(),
             o.ystd.data(), o.zlog.data(), &o.nh, o.bands.data(), o.resid.data(), &o.tau2,
             &o.sigma2, &o.loglik, &o.aic);
    require(y.equals(y0) && ints.equals(ints0) && reals.equals(reals0), "inputs unchanged");
  };

  set_call_threads(1);
  Outputs one(n, pairs, tau2_in, sigma2_in);
  call(one);
  // Refusal is read from the outputs alone: an invalid call must look like this, a valid one may.
  const bool refused = std::isnan(one.loglik) && std::isnan(one.aic) && one.nh == 0x5eed1e55 &&
                       same_bits(one.tau2, tau2_in) && same_bits(one.sigma2, sigma2_in) &&
                       one.arrays_untouched();
  if (!valid) {
    require(refused, "out of domain: NaN loglik and aic, nothing else written");
    return 0;
  }
  if (!refused) {
    require(one.nh == pairs, "nh is n / 2");
    require(!is_sentinel(one.loglik) && !is_sentinel(one.aic), "loglik and aic written");
    // With n = 1 there are no pairs yet ystd has one element, and nothing is required of it.
    if (pairs > 0)
      require(one.varest.untouched_count() == 0 && one.ystd.untouched_count() == 0 &&
                  one.zlog.untouched_count() == 0 && one.bands.untouched_count() == 0 &&
                  one.resid.untouched_count() == 0,
              "every element of the output arrays written");
  }

  set_call_threads(threads);
  // Starts from the same tau2 and sigma2 as the first call, since a refused call leaves them in
  // place and equals compares them.
  Outputs several(n, pairs, tau2_in, sigma2_in);
  call(several);
  require(one.equals(several), "same results on one and several threads");
  return 0;
}
