// A plain reference for event image reconstruction, for tests.
//
// Everything is computed in long double (64-bit mantissa) straight from the
// definitions: a naive DFT with exactly reduced twiddle angles, the fast
// phase, the line-shift phasors on the frequency grid f_k = k * 0.5/(M-1),
// complex division as such. Values are rounded to single precision at the
// same four points as the tool: after the transform, after the line-shift
// correction, after the intrinsic correction, and the scaling by 524280 is a
// single-precision division.
//
// The tool computes in double precision with a fast FFT, so its values
// before each rounding differ from these by a little. Alongside each value
// the reference carries a bound on that difference (2^-44 of the magnitudes
// involved; a short double-precision FFT and the phase factors err by less
// than 2^-48). At each rounding point it asks
// whether a single-precision rounding boundary lies within the bound:
//   - if none does at any point of a pixel's chain, the tool must produce
//     exactly the reference's float (`tolerance` 0);
//   - otherwise the rounding may tip either way, and the reference carries
//     the resulting uncertainty on to the pixel's `tolerance`.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <vector>

namespace wfx::testing {

using LD = long double;
using CLD = std::complex<LD>;

struct ReferenceInput {
  std::vector<std::vector<std::uint16_t>> rows;  // S sample rows of C channels
  std::size_t window = 0;                        // N
  std::size_t bin_min = 0, width = 0;            // band b .. b+B-1
  std::vector<std::complex<float>> ref;          // B reference phasors
  std::int64_t light_loss = 0;
  std::vector<std::int64_t> img_channels;        // page order
  std::map<std::int64_t, std::vector<std::complex<float>>> intrinsic;  // by channel
};

struct ReferencePixel {
  float value = 0;
  double tolerance = 0;  // 0: must match bit for bit (NaN matches NaN)
};

struct ReferenceImage {
  std::size_t pages = 0, rows = 0, cols = 0;
  std::vector<ReferencePixel> px;
  const ReferencePixel& at(std::size_t p, std::size_t r, std::size_t j) const { return px[(p * rows + r) * cols + j]; }
};

namespace detail {

// e^(-2 pi i m / n), exact at the quarter turns.
inline CLD twiddle(std::size_t m, std::size_t n) {
  m %= n;
  if (m == 0) return {1, 0};
  if (4 * m == n) return {0, -1};
  if (2 * m == n) return {-1, 0};
  if (4 * m == 3 * n) return {0, 1};
  const LD a = 2 * std::numbers::pi_v<LD> * static_cast<LD>(m) / static_cast<LD>(n);
  return {std::cos(a), -std::sin(a)};
}

// Spacing of single-precision values at magnitude |v| (the larger one at a power of two).
inline LD ulp_at(LD v) {
  const float f = static_cast<float>(std::fabs(v));
  return static_cast<LD>(std::nextafter(f, std::numeric_limits<float>::infinity())) - static_cast<LD>(f);
}

// A value known to within +-err, rounded to single precision: the rounded
// value, and how far the tool's rounded value may lie from it (0 when no
// rounding boundary lies within the interval).
struct Rounded {
  float value;
  LD uncertainty;
};
inline Rounded round_single(LD v, LD err) {
  const float f = static_cast<float>(v);
  if (std::isnan(v) || static_cast<float>(v - err) == static_cast<float>(v + err)) return {f, 0};
  return {f, err + 2 * ulp_at(std::fabs(v) + err)};
}

}  // namespace detail

inline ReferenceImage reference_image(const ReferenceInput& in) {
  using namespace detail;
  constexpr LD kSlack = 0x1p-44L;  // relative bound on the tool's double-precision error
  const std::size_t n = in.window, s = n / 4, b = in.bin_min, B = in.width;
  const std::size_t S = in.rows.size();
  ReferenceImage out;
  out.pages = in.img_channels.size();
  out.rows = S >= n ? (S - n) / s + 1 : 0;
  out.cols = B;
  out.px.resize(out.pages * out.rows * out.cols);

  // Window spectrum of channel c at offset o: bins b .. b+B-1, and the sum of |x|.
  auto spectrum = [&](std::size_t c, std::size_t o, LD& abs_sum) {
    std::vector<CLD> X(B);
    abs_sum = 0;
    for (std::size_t t = 0; t < n; ++t) abs_sum += in.rows[o + t][c];
    for (std::size_t j = 0; j < B; ++j)
      for (std::size_t t = 0; t < n; ++t) X[j] += static_cast<LD>(in.rows[o + t][c]) * twiddle((b + j) * t, n);
    return X;
  };

  // Fast phase, and how strongly its error depends on the transform's error.
  LD ll_sum = 0;
  const std::vector<CLD> first = spectrum(static_cast<std::size_t>(in.light_loss), 0, ll_sum);
  CLD m = 0;
  LD spread = 0;
  for (std::size_t j = 0; j < B; ++j) {
    const CLD ref(in.ref[j].real(), in.ref[j].imag());
    const CLD q = first[j] / ref;
    m += q;
    spread += ll_sum / std::abs(ref) + std::abs(q);
  }
  m /= static_cast<LD>(B);
  const LD modulus = std::abs(m);
  const CLD phase(m.real() / modulus, m.imag() / modulus);
  const LD phase_kappa = 2 + 2 * (spread / static_cast<LD>(B)) / modulus;

  // Frequency grid: M = N/2 + 1 points from 0 to 0.5.
  const std::size_t last = n / 2;
  auto freq = [&](std::size_t k) { return k == last ? LD(0.5) : static_cast<LD>(k) * (LD(0.5) / static_cast<LD>(last)); };

  for (std::size_t p = 0; p < out.pages; ++p) {
    const auto c = static_cast<std::size_t>(in.img_channels[p]);
    const auto entry = in.intrinsic.find(in.img_channels[p]);
    const bool has_entry = entry != in.intrinsic.end();
    for (std::size_t r = 0; r < out.rows; ++r) {
      const std::size_t offset = r * s, shift = offset % n;
      LD sum = 0;
      const std::vector<CLD> X = spectrum(c, offset, sum);
      for (std::size_t j = 0; j < B; ++j) {
        // Transform, rounded.
        const LD e0 = kSlack * sum;
        const Rounded z0r = round_single(X[j].real(), e0), z0i = round_single(X[j].imag(), e0);
        const CLD z0(z0r.value, z0i.value);
        // Line shift.
        const LD theta = 2 * static_cast<LD>(shift) * std::numbers::pi_v<LD> * freq(b + j);
        const CLD t1 = z0 / CLD(std::cos(theta), std::sin(theta));
        const LD e1 = z0r.uncertainty + z0i.uncertainty + kSlack * std::abs(z0) * (2 + theta);
        LD value, err;
        if (has_entry) {
          const Rounded z1r = round_single(t1.real(), e1), z1i = round_single(t1.imag(), e1);
          const CLD z1(z1r.value, z1i.value);
          const std::complex<float> ph = entry->second[j];
          const CLD d = CLD(ph.real(), ph.imag()) * phase;
          const CLD t2 = z1 / d;
          value = t2.real();
          err = (z1r.uncertainty + z1i.uncertainty) / std::abs(d) + kSlack * std::abs(z1) / std::abs(d) * phase_kappa;
        } else {
          value = t1.real();
          err = e1;
        }
        const Rounded re = round_single(value, err);
        ReferencePixel& px = out.px[(p * out.rows + r) * out.cols + j];
        px.value = re.value / 524280.0f;
        px.tolerance =
            re.uncertainty == 0 ? 0.0 : static_cast<double>(re.uncertainty / 524280 + 2 * ulp_at(px.value));
      }
    }
  }
  return out;
}

}  // namespace wfx::testing
