// libFuzzer target for tvaromp, the time-varying AR model (16 arguments).

#include "fuzz_common.h"
#include "init/routines.h"

using namespace quavlen_fuzz;

namespace {

struct Outputs {
  CallerArray<double> arcoef, parcor;
  double tau2, sigma2, loglik, aic;
  Outputs(std::int64_t coefs, double tau2_in)
      : arcoef(coefs), parcor(coefs), tau2(tau2_in), sigma2(sentinel()), loglik(sentinel()),
        aic(sentinel()) {}
  bool equals(const Outputs& o) const {
    return arcoef.equals(o.arcoef) && parcor.equals(o.parcor) && same_bits(tau2, o.tau2) &&
           same_bits(sigma2, o.sigma2) && same_bits(loglik, o.loglik) && same_bits(aic, o.aic);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_default_threads(7);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const int n = in.size(240);
  int k = in.int32({0, 1}, 6);
  const int m = in.int32({1, 2}, 2);
  const int nspan = in.int32({1}, 24);
  const int igrid = in.int32({0}, 1);
  const int nmark = in.size(6);
  const double tau0 = in.real(0.0, 0.1), dtau = in.real(0.0, 0.01);
  const double tau2_in = in.real(0.0, 1.0);
  const int threads = in.pick(2, 7);

  // Domain: nspan >= 1, k >= 0, m in {1, 2}, nb = n div nspan > k div nspan, k m fits an int.
  auto in_domain = [&] {
    if (nspan < 1 || k < 0 || (m != 1 && m != 2)) return false;
    const int nb = n / nspan;
    return nb > k / nspan && std::int64_t{k} * m <= INT_MAX;
  };
  // A call that would run with a large state is given a smaller order; one whose block arrays
  // the heap refuses returns at once and keeps its order.
  if (in_domain()) {
    const double K = static_cast<double>(k) * m, nb = n / nspan;
    if (8.0 * K * K * nb <= static_cast<double>(kHeapLimitBytes) && 20.0 * nb * K * K * K > kWorkLimit)
      k %= 5;
  }
  const bool valid = in_domain();
  if (verbose())
    std::fprintf(stderr, "tvaromp n=%d k=%d m=%d nspan=%d igrid=%d nmark=%d tau0=%a dtau=%a tau2=%a threads=%d\n",
                 n, k, m, nspan, igrid, nmark, tau0, dtau, tau2_in, threads);
  const std::int64_t nb = nspan >= 1 && n >= 0 ? n / nspan : 0;
  // arcoef and parcor are k x nb; an out-of-domain call may write neither, so it gets arrays of
  // that size only while they are small enough to allocate (none otherwise).
  const double cells = static_cast<double>(k) * static_cast<double>(nb);
  const std::int64_t coefs = k > 0 && nb > 0 && cells <= 1e6 ? std::int64_t{k} * nb : 0;

  CallerArray<double> y(n);
  in.series(y.data(), y.size());
  CallerArray<int> mark(nmark);
  // Marks mostly at positions of the series, and at every edge value.
  const std::int64_t reach = std::int64_t{n > 0 ? n : 0} + (nspan > 0 ? nspan : 0);
  const int mark_max = static_cast<int>(std::clamp<std::int64_t>(reach, 1, INT_MAX));
  for (std::int64_t i = 0; i < mark.size(); ++i) mark[i] = in.int32({0, 1}, mark_max);
  const std::vector<double> y0 = y.copy();
  const std::vector<int> mark0 = mark.copy();
  CallerArray<int> ints(6);
  CallerArray<double> reals(2);
  const int iv[] = {n, k, m, nspan, igrid, nmark};
  for (int i = 0; i < 6; ++i) ints[i] = iv[i];
  reals[0] = tau0;
  reals[1] = dtau;
  const std::vector<int> ints0 = ints.copy();
  const std::vector<double> reals0 = reals.copy();

  auto call = [&](Outputs& o) {
    tvaromp(y.data(), &ints[0], &ints[1], &ints[2], &ints[3], &ints[4], &ints[5], mark.data(),
            &reals[0], &reals[1], &o.tau2, &o.sigma2, &o.loglik, &o.aic, o.arcoef.data(),
            o.parcor.data());
    require(y.equals(y0) && mark.equals(mark0) && ints.equals(ints0) && reals.equals(reals0),
            "inputs unchanged");
  };

  set_call_threads(1);
  Outputs one(coefs, tau2_in);
  call(one);
  const bool refused = std::isnan(one.sigma2) && std::isnan(one.loglik) && std::isnan(one.aic) &&
                       same_bits(one.tau2, tau2_in) && one.arcoef.untouched() &&
                       one.parcor.untouched();
  if (!valid) {
    require(refused, "out of domain: NaN scalars, tau2 and coefficients untouched");
    return 0;
  }
  if (!refused) {
    require(!is_sentinel(one.sigma2) && !is_sentinel(one.loglik) && !is_sentinel(one.aic),
            "scalars written");
    require(one.arcoef.untouched_count() == 0 && one.parcor.untouched_count() == 0,
            "every coefficient written");
  }

  set_call_threads(threads);
  Outputs several(coefs, tau2_in);
  call(several);
  require(one.equals(several), "same results on one and several threads");
  return 0;
}
