#ifndef QUAVLEN_CORE_CONSTANTS_H
#define QUAVLEN_CORE_CONSTANTS_H

// Values of π, 2π, √(2π) and √5 as the methods are defined with them, to ten or fifteen digits.
// They are not the nearest doubles to the true values; they stay as written so that every result
// keeps its bits.

namespace quavlen {

constexpr double truncated_pi = 3.1415926535;
constexpr double truncated_two_pi = 6.283185307;
constexpr double truncated_sqrt_two_pi = 2.506628275;
constexpr double truncated_sqrt_five = 2.23606797749979;

}  // namespace quavlen

#endif  // QUAVLEN_CORE_CONSTANTS_H
