#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
