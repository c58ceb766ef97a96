#ifndef QUAVLEN_CORE_CONSTANTS_H
#define QUAVLEN_CORE_CONSTANTS_H

// Values of π, 2π, √(2π) and √5 as the methods are defined with them, to ten or fifteen digits.
// They are not the nearest doubles to the true values; they stay as written so that every result
// keeps its bits. And the other values that several subsystems need with one meaning.

#include <limits>

namespace quavlen {

constexpr double truncated_pi = 3.1415926535;
constexpr double truncated_two_pi = 6.283185307;
constexpr double truncated_sqrt_two_pi = 2.506628275;
constexpr double truncated_sqrt_five = 2.23606797749979;

// The NaN that every routine writes for a result it could not form (out of domain, refused,
// stopped, nothing to read): the quiet NaN, one spelling for all of them.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// A filtered variance at most this large counts as zero: the smoothers of the time-varying models
// take the state as known there (no gain, the filtered moments kept). Far below any variance a
// series' own scale gives, far above the round-off of a variance that should be zero.
constexpr double negligible_variance = 1e-12;

}  // namespace quavlen

#endif  // QUAVLEN_CORE_CONSTANTS_H
