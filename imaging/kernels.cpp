// The reconstruction's element loops (see kernels.h).
//
// Every multiply and add here must round on its own: a fused multiply-add
// would skip a rounding and change the bits. The build compiles this
// library with -ffp-contract=off.
#include "imaging/kernels.h"

#include <algorithm>

#include "common/cpu.h"
#include "reader/format.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define WFX_AVX512_KERNELS 1
#endif

namespace wfx::imaging {
namespace {

// 524280.0 = 8 * 65535, exact in single precision.
constexpr float kPixelDivisor = 524280.0f;

inline double round_single(double v) { return static_cast<double>(static_cast<float>(v)); }

// The portable loops are built for the baseline x86-64 instruction set,
// for AVX2 and for AVX-512, and the loader picks one for the machine. All
// perform the same IEEE operations in the same order (neither extension
// brings fused multiply-add with it, and contraction is off anyway), so
// they give the same bits; the wider ones only do four or eight of them at
// a time.
// (Not under ThreadSanitizer: the loader runs the clones' resolver before
// the sanitizer's runtime is set up, and its instrumented code crashes.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define WFX_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define WFX_SIMD_CLONES
#endif

// Widens one channel's samples (every `row_bytes` bytes from `src`) to doubles.
WFX_SIMD_CLONES
void widen_channel(const std::uint8_t* __restrict src, std::size_t row_bytes, double* __restrict dst,
                   std::size_t rows) {
  // Four rows at a time: the four samples are gathered into one small
  // vector of integers and converted together.
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4, src += 4 * row_bytes) {
    const std::int32_t v0 = format::load_u16(src), v1 = format::load_u16(src + row_bytes),
                       v2 = format::load_u16(src + 2 * row_bytes), v3 = format::load_u16(src + 3 * row_bytes);
    dst[r] = v0;
    dst[r + 1] = v1;
    dst[r + 2] = v2;
    dst[r + 3] = v3;
  }
  for (; r < rows; ++r, src += row_bytes) dst[r] = format::load_u16(src);
}

void widen_portable(const std::uint8_t* src, std::size_t channels, const std::size_t* lane_channel,
                    std::size_t lanes, double* dst, std::size_t ld, std::size_t rows) {
  for (std::size_t k = 0; k < lanes; ++k) widen_channel(src + 2 * lane_channel[k], 2 * channels, dst + k * ld, rows);
}

// One window of a channel without intrinsic phasors: band bin (rounded),
// line-shift correction (only its real part is kept, so only that is
// formed), real part rounded, scaled.
WFX_SIMD_CLONES
void window_plain(const double* __restrict y, const double* __restrict lr, const double* __restrict li,
                  float* __restrict dst, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const double zr = round_single(y[2 * j]);
    const double zi = round_single(y[2 * j + 1]);
    const float re = static_cast<float>(zr * lr[j] - zi * li[j]);
    dst[j] = re / kPixelDivisor;
  }
}

// One window of a channel with intrinsic phasors: band bin (rounded),
// line-shift correction (rounded), intrinsic correction (its real part,
// rounded), scaled.
WFX_SIMD_CLONES
void window_intrinsic(const double* __restrict y, const double* __restrict lr, const double* __restrict li,
                      const double* __restrict dr, const double* __restrict di, float* __restrict dst,
                      std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const double zr = round_single(y[2 * j]);
    const double zi = round_single(y[2 * j + 1]);
    const double ur = round_single(zr * lr[j] - zi * li[j]);
    const double ui = round_single(zr * li[j] + zi * lr[j]);
    const float re = static_cast<float>(ur * dr[j] - ui * di[j]);
    dst[j] = re / kPixelDivisor;
  }
}

}  // namespace

WFX_SIMD_CLONES
void intrinsic_divisors(const std::complex<float>* phasors, double pr, double pi, double* __restrict dr,
                        double* __restrict di, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const double ar = static_cast<double>(phasors[j].real()), ai = static_cast<double>(phasors[j].imag());
    const double wr = ar * pr - ai * pi;
    const double wi = ar * pi + ai * pr;
    const double n = wr * wr + wi * wi;
    dr[j] = wr / n;
    di[j] = -wi / n;
  }
}

namespace {

#ifdef WFX_AVX512_KERNELS
#define WFX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
// g++ 12 warns about the placeholder operands inside its own intrinsics
// headers (the "undefined" upper halves of conversions), not about this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The low `n` of 32 lanes.
inline __mmask32 low32(std::size_t n) {
  return static_cast<__mmask32>(n >= 32 ? 0xffffffffu : (1u << n) - 1u);
}

// Widening, for rows of at most 8 channels: a block of 8 rows is at most 64
// samples, two registers; one permutation of 16-bit words gathers a lane's
// 8 samples from them, which are then zero-extended and converted to
// doubles exactly. Lanes go in groups of 8, whose permutations stay in
// registers across the blocks. Rows past the last whole block are widened
// one by one.
WFX_AVX512 void widen_avx512(const std::uint8_t* src, std::size_t channels, const std::size_t* lane_channel,
                             std::size_t lanes, double* dst, std::size_t ld, std::size_t rows) {
  if (channels > 8) return widen_portable(src, channels, lane_channel, lanes, dst, ld, rows);
  const std::size_t row_bytes = 2 * channels;
  const std::size_t words = 8 * channels;  // 16-bit samples in a block of 8 rows
  const __mmask32 first = low32(std::min<std::size_t>(words, 32));
  const __mmask32 second = low32(words > 32 ? words - 32 : 0);
  const std::size_t blocks = rows / 8;
  for (std::size_t g = 0; g < lanes; g += 8) {
    const std::size_t n = std::min<std::size_t>(8, lanes - g);
    __m512i index[8];
    for (std::size_t k = 0; k < n; ++k) {
      alignas(64) std::uint16_t w[32] = {};
      for (std::size_t i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(i * channels + lane_channel[g + k]);
      index[k] = _mm512_load_si512(w);
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint8_t* p = src + b * 8 * row_bytes;
      const __m512i lo = _mm512_maskz_loadu_epi16(first, p);
      const __m512i hi = _mm512_maskz_loadu_epi16(second, p + 64);
      for (std::size_t k = 0; k < n; ++k) {
        const __m512i w = _mm512_permutex2var_epi16(lo, index[k], hi);
        const __m512d d = _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm512_castsi512_si128(w)));
        _mm512_storeu_pd(dst + (g + k) * ld + 8 * b, d);
      }
    }
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t r = 8 * blocks; r < rows; ++r)
        dst[(g + k) * ld + r] = format::load_u16(src + r * row_bytes + 2 * lane_channel[g + k]);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

const Kernels& portable_kernels() {
  static const Kernels k{widen_portable, window_plain, window_intrinsic, "portable"};
  return k;
}

const Kernels* avx512_kernels() {
#ifdef WFX_AVX512_KERNELS
  static const Kernels k{widen_avx512, window_plain, window_intrinsic, "avx512"};
  return cpu_has_avx512() ? &k : nullptr;
#else
  return nullptr;
#endif
}

const Kernels& best_kernels() {
  static const Kernels& k = avx512_kernels() ? *avx512_kernels() : portable_kernels();
  return k;
}

}  // namespace wfx::imaging
