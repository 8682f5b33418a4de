// Rounding from double to single precision, defined for every input.
//
// A plain static_cast<float> of a finite double beyond the float range is
// undefined behaviour in C++; IEEE 754 rounding to nearest (ties to even)
// gives infinity there, or the largest float when the value lies within half
// a unit of it. Everything that rounds a computed double to float goes
// through this helper.
#pragma once

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>

namespace wfx {

inline float to_single(double v) {
  // Half a unit in the last place above FLT_MAX: 2^(127 - 24) = 2^103.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
    const float big = std::fabs(v) >= kOverflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return std::signbit(v) ? -big : big;
  }
  return static_cast<float>(v);
}

inline std::complex<float> to_single(std::complex<double> v) { return {to_single(v.real()), to_single(v.imag())}; }

}  // namespace wfx
