#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "particle/initial_laws.h"
#include "particle/model.h"
#include "particle/noise_laws.h"
#include "random/generator_snapshot.h"
#include "random/random.h"

namespace {

namespace particle = quavlen::particle;
namespace rnd = quavlen::random;
namespace snap = quavlen::test;

// The filter makes a law's draws from words twisted ahead, and the R side derives the normal
// cache after a call, from what the law declares it takes of the stream. So each law's draws
// must take exactly that: per particle its uniforms, then its normals, one call at a time.
void replay(particle::Variates v, std::int64_t npart) {
  for (std::int64_t j = 0; j < npart; ++j) {
    for (int u = 0; u < v.uniforms; ++u) rnd::unifrand();
    for (int n = 0; n < v.normals; ++n) rnd::normrand(1.0);
  }
}

// Runs draw() and replay(declared) from the same generator and cache, an odd count so that the
// cache is left full or empty by the last particle, and expects the same state after both.
template <class Draw>
void expect_declared_draws(Draw draw, particle::Variates declared, const std::string& label) {
  const snap::GeneratorSnapshot saved = snap::save_generator();
  for (const rnd::NormalCache cache : {rnd::NormalCache{}, rnd::NormalCache{1, 0.6, -0.2}}) {
    constexpr std::int64_t kParticles = 7;
    int seed = 11;
    rnd::initseed(&seed);
    snap::set_normal_cache(cache);
    draw(kParticles);
    const std::mt19937_64 drawn = snap::generator_engine();
    const rnd::NormalCache drawn_cache = snap::normal_cache();
    rnd::initseed(&seed);
    snap::set_normal_cache(cache);
    replay(declared, kParticles);
    EXPECT_TRUE(drawn == snap::generator_engine()) << label;
    EXPECT_EQ(drawn_cache.cached, snap::normal_cache().cached) << label;
    EXPECT_EQ(drawn_cache.second, snap::normal_cache().second) << label;
  }
  snap::restore_generator(saved);
}

TEST(Laws, EveryInitialLawTakesTheVariatesItDeclares) {
  const particle::InitialParameters p{1.5, -2.0, 3.0};
  for (int law = 0; law < particle::kInitialLawCount; ++law) {
    const particle::InitialLaw& initial = particle::kInitialLaws[law];
    expect_declared_draws(
        [&](std::int64_t npart) {
          std::vector<double> xf(npart);
          initial.draw(xf.data(), npart, p);
        },
        initial.takes, "initial law " + std::to_string(law));
  }
}

TEST(Laws, EveryNoiseLawTakesTheVariatesItDeclares) {
  int law = 0;
  const auto check = [&](auto tag) {
    using Law = typename decltype(tag)::type;
    expect_declared_draws(
        [](std::int64_t npart) {
          std::vector<double> normal(npart * Law::draws.normals),
              polar_s(npart * Law::draws.normals), uniform(npart * Law::draws.uniforms);
          particle::draw_step_noise({normal.data(), polar_s.data(), uniform.data(), Law::draws},
                                    npart);
        },
        Law::draws, "noise law " + std::to_string(law));
  };
  for (; law < particle::NoiseLaws::size; ++law) {
    EXPECT_TRUE(particle::with_law(particle::NoiseLaws{}, law, check));
  }
  EXPECT_FALSE(particle::with_law(particle::NoiseLaws{}, -1, check));
  EXPECT_FALSE(particle::with_law(particle::NoiseLaws{}, particle::NoiseLaws::size, check));
}

// ---- Goodness of fit ------------------------------------------------------------------------
// Each law's draws against its distribution function written out here independently (erfc and
// atan of the standard library, not the library's variates), by the Kolmogorov-Smirnov
// statistic D = sup |F_n - F| over kDraws draws from a fixed seed. D stays below the 0.01 % point
// of its law, 2.0 / sqrt(n), for the right distribution, and exceeds it for the same law with its
// scale 10 % off, so the test sees a wrong scale, a wrong centre or a wrong mixture weight.

constexpr std::int64_t kDraws = 40000;
constexpr double kCritical = 2.0;  // sqrt(n) D above this has probability below 1e-4

double normal_cdf(double x, double sd) { return 0.5 * std::erfc(-x / (sd * std::sqrt(2.0))); }
double cauchy_cdf(double x, double scale) { return 0.5 + std::atan(x / scale) / std::acos(-1.0); }

// sqrt(n) times the Kolmogorov-Smirnov statistic of the sample against the continuous cdf.
double scaled_ks(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return std::sqrt(n) * d;
}

// Each noise law's parameter vector and its distribution function there, with its scale
// multiplied by `stretch`, in the order of the table NoiseLaws. The t law at 2 degrees of freedom
// has the closed form P(T <= z) = 1/2 + z / (2 sqrt(2 + z^2)); its other degrees of freedom are
// checked against R's qt below.
struct NoiseCase {
  double parameters[3];
  std::function<double(double, double)> cdf;
};
const NoiseCase kNoiseCases[] = {
    {{2.0}, [](double x, double stretch) { return normal_cdf(x, std::sqrt(2.0) * stretch); }},
    {{2.0}, [](double x, double stretch) { return cauchy_cdf(x, std::sqrt(2.0) * stretch); }},
    {{2.0, 0.3, 9.0},
     [](double x, double stretch) {
       return 0.3 * normal_cdf(x, std::sqrt(2.0) * stretch) + 0.7 * normal_cdf(x, 3.0 * stretch);
     }},
    {{2.0, 2.0},
     [](double x, double stretch) {
       const double z = x / (std::sqrt(2.0) * stretch);
       return 0.5 + z / (2.0 * std::sqrt(2.0 + z * z));
     }},
};
static_assert(std::size(kNoiseCases) == particle::NoiseLaws::size,
              "every noise law needs its distribution function here");

TEST(Laws, EveryNoiseLawDrawsItsDistribution) {
  const snap::GeneratorSnapshot saved = snap::save_generator();
  int law = 0;
  const auto check = [&](auto tag) {
    using Law = typename decltype(tag)::type;
    int seed = 2027;
    rnd::initseed(&seed);
    snap::set_normal_cache({});
    std::vector<double> normal(kDraws * Law::draws.normals), polar_s(kDraws * Law::draws.normals),
        uniform(kDraws * Law::draws.uniforms);
    const particle::StepNoiseView noise{normal.data(), polar_s.data(), uniform.data(), Law::draws};
    particle::draw_step_noise(noise, kDraws);
    const Law draw(kNoiseCases[law].parameters, particle::Variates{0, 0});
    std::vector<double> v(kDraws);
    for (std::int64_t j = 0; j < kDraws; ++j) v[j] = draw(noise, j);
    const auto cdf = kNoiseCases[law].cdf;
    EXPECT_LT(scaled_ks(v, [&](double x) { return cdf(x, 1.0); }), kCritical) << "law " << law;
    EXPECT_GT(scaled_ks(v, [&](double x) { return cdf(x, 1.1); }), kCritical) << "law " << law;
  };
  for (; law < particle::NoiseLaws::size; ++law)
    ASSERT_TRUE(particle::with_law(particle::NoiseLaws{}, law, check));
  snap::restore_generator(saved);
}

// The t noise at degrees of freedom from far below 1 to near the normal law, against the
// quantiles of R's qt(p, df) for p = 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, written out here: the
// share of kDraws draws below each stays within 4.5 binomial sd of p (the shares at the
// neighbouring row's quantiles are tens of sd away in the tails).
TEST(Laws, TNoiseMatchesTabulatedQuantiles) {
  const double p[] = {0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99};
  const struct {
    double df, q[7];
  } table[] = {
      {0.5, {-1028.49101, -10.27032441, -1.553773974, 0.0, 1.553773974, 10.27032441, 1028.49101}},
      {1.5, {-11.19731618, -2.196398418, -0.8725946625, 0.0, 0.8725946625, 2.196398418,
             11.19731618}},
      {5.0, {-3.364929999, -1.475884049, -0.7266868438, 0.0, 0.7266868438, 1.475884049,
             3.364929999}},
      {30.0, {-2.457261542, -1.310415025, -0.6827556933, 0.0, 0.6827556933, 1.310415025,
              2.457261542}},
  };
  const snap::GeneratorSnapshot saved = snap::save_generator();
  for (const auto& row : table) {
    int seed = 2027;
    rnd::initseed(&seed);
    std::vector<double> uniform(2 * kDraws);
    const particle::StepNoiseView noise{nullptr, nullptr, uniform.data(), particle::TNoise::draws};
    particle::draw_step_noise(noise, kDraws);
    const double parameters[] = {1.0, row.df};
    const particle::TNoise draw(parameters, particle::Variates{0, 0});
    std::vector<double> v(kDraws);
    for (std::int64_t j = 0; j < kDraws; ++j) v[j] = draw(noise, j);
    for (int i = 0; i < 7; ++i) {
      const double below = static_cast<double>(std::count_if(
                               v.begin(), v.end(), [&](double x) { return x <= row.q[i]; })) /
                           kDraws;
      EXPECT_NEAR(below, p[i], 4.5 * std::sqrt(p[i] * (1 - p[i]) / kDraws))
          << "df " << row.df << " p " << p[i];
    }
  }
  snap::restore_generator(saved);
}

// The initial laws at sd 1.5 over a series range [-2, 3], in the order of kInitialLaws; an empty
// function stands for the point mass at 0.
const std::function<double(double, double)> kInitialCdfs[] = {
    [](double x, double stretch) { return normal_cdf(x, 1.5 * stretch); },
    [](double x, double stretch) {
      return std::clamp((x + 2.0 * stretch) / (5.0 * stretch), 0.0, 1.0);
    },
    [](double x, double stretch) { return cauchy_cdf(x, 1.5 * stretch); },
    nullptr,
};
static_assert(std::size(kInitialCdfs) == particle::kInitialLawCount,
              "every initial law needs its distribution function here");

TEST(Laws, EveryInitialLawDrawsItsDistribution) {
  const snap::GeneratorSnapshot saved = snap::save_generator();
  const particle::InitialParameters p{1.5, -2.0, 3.0};
  for (int law = 0; law < particle::kInitialLawCount; ++law) {
    int seed = 2027;
    rnd::initseed(&seed);
    snap::set_normal_cache({});
    std::vector<double> x(kDraws);
    particle::kInitialLaws[law].draw(x.data(), kDraws, p);
    const auto& cdf = kInitialCdfs[law];
    if (!cdf) {
      EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; }));
      continue;
    }
    EXPECT_LT(scaled_ks(x, [&](double v) { return cdf(v, 1.0); }), kCritical) << "law " << law;
    EXPECT_GT(scaled_ks(x, [&](double v) { return cdf(v, 1.1); }), kCritical) << "law " << law;
  }
  snap::restore_generator(saved);
}

}  // namespace
