#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/poll.h"
#include "init/routines.h"
#include "particle/particle.h"
#include "particle/pfquant.h"
#include "random/generator_snapshot.h"
#include "random/random.h"
#include "random/random_testing.h"

namespace {

namespace rnd = quavlen::random;
namespace snap = quavlen::test;
using quavlen::particle::Grains;
using quavlen::particle::pfquant;

// Thread counts of the bit-identity table, and grains that give every region all of them however
// small the cloud (the routines' own grains keep a small cloud on one thread).
constexpr int kThreadCounts[] = {1, 2, 3, 4, 7};
constexpr Grains kEveryThread{1, 1, 1};

constexpr double kUntouched = -12345.0;  // caller's value in quant before a call

struct Output {
  std::vector<double> quant;
  double loglik = kUntouched;
};

bool same_bits(const Output& a, const Output& b) {
  return a.quant.size() == b.quant.size() &&
         std::memcmp(a.quant.data(), b.quant.data(), a.quant.size() * sizeof(double)) == 0 &&
         std::memcmp(&a.loglik, &b.loglik, sizeof(double)) == 0;
}

struct TrendArgs {
  std::vector<double> y;
  int npart = 20, noisetype = 0, lag = 2, inittype = 0;
  double obsvar = 0.5, sysvar = 0.2, mixprob = 0.9, mixvar = 4.0, initvar = 3.0;
  double lower = -6.0, upper = 8.0;
  int seed = 17;
};

struct NonlinearArgs {
  std::vector<double> y;
  int npart = 20, lag = 2;
  double obsvar = 1.0, sysvar = 10.0, lower = -25.0, upper = 25.0;
  int seed = 17;
};

Output run_pfiltomp(const TrendArgs& a) {
  const int nobs = static_cast<int>(a.y.size());
  Output out{std::vector<double>(static_cast<std::size_t>(nobs) * 8, kUntouched)};
  pfiltomp(a.y.data(), &nobs, &a.npart, &a.noisetype, &a.lag, &a.inittype, &a.obsvar, &a.sysvar,
           &a.mixprob, &a.mixvar, &a.initvar, &a.lower, &a.upper, &a.seed, out.quant.data(),
           &out.loglik);
  return out;
}

// The filter of either routine called directly with other grains.
Output run_trend_filter(const TrendArgs& a, const Grains& grains) {
  const std::int64_t nobs = static_cast<std::int64_t>(a.y.size());
  Output out{std::vector<double>(static_cast<std::size_t>(nobs) * 8, kUntouched)};
  const double noise[] = {a.sysvar, a.mixprob, a.mixvar};
  const quavlen::particle::TrendParameters model{a.y.data(), nobs,  a.noisetype, a.inittype,
                                                 a.initvar,  noise, &a.obsvar};
  quavlen::particle::with_trend_model(model, [&](auto make_model) {
    quavlen::particle::run_filter(make_model, a.y.data(), nobs, a.npart, a.lag, &a.lower, &a.upper,
                                  a.seed, out.quant.data(), &out.loglik, grains);
  });
  return out;
}

Output run_nonlinear_filter(const NonlinearArgs& a, const Grains& grains) {
  const std::int64_t nobs = static_cast<std::int64_t>(a.y.size());
  Output out{std::vector<double>(static_cast<std::size_t>(nobs) * 8, kUntouched)};
  const auto model = [&] { return quavlen::particle::NonlinearModel(a.obsvar, a.sysvar); };
  quavlen::particle::run_filter(model, a.y.data(), nobs, a.npart, a.lag, &a.lower, &a.upper, a.seed,
                                out.quant.data(), &out.loglik, grains);
  return out;
}

Output run_pftnlomp(const NonlinearArgs& a) {
  const int nobs = static_cast<int>(a.y.size());
  Output out{std::vector<double>(static_cast<std::size_t>(nobs) * 8, kUntouched)};
  pftnlomp(a.y.data(), &nobs, &a.npart, &a.lag, &a.obsvar, &a.sysvar, &a.lower, &a.upper,
           &a.seed, out.quant.data(), &out.loglik);
  return out;
}

// The filter written out plainly: each ancestor's trajectory copied during the serial resampling
// by the forward search, the history shifted element by element. The weight sum adds the sums of
// chunks of 1024 particles in chunk order, and the cumulative distribution is formed over the
// same chunks (a local total from 0 in each, plus the running offset of the chunks before). A NaN
// observation is missing: predicted over, its uniforms drawn and discarded, every particle its
// own ancestor. `init()` gives one initial particle, `predict(previous, t)` one predicted
// particle (drawing its random numbers), `density(y, x)` the weight.
template <class Init, class Predict, class Density>
Output reference_filter(const std::vector<double>& y, int npart, int lag, double lower,
                        double upper, int seed, Init init, Predict predict, Density density) {
  const int nobs = static_cast<int>(y.size());
  const auto H = [&](int j, int l) { return static_cast<std::size_t>(j) + l * npart; };
  std::vector<double> xf(npart), xp(npart), w(npart), xsm(H(0, lag + 1)), xsmnew(H(0, lag + 1));
  Output out{std::vector<double>(static_cast<std::size_t>(nobs) * 8, kUntouched), 0.0};
  const auto Q = [&](int row, int col) -> double& { return out.quant[row - 1 + (col - 1) * nobs]; };
  rnd::initseed(&seed);
  for (int j = 0; j < npart; ++j) xf[j] = init();
  for (int j = 0; j < npart; ++j) xsm[H(j, 0)] = xf[j];
  for (int t = 1; t <= nobs; ++t) {
    for (int j = 0; j < npart; ++j) xp[j] = predict(xf[j], t);
    const bool missing = std::isnan(y[t - 1]);
    if (!missing) {
      for (int j = 0; j < npart; ++j) w[j] = density(y[t - 1], xp[j]);
      double s = 0.0;
      for (int chunk = 0; chunk * 1024 < npart; ++chunk) {
        double partial = 0.0;
        for (int j = chunk * 1024; j < std::min(npart, (chunk + 1) * 1024); ++j) partial += w[j];
        s += partial;
      }
      out.loglik += std::log(s / npart);
      double offset = 0.0;
      for (int chunk = 0; chunk * 1024 < npart; ++chunk) {
        double local = 0.0;
        for (int j = chunk * 1024; j < std::min(npart, (chunk + 1) * 1024); ++j) {
          local = local + w[j] / s;
          w[j] = offset + local;
        }
        offset = offset + local;
      }
    }
    const int depth = std::min(t, lag);
    int i = 1;
    for (int k = 1; k <= npart; ++k) {
      const double u = rnd::unifrand();
      const double v = ((k - 1) + u) / npart;
      if (missing) {
        i = k;
      } else {
        while (i <= npart && !(w[i - 1] >= v)) ++i;
        i = std::min(i, npart);
      }
      xf[k - 1] = xp[i - 1];
      for (int l = 0; l < depth; ++l) xsmnew[H(k - 1, l + 1)] = xsm[H(i - 1, l)];
    }
    for (int j = 0; j < npart; ++j) {
      for (int l = 1; l <= depth; ++l) xsm[H(j, l)] = xsmnew[H(j, l)];
      xsm[H(j, 0)] = xf[j];
    }
    if (t > lag) {
      for (int col = 1; col <= 8; ++col) Q(t - lag, col) = 0.0;
      double q[7];
      pfquant(&xsm[H(0, lag)], npart, q, lower, upper);
      for (int col = 1; col <= 7; ++col) Q(t - lag, col) = q[col - 1];
    }
  }
  for (int l = 0; l < lag; ++l) {
    double q[7];
    pfquant(&xsm[H(0, l)], npart, q, lower, upper);
    for (int col = 1; col <= 7; ++col) Q(nobs - l, col) = q[col - 1];
  }
  return out;
}

double normal_density(double e, double var) {
  return std::exp(-(e * e / (var + var))) / (std::sqrt(var) * 2.506628275);
}

Output reference_pfiltomp(const TrendArgs& a) {
  const double sdsys = std::sqrt(a.sysvar), sdmix = std::sqrt(a.mixvar),
               sdinit = std::sqrt(a.initvar);
  double ymin = std::numeric_limits<double>::quiet_NaN(), ymax = ymin;
  for (double v : a.y) {
    if (std::isnan(v)) continue;
    if (std::isnan(ymin) || v < ymin) ymin = v;
    if (std::isnan(ymax) || v > ymax) ymax = v;
  }
  // The laws written out plainly, in the order of the flags; the library's tables must have
  // exactly as many, or this does not compile.
  const std::function<double()> inits[] = {
      [&] { return rnd::normrand(sdinit); },
      [&] { return rnd::unifrand() * (ymax - ymin) + ymin; },
      [&] { return std::tan(rnd::unifrand() * 3.1415926535) * sdinit; },
      [&] { return 0.0; },
  };
  const std::function<double(double)> noises[] = {
      [&](double x) { return rnd::normrand(1.0) * sdsys + x; },
      [&](double x) { return std::tan(rnd::unifrand() * 3.1415926535) * sdsys + x; },
      [&](double x) {
        const double u = rnd::unifrand();
        const double z = rnd::normrand(1.0);
        return u <= a.mixprob ? z * sdsys + x : z * sdmix + x;
      },
      // Student-t of mixprob degrees of freedom: Bailey's polar formula from two uniforms.
      [&](double x) {
        const double w = rnd::unifrand();
        const double angle = rnd::unifrand() * (2.0 * 3.1415926535);
        return std::cos(angle) * std::sqrt(a.mixprob * std::expm1(-2.0 / a.mixprob * std::log(w))) *
                   sdsys +
               x;
      },
  };
  static_assert(std::size(inits) == quavlen::particle::kInitialLawCount &&
                    std::size(noises) == quavlen::particle::NoiseLaws::size,
                "every law of the tables needs its plain twin here");
  const auto init = [&] { return inits[a.inittype](); };
  const auto predict = [&](double x, int) { return noises[a.noisetype](x); };
  const auto density = [&](double y, double x) { return normal_density(y - x, a.obsvar); };
  return reference_filter(a.y, a.npart, a.lag, a.lower, a.upper, a.seed, init, predict, density);
}

Output reference_pftnlomp(const NonlinearArgs& a) {
  const double sdsys = std::sqrt(a.sysvar);
  const auto init = [] { return rnd::normrand(1.0) * 2.23606797749979; };
  const auto predict = [&](double x, int t) {
    const double d = std::cos(t * 1.2) * 8;
    return rnd::normrand(1.0) * sdsys + ((x * 25 / (x * x + 1) + x * 0.5) + d);
  };
  const auto density = [&](double y, double x) { return normal_density(y - x * x / 20, a.obsvar); };
  return reference_filter(a.y, a.npart, a.lag, a.lower, a.upper, a.seed, init, predict, density);
}

std::vector<double> trend_series(int n) {
  std::vector<double> y(n);
  for (int t = 0; t < n; ++t) y[t] = 0.3 * t + std::sin(0.9 * t) + (t % 7 == 3 ? 2.5 : 0.0);
  return y;
}

std::vector<double> nonlinear_series(int n) {
  std::vector<double> y(n);
  for (int t = 0; t < n; ++t) y[t] = 0.05 * ((t * 37) % 23) * ((t * 37) % 23) - 3.0;
  return y;
}

// Each test starts from one thread and an empty normal cache and restores the generator after.
class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = omp_get_max_threads();
    omp_set_num_threads(1);
    saved_ = snap::save_generator();
    snap::set_normal_cache({});
  }
  void TearDown() override {
    omp_set_num_threads(threads_);
    snap::restore_generator(saved_);
  }
  // Runs the plain reference once and then the routine, and its filter with every region on every
  // thread, at each thread count of the table, all from the same cache state; each run must give
  // the reference's bits and leave the generator and the cache as the reference does.
  template <class Args, class Routine, class Direct, class Reference>
  void expect_reference_bits(const Args& a, Routine routine, Direct direct, Reference reference,
                             const std::string& label) {
    const rnd::NormalCache start = snap::normal_cache();
    const Output want = reference(a);
    const rnd::NormalCache want_cache = snap::normal_cache();
    const std::mt19937_64 want_state = snap::generator_engine();
    for (int threads : kThreadCounts) {
      omp_set_num_threads(threads);
      for (bool every_thread : {false, true}) {
        snap::set_normal_cache(start);
        const Output got = every_thread ? direct(a, kEveryThread) : routine(a);
        const std::string where = label + ", " + std::to_string(threads) + " threads" +
                                  (every_thread ? ", every region threaded" : "");
        EXPECT_TRUE(same_bits(got, want))
            << where << ": loglik " << got.loglik << " vs " << want.loglik;
        EXPECT_EQ(snap::normal_cache().cached, want_cache.cached) << where;
        EXPECT_EQ(snap::normal_cache().second, want_cache.second) << where;
        EXPECT_TRUE(snap::generator_engine() == want_state) << where;
      }
    }
    omp_set_num_threads(1);
  }

 private:
  int threads_ = 1;
  snap::GeneratorSnapshot saved_;
};

// The bit-identity table: the same bits as the plain filter for every thread count, every flag,
// lag 0 and lag = nobs, one particle, clouds of more than one chunk of the weight sum whose size
// is not a multiple of it, lineages that merge fast and that never merge, a missing observation
// and weights that all underflow.
TEST_F(Filters, TrendFilterGivesTheReferenceBitsForEveryThreadCount) {
  for (int noisetype = 0; noisetype < quavlen::particle::NoiseLaws::size; ++noisetype) {
    for (int inittype = 0; inittype < quavlen::particle::kInitialLawCount; ++inittype) {
      TrendArgs a;
      a.y = trend_series(12);
      a.noisetype = noisetype;
      a.inittype = inittype;
      a.lag = 3;
      a.npart = 37;
      // Half the runs start with a value waiting in the normal cache.
      snap::set_normal_cache(inittype % 2 ? rnd::NormalCache{1, 0.8, -0.4} : rnd::NormalCache{});
      expect_reference_bits(a, run_pfiltomp, run_trend_filter, reference_pfiltomp,
                            "noise " + std::to_string(noisetype) + " init " +
                                std::to_string(inittype));
    }
  }
  struct Case {
    const char* label;
    int nobs, npart, lag, noisetype;
    double mixprob, obsvar;
    int bad_index;  // observation set to NaN (-2: one far outlier that underflows every weight,
                    // -3: the first and the last missing, -4: every one missing)
  } cases[] = {
      {"lag 0", 10, 25, 0, 0, 0.9, 0.5, -1},
      {"lag = nobs", 9, 25, 9, 0, 0.9, 0.5, -1},
      {"one particle", 8, 1, 3, 0, 0.9, 0.5, -1},
      {"one particle, lag = nobs", 6, 1, 6, 1, 0.9, 0.5, -1},
      {"mixture, mixprob 0", 10, 25, 2, 2, 0.0, 0.5, -1},
      {"mixture, mixprob 1", 10, 25, 2, 2, 1.0, 0.5, -1},
      {"t, 1 degree of freedom", 10, 25, 2, 3, 1.0, 0.5, -1},
      {"t, several chunks, missing observation", 20, 1998, 6, 3, 4.0, 0.5, 7},
      {"missing observation", 10, 25, 4, 0, 0.9, 0.5, 5},
      {"all weights underflow", 10, 25, 4, 1, 0.9, 0.5, -2},
      {"several chunks, lag 0", 12, 3001, 0, 2, 0.5, 0.5, -1},
      {"several chunks, lag = nobs", 12, 2049, 12, 0, 0.5, 0.5, -1},
      {"several chunks, fast merges", 20, 1500, 6, 1, 0.5, 0.01, -1},
      {"several chunks, lineages never merge", 10, 1500, 10, 0, 0.5, 1e300, -1},
      // Past the spare room of the pool, where steps without merges compact it again.
      {"lineages never merge, short lag", 30, 1100, 3, 1, 0.5, 1e300, -1},
      {"equal weights, one particle", 12, 1, 4, 0, 0.5, 1e300, -1},
      {"several chunks, missing observation", 20, 1998, 6, 2, 0.5, 0.5, 7},
      {"several chunks, weights underflow", 12, 1025, 5, 0, 0.5, 0.5, -2},
      {"one chunk, lag 0", 10, 1000, 0, 2, 0.5, 0.5, -1},
      {"one particle past a chunk, lag = nobs", 8, 1025, 8, 1, 0.5, 0.5, -1},
      {"first and last missing, lag = nobs", 9, 1025, 9, 2, 0.5, 0.5, -3},
      {"first and last missing, lag 0", 9, 3001, 0, 0, 0.5, 0.5, -3},
      {"every observation missing", 6, 40, 2, 0, 0.5, 0.5, -4},
      // Large enough for the routine's own grains to give the regions several threads.
      {"large cloud", 5, 40003, 2, 0, 0.5, 0.5, -1},
      {"large cloud, missing observation", 6, 40003, 6, 2, 0.5, 0.5, 2},
      {"a million particles", 3, 1000000, 3, 0, 0.5, 0.5, -1},
  };
  for (const Case& c : cases) {
    TrendArgs a;
    a.y = trend_series(c.nobs);
    if (c.bad_index >= 0) a.y[c.bad_index] = std::nan("");
    if (c.bad_index == -2) a.y[4] = 1e6;
    if (c.bad_index == -3) a.y.front() = a.y.back() = std::nan("");
    if (c.bad_index == -4) a.y.assign(a.y.size(), std::nan(""));
    a.npart = c.npart;
    a.lag = c.lag;
    a.noisetype = c.noisetype;
    a.mixprob = c.mixprob;
    a.obsvar = c.obsvar;
    snap::set_normal_cache({});
    expect_reference_bits(a, run_pfiltomp, run_trend_filter, reference_pfiltomp, c.label);
  }
}

// The lineage history compacts its pool in rounds of history_round entries per thread, each
// round's survivors written only after its barrier. Rounds of a few entries make every step of a
// short series take many rounds on each thread, whose results must be the bits of one round on
// one thread.
TEST_F(Filters, HistoryCompactedInManyRoundsGivesTheOneThreadBits) {
  struct Case {
    const char* label;
    int nobs, npart, lag, noisetype;
    double obsvar;
    int missing;  // index of a missing observation, -1 for none
  } cases[] = {
      {"fast merges", 20, 1500, 6, 1, 0.01, -1},
      {"slow merges, missing observation", 16, 700, 5, 2, 0.5, 6},
      // Past the spare room of the pool, where steps without merges compact it again.
      {"lineages never merge", 24, 300, 3, 0, 1e300, -1},
  };
  for (const Case& c : cases) {
    TrendArgs a;
    a.y = trend_series(c.nobs);
    if (c.missing >= 0) a.y[c.missing] = std::nan("");
    a.npart = c.npart;
    a.lag = c.lag;
    a.noisetype = c.noisetype;
    a.obsvar = c.obsvar;
    omp_set_num_threads(1);
    snap::set_normal_cache({});
    const Output want = run_trend_filter(a, Grains());
    for (std::int64_t round : {1, 7, 250}) {
      for (int threads : {1, 2, 4, 7}) {
        omp_set_num_threads(threads);
        snap::set_normal_cache({});
        Grains grains = kEveryThread;
        grains.history_round = round;
        EXPECT_TRUE(same_bits(run_trend_filter(a, grains), want))
            << c.label << ", rounds of " << round << ", " << threads << " threads";
      }
    }
  }
  omp_set_num_threads(1);
}

TEST_F(Filters, NonlinearFilterGivesTheReferenceBitsForEveryThreadCount) {
  struct Case {
    const char* label;
    int nobs, npart, lag;
    double obsvar;
    int bad_index;
  } cases[] = {
      {"lag 0", 15, 40, 0, 1.0, -1},
      {"lag 5", 15, 40, 5, 1.0, -1},
      {"lag = nobs", 7, 40, 7, 1.0, -1},
      {"one particle", 9, 1, 2, 1.0, -1},
      {"one particle, lag = nobs", 5, 1, 5, 1.0, -1},
      {"several chunks, lag 0", 10, 2047, 0, 1.0, -1},
      {"several chunks, lag = nobs", 15, 2003, 15, 1.0, -1},
      {"several chunks, missing observation", 12, 1537, 4, 1.0, 3},
      {"several chunks, weights underflow", 12, 1100, 3, 1e-300, -1},
      {"several chunks, lag 0, missing observation", 8, 3001, 0, 1.0, 7},
      {"large cloud", 6, 32769, 1, 1.0, -1},
      {"a million particles, lag 0", 3, 1000000, 0, 1.0, 1},
  };
  for (const Case& c : cases) {
    NonlinearArgs a;
    a.y = nonlinear_series(c.nobs);
    if (c.bad_index >= 0) a.y[c.bad_index] = std::nan("");
    a.npart = c.npart;
    a.lag = c.lag;
    a.obsvar = c.obsvar;
    snap::set_normal_cache({});
    expect_reference_bits(a, run_pftnlomp, run_nonlinear_filter, reference_pftnlomp, c.label);
  }
}

// The nonlinear model with an infinite weight wherever a predicted state exceeds 12: the weight
// sum is then infinite, every entry of the cumulative distribution before the first such
// particle 0 and every entry from it on NaN (Inf / Inf), so the number prefix ends inside the
// cloud. (A NaN weight would make the sum, and so every entry, NaN.)
struct InfiniteBeyondTwelve : quavlen::particle::NonlinearModel {
  using NonlinearModel::NonlinearModel;
  double density(double y, quavlen::particle::ConstParticleState x) const {
    return x[0] > 12 ? std::numeric_limits<double>::infinity() : NonlinearModel::density(y, x);
  }
};

// One thread counts the first children as it forms the distribution, never storing it, and forms
// the end of a NaN-cut prefix again; several threads count them from the stored chunk-local
// distribution. Both give the same bits, with and without a history.
TEST_F(Filters, NaNInsideTheDistributionGivesTheSameBitsOnEveryThreadCount) {
  for (const int lag : {0, 4}) {
    const std::vector<double> y = nonlinear_series(8);
    const auto run = [&] {
      Output out{std::vector<double>(y.size() * 8, kUntouched)};
      const auto model = [] { return InfiniteBeyondTwelve(1.0, 10.0); };
      const double lower = -25, upper = 25;
      quavlen::particle::run_filter(model, y.data(), static_cast<std::int64_t>(y.size()), 3000,
                                    lag, &lower, &upper, 17, out.quant.data(), &out.loglik,
                                    kEveryThread);
      return out;
    };
    omp_set_num_threads(1);
    const Output alone = run();
    ASSERT_TRUE(std::isinf(alone.loglik)) << "no weight was infinite, lag " << lag;
    for (const int threads : kThreadCounts) {
      omp_set_num_threads(threads);
      EXPECT_TRUE(same_bits(run(), alone)) << threads << " threads, lag " << lag;
    }
  }
}

TEST_F(Filters, EighthColumnIsZeroOnlyInRowsWrittenDuringThePass) {
  for (int lag : {0, 3, 10}) {
    NonlinearArgs a;
    a.y = nonlinear_series(10);
    a.lag = lag;
    const Output out = run_pftnlomp(a);
    for (int row = 0; row < 10; ++row) {
      EXPECT_EQ(out.quant[row + 7 * 10], row < 10 - lag ? 0.0 : kUntouched) << lag << " " << row;
      for (int col = 0; col < 7; ++col) EXPECT_NE(out.quant[row + col * 10], kUntouched);
    }
  }
}

TEST_F(Filters, OneParticleLoglikIsTheSumOfItsLogDensities) {
  // With one particle resampling keeps it, so the path is its own prediction chain.
  NonlinearArgs a;
  a.y = nonlinear_series(6);
  a.npart = 1;
  a.lag = 0;
  const Output out = run_pftnlomp(a);
  snap::set_normal_cache({});
  rnd::initseed(&a.seed);
  double x = rnd::normrand(1.0) * 2.23606797749979, sum = 0.0;
  for (int t = 1; t <= 6; ++t) {
    const double drift = (x * 25 / (x * x + 1) + x * 0.5) + std::cos(t * 1.2) * 8;
    x = rnd::normrand(1.0) * std::sqrt(a.sysvar) + drift;
    sum += std::log(normal_density(a.y[t - 1] - x * x / 20, a.obsvar));
    rnd::unifrand();
  }
  EXPECT_EQ(out.loglik, sum);
}

TEST_F(Filters, MixtureUsesOnlyTheComponentThatMixprobSelects) {
  // mixprob 1: every particle takes the first component, so mixvar has no effect; mixprob 0: every
  // particle takes the second (a uniform is never 0), so sysvar has none.
  TrendArgs a;
  a.y = trend_series(10);
  a.noisetype = 2;
  a.mixprob = 1.0;
  const Output first = run_pfiltomp(a);
  a.mixvar = 0.01;
  snap::set_normal_cache({});
  EXPECT_TRUE(same_bits(first, run_pfiltomp(a)));

  a.mixprob = 0.0;
  snap::set_normal_cache({});
  const Output second = run_pfiltomp(a);
  a.sysvar = 50.0;
  snap::set_normal_cache({});
  EXPECT_TRUE(same_bits(second, run_pfiltomp(a)));
  EXPECT_FALSE(same_bits(first, second));
}

TEST_F(Filters, UniformInitialParticlesSpanTheDataRangeIgnoringNaN) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> y;
    double lo, hi;
  } cases[] = {{{2.5, 2.5, 2.5}, 2.5, 2.5}, {{nan, 4.0, -1.0, nan, 3.0}, -1.0, 4.0}};
  const double noise[] = {1.0};
  for (const Case& c : cases) {
    const quavlen::particle::TrendModel<quavlen::particle::NormalNoise> model(
        {c.y.data(), static_cast<std::int64_t>(c.y.size()), 0, 1, 1.0, noise, noise});
    std::vector<double> xf(200);
    model.initialise(xf.data(), 200);
    for (double x : xf) {
      EXPECT_GE(x, c.lo);
      EXPECT_LE(x, c.hi);
    }
    if (c.lo == c.hi) {
      EXPECT_EQ(*std::min_element(xf.begin(), xf.end()), c.lo);
    }
  }
}

TEST_F(Filters, PointStartWithCauchyNoiseDrawsTwoUniformsPerParticleAndStepOnly) {
  TrendArgs a;
  a.y = trend_series(9);
  a.noisetype = 1;
  a.inittype = 3;
  a.npart = 11;
  for (const rnd::NormalCache cache : {rnd::NormalCache{}, rnd::NormalCache{1, 0.7, -0.3}}) {
    snap::set_normal_cache(cache);
    run_pfiltomp(a);
    const rnd::NormalCache after = snap::normal_cache();
    EXPECT_EQ(after.cached, cache.cached);
    EXPECT_EQ(after.radius, cache.radius);
    EXPECT_EQ(after.second, cache.second);
    const std::mt19937_64 state = snap::generator_engine();
    rnd::initseed(&a.seed);
    for (int i = 0; i < 2 * 11 * 9; ++i) rnd::unifrand();
    EXPECT_TRUE(state == snap::generator_engine());
  }
}

TEST_F(Filters, NormalCacheCarriesIntoTheNextCall) {
  // 3 × (4 + 1) normal draws: an odd number, so a call from an empty cache leaves one value, and
  // the next call with the same seed starts from it.
  NonlinearArgs a;
  a.y = nonlinear_series(4);
  a.npart = 3;
  const Output first = run_pftnlomp(a);
  EXPECT_TRUE(snap::normal_is_cached());
  const Output second = run_pftnlomp(a);
  EXPECT_FALSE(snap::normal_is_cached());
  EXPECT_FALSE(same_bits(first, second));
  snap::set_normal_cache({});
  EXPECT_TRUE(same_bits(first, run_pftnlomp(a)));
}

TEST_F(Filters, NoObservationsSeedsAndDrawsTheInitialParticlesOnly) {
  TrendArgs a;  // normal initial distribution: npart normal draws
  a.npart = 5;
  a.lag = 0;
  double quant[8] = {kUntouched, kUntouched, kUntouched, kUntouched,
                     kUntouched, kUntouched, kUntouched, kUntouched};
  const int nobs = 0;
  double loglik = kUntouched;
  pfiltomp(nullptr, &nobs, &a.npart, &a.noisetype, &a.lag, &a.inittype, &a.obsvar, &a.sysvar,
           &a.mixprob, &a.mixvar, &a.initvar, &a.lower, &a.upper, &a.seed, quant, &loglik);
  EXPECT_EQ(loglik, 0.0);
  for (double q : quant) EXPECT_EQ(q, kUntouched);
  EXPECT_TRUE(snap::normal_is_cached());

  NonlinearArgs b;
  b.npart = 4;
  b.lag = 0;
  loglik = kUntouched;
  pftnlomp(nullptr, &nobs, &b.npart, &b.lag, &b.obsvar, &b.sysvar, &b.lower, &b.upper, &b.seed,
           quant, &loglik);
  EXPECT_EQ(loglik, 0.0);
  for (double q : quant) EXPECT_EQ(q, kUntouched);
  EXPECT_TRUE(snap::normal_is_cached());  // four draws from a full cache leave it full
}

TEST_F(Filters, RepeatedRunsAreBitIdenticalForAFixedThreadCount) {
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    TrendArgs a;
    a.y = trend_series(30);
    a.npart = 1001;
    a.lag = 10;
    a.noisetype = 2;
    snap::set_normal_cache({});
    const Output first = run_pfiltomp(a);
    snap::set_normal_cache({});
    EXPECT_TRUE(same_bits(first, run_pfiltomp(a))) << threads << " threads";

    NonlinearArgs b;
    b.y = nonlinear_series(30);
    b.npart = 999;
    b.lag = 30;
    snap::set_normal_cache({});
    const Output second = run_pftnlomp(b);
    snap::set_normal_cache({});
    EXPECT_TRUE(same_bits(second, run_pftnlomp(b))) << threads << " threads";
  }
}

// Clouds whose windows are large enough to be twisted through the ring and streamed to memory
// (and a mixture window of many blocks of words per thread) give the one-thread bits on each
// twist the processor has, the portable one forced as on a processor without AVX2.
TEST_F(Filters, StreamedWindowsGiveTheOneThreadBitsOnEachTwist) {
  TrendArgs a;
  a.y = trend_series(3);
  a.npart = 480000;
  a.lag = 1;
  a.noisetype = 2;
  NonlinearArgs b;
  b.y = nonlinear_series(3);
  b.npart = 480000;
  b.lag = 0;
  ASSERT_GE(b.npart + 2 * rnd::WindowNormals::window_pairs(b.npart), rnd::detail::streamed_window);
  snap::set_normal_cache({});
  const Output mixture = run_pfiltomp(a);
  snap::set_normal_cache({});
  const Output nonlinear = run_pftnlomp(b);
  const std::mt19937_64 want_state = snap::generator_engine();
  const bool chosen = rnd::detail::use_avx2_twist;
  for (bool avx2 : {false, true}) {
    if (avx2 && !rnd::detail::avx2_twist_available()) continue;
    rnd::detail::use_avx2_twist = avx2;
    omp_set_num_threads(3);
    snap::set_normal_cache({});
    EXPECT_TRUE(same_bits(run_pfiltomp(a), mixture)) << "mixture, avx2 " << avx2;
    snap::set_normal_cache({});
    EXPECT_TRUE(same_bits(run_pftnlomp(b), nonlinear)) << "nonlinear, avx2 " << avx2;
    EXPECT_TRUE(snap::generator_engine() == want_state) << "avx2 " << avx2;
    omp_set_num_threads(1);
  }
  rnd::detail::use_avx2_twist = chosen;
}

TEST_F(Filters, OutOfDomainArgumentsTouchNothingButLoglik) {
  const int big = INT_MAX;
  struct Case {
    const char* label;
    int nobs, npart, lag, noisetype, inittype;
  } cases[] = {
      {"negative nobs", -1, 10, 0, 0, 0},
      {"no particles", 5, 0, 0, 0, 0},
      {"negative npart", 5, -3, 0, 0, 0},
      {"negative lag", 5, 10, -1, 0, 0},
      {"lag above nobs", 5, 10, 6, 0, 0},
      {"noisetype -1", 5, 10, 1, -1, 0},
      {"noisetype past the table", 5, 10, 1, quavlen::particle::NoiseLaws::size, 0},
      {"inittype -1", 5, 10, 1, 0, -1},
      {"inittype past the table", 5, 10, 1, 0, quavlen::particle::kInitialLawCount},
      // npart × (lag + 1) × 8 bytes overflows 64 bits, or exceeds any address space.
      {"history size overflows", big, big, big, 0, 0},
      {"history cannot be allocated", 1000000, big, 1000000, 0, 0},
  };
  int seed = 3;
  rnd::initseed(&seed);
  rnd::unifrand();
  const std::mt19937_64 state = snap::generator_engine();
  const rnd::NormalCache cache{1, 0.25, 0.5};
  snap::set_normal_cache(cache);
  const std::vector<double> y(5, 1.0);
  const double obsvar = 1, sysvar = 1, mixprob = 0.5, mixvar = 1, initvar = 1, lower = 0, upper = 1;
  for (const Case& c : cases) {
    double quant[40];
    std::fill(quant, quant + 40, kUntouched);
    double loglik = 0.0;
    pfiltomp(y.data(), &c.nobs, &c.npart, &c.noisetype, &c.lag, &c.inittype, &obsvar, &sysvar,
             &mixprob, &mixvar, &initvar, &lower, &upper, &seed, quant, &loglik);
    EXPECT_TRUE(std::isnan(loglik)) << c.label;
    if (c.noisetype == 0 && c.inittype == 0) {
      double loglik2 = 0.0;
      pftnlomp(y.data(), &c.nobs, &c.npart, &c.lag, &obsvar, &sysvar, &lower, &upper, &seed,
               quant, &loglik2);
      EXPECT_TRUE(std::isnan(loglik2)) << c.label;
    }
    for (double q : quant) EXPECT_EQ(q, kUntouched) << c.label;
    EXPECT_TRUE(state == snap::generator_engine()) << c.label;
    EXPECT_EQ(snap::normal_cache().cached, cache.cached) << c.label;
    EXPECT_EQ(snap::normal_cache().second, cache.second) << c.label;
  }
}

// A poll hook that asks for a stop stops both filters between steps: NaN, the caller's quantile
// rows, the generator and the normal cache all as before the call; the next call gives the bits of
// a call that no stop preceded. A hook that never asks for a stop changes no bit.
int hook_calls = 0;
bool stop_now(double, double) { return ++hook_calls, true; }
bool carry_on(double, double) { return ++hook_calls, false; }

TEST_F(Filters, StopAskedByThePollHookRestoresTheCallersState) {
  TrendArgs a;
  // Long enough (about 0.1 s) for the poller's interval to pass during the call.
  a.y = trend_series(1500);
  a.npart = 2000;
  a.lag = 5;
  a.noisetype = 2;
  NonlinearArgs b;
  b.y = nonlinear_series(1500);
  b.npart = 2001;
  b.lag = 1500;
  const auto check = [&](auto run, const char* label) {
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      int seed = 5;
      rnd::initseed(&seed);
      rnd::unifrand();
      snap::set_normal_cache({1, 0.6, -0.2});
      const snap::GeneratorSnapshot before = snap::save_generator();
      const Output plain = run();
      snap::restore_generator(before);

      hook_calls = 0;
      quavlen::set_poll_hook(carry_on);
      const Output polled = run();
      EXPECT_GT(hook_calls, 0) << label;
      EXPECT_TRUE(same_bits(polled, plain)) << label;
      snap::restore_generator(before);

      hook_calls = 0;
      quavlen::set_poll_hook(stop_now);
      const Output stopped = run();
      quavlen::set_poll_hook(nullptr);
      EXPECT_EQ(hook_calls, 1) << label;
      EXPECT_TRUE(std::isnan(stopped.loglik)) << label;
      for (double q : stopped.quant) ASSERT_EQ(q, kUntouched) << label;
      EXPECT_TRUE(snap::generator_engine() == snap::as_engine(before.generator)) << label;
      EXPECT_EQ(snap::normal_cache().cached, before.cache.cached) << label;
      EXPECT_EQ(snap::normal_cache().second, before.cache.second) << label;
      EXPECT_EQ(snap::normal_cache().radius, before.cache.radius) << label;
      EXPECT_TRUE(same_bits(run(), plain)) << label << ", the call after the stop";
    }
    omp_set_num_threads(1);
  };
  check([&] { return run_pfiltomp(a); }, "pfiltomp");
  check([&] { return run_pftnlomp(b); }, "pftnlomp");
}

}  // namespace

namespace {

// The team cap after feeding TeamCap steps whose time each cap gives by step_time(cap, step).
template <class StepTime>
int cap_after(int limit, int steps, StepTime step_time) {
  quavlen::particle::TeamCap cap(limit, limit, nullptr);
  for (int s = 0; s < steps; ++s) cap.record(step_time(cap.cap(), s));
  return cap.cap();
}

}  // namespace

// A busy machine stalls most steps of a large team while a few still run at full speed: the cap
// must come down to the teams that do not stall. On an idle machine, where more threads are
// faster, it must stay at the limit (apart from a trial in progress).
TEST(TeamCap, FollowsTheMeanStepTimeNotTheFastestStep) {
  const auto stalls_above_four = [](int cap, int step) {
    if (cap > 4 && step % 3 != 0) return 0.01;  // waits for a thread that is not scheduled
    return 0.001 / cap;
  };
  EXPECT_LE(cap_after(15, 60, stalls_above_four), 4);
  // Where every team of two or more stalls alike, only one thread does not.
  const auto every_team_stalls = [](int cap, int) { return cap > 1 ? 0.01 : 0.002; };
  EXPECT_EQ(cap_after(15, 60, every_team_stalls), 1);
  const auto idle = [](int cap, int) { return 0.001 / cap; };
  int settled = 0;
  for (int steps = 200; steps < 264; ++steps) settled += cap_after(15, steps, idle) == 15;
  EXPECT_GE(settled, 64 - 8);
}
