// The process-wide MT19937-64 generator, its seeding, and the variates drawn from it.

#include <sys/time.h>

#include <cmath>
#include <ctime>

#include "random/random.h"

namespace quavlen::random {
namespace {

// std::mt19937_64 is exactly MT19937-64: seed(s) is the published single-word initialisation and
// its outputs are the published tempered words. A default-constructed engine holds the seed-5489
// state, which is what the first draw of a never-seeded generator uses.
std::mt19937_64 generator;

NormalCache normal;

}  // namespace

void mtinit(std::uint64_t s) { generator.seed(s); }

std::uint64_t mtnext() { return generator(); }

std::int32_t clock_seed() {
  timeval now{};
  gettimeofday(&now, nullptr);
  const std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::int32_t fields[8] = {
      static_cast<std::int32_t>(local.tm_year + 1900),
      static_cast<std::int32_t>(local.tm_mon + 1),
      static_cast<std::int32_t>(local.tm_mday),
      static_cast<std::int32_t>(local.tm_gmtoff / 60),
      static_cast<std::int32_t>(local.tm_hour),
      static_cast<std::int32_t>(local.tm_min),
      static_cast<std::int32_t>(local.tm_sec),
      static_cast<std::int32_t>(now.tv_usec / 1000)};
  // The fields are small, so the int32 sum cannot overflow; unsigned arithmetic keeps it defined.
  std::uint32_t sum = 0;
  for (std::int32_t f : fields) sum += static_cast<std::uint32_t>(f);
  return static_cast<std::int32_t>(sum);
}

void initseed(const int* seed) {
  const std::int32_t s = *seed >= 0 ? *seed : clock_seed();
  // Widened with its sign: a negative clock sum becomes the 64-bit two's complement word.
  mtinit(static_cast<std::uint64_t>(static_cast<std::int64_t>(s)));
}

double unifrand() {
  const std::uint64_t k = mtnext() >> 12;
  return (static_cast<double>(k) + 0.5) * 2.220446049250313e-16;
}

void unifrand_fill(double* u, std::int64_t n) {
  for (std::int64_t j = 0; j < n; ++j) u[j] = unifrand();
}

namespace {

// One pair of the polar method: uniforms drawn two by two until the point (x, y) lies inside the
// unit circle. Every pair tried leaves its y in the cache's `second`; returns x and s = x² + y².
double draw_polar_pair(double* s_out) {
  double x, s;
  do {
    const double u1 = unifrand();
    x = (u1 + u1) - 1.0;
    const double u2 = unifrand();
    normal.second = (u2 + u2) - 1.0;
    s = x * x + normal.second * normal.second;
  } while (!(s < 1.0));
  *s_out = s;
  return x;
}

}  // namespace

double normrand(double sd) {
  if (normal.cached > 0) {
    normal.cached = 0;
    return (normal.second * normal.radius) * sd;
  }
  double s;
  const double x = draw_polar_pair(&s);
  normal.radius = polar_radius(s);
  normal.cached = 1;
  return (normal.radius * x) * sd;
}

void normrand_pending(double* coordinate, double* polar_s, std::int64_t n,
                      double* uniform_before) {
  bool drew_pair = false;
  double pair_s = 0.0;
  for (std::int64_t j = 0; j < n; ++j) {
    if (uniform_before != nullptr) uniform_before[j] = unifrand();
    if (normal.cached > 0) {
      normal.cached = 0;
      if (drew_pair) {
        coordinate[j] = normal.second;
        polar_s[j] = pair_s;
      } else {  // left by an earlier call: its factor is already known
        coordinate[j] = normal.second * normal.radius;
        polar_s[j] = 0.0;
      }
    } else {
      coordinate[j] = draw_polar_pair(&pair_s);
      polar_s[j] = pair_s;
      drew_pair = true;
      normal.cached = 1;
    }
  }
  // The cache keeps the factor of the last pair drawn, as normrand leaves it.
  if (drew_pair) normal.radius = polar_radius(pair_s);
}

double cauchyrand(double c) {
  const double u = unifrand();
  return std::tan(u * 3.1415926535) * c;
}

NormalCache normal_cache() { return normal; }
void set_normal_cache(const NormalCache& cache) { normal = cache; }

std::mt19937_64 generator_state() { return generator; }
void set_generator_state(const std::mt19937_64& state) { generator = state; }

}  // namespace quavlen::random
