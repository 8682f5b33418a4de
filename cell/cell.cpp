#include "cell/cell.h"

#include "common/cpu.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <atomic>
#if defined(__x86_64__) && defined(__GNUC__) && !defined(WFX_MEASURE_PORTABLE)
#include <immintrin.h>
// The loops written for AVX-512 (F, BW, VL, DQ), built beside the
// portable ones whatever the build's target and chosen at run time
// (-DWFX_MEASURE_PORTABLE leaves them out: a build of the portable loops
// alone, to compare tables with).
#define WFX_MEASURE_AVX512 1
#define WFX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")))
// A lambda's own body is compiled for the same.
#define WFX_AVX512_LAMBDA __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt"), always_inline))
#endif

namespace wfx::cell {

namespace {

// Whether this build has the vector loops and this processor runs them.
bool vectors_here() {
#if defined(WFX_MEASURE_AVX512)
  return cpu_has_avx512();
#else
  return false;
#endif
}
std::atomic<bool> g_vector_loops{vectors_here()};
inline bool vector_loops() { return g_vector_loops.load(std::memory_order_relaxed); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeviationScale = 1.4826;  // MAD -> standard deviation of a normal distribution
constexpr int kLevelSteps = 4;
// The cell's level: this quantile of the contrast of the pixels above the
// threshold (docs/measurements.md: why not the median).
constexpr double kLevelQuantile = 0.7;

// A float's bits as an unsigned key that orders as the floats do.
inline std::uint32_t order_key(float x) {
  const auto u = std::bit_cast<std::uint32_t>(x);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The float whose key order_key gives.
inline float from_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key);
}

// The float t32 for which, for every float x, x > t32 exactly when x > t
// (a double): the greatest float not above t. So a loop compares floats
// with floats, several at a time, and finds the same pixels above t.
// A NaN t stays NaN, which no x is above either way.
inline float float_bound(double t) {
  float f = static_cast<float>(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// The k-th smallest of v (counted from 0) and, with `both`, the one after
// it (k + 1 < v.size()). A radix select on the floats' keys (each value's
// key made once, in a buffer of the thread's): each round counts the keys
// in 2048 buckets spanning the keys that are left (the least to the
// greatest, so that the values spread over the buckets however close
// together they lie), keeps only those of the bucket that holds rank k,
// and so on while more than a few dozen are left; nth_element finishes. A
// round is two passes over what is left (the keys' span, the counts) and
// one that keeps the bucket, where a partition into halves would take
// several.
#if defined(WFX_MEASURE_AVX512)
// GCC 12 warns of its own AVX-512 headers here (the "undefined" lanes of
// their masked and reducing forms), not of this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The values' k-th smallest in the order of their keys (order_key) and,
// with `both`, the (k + 1)-th, for at most kRanked values: the one whose
// count of keys below it is at most k and whose count of keys not above
// it is more than k. Each value's two counts are two comparisons with
// every key, sixteen at a time (n x n / 16 steps, fewer than a partition's
// mispredicted branches take for a few dozen values).
constexpr std::size_t kRanked = 32;
WFX_AVX512 std::pair<float, float> ranked_kth(const float* v, std::size_t n, std::size_t k, bool both) {
  alignas(64) std::uint32_t keys[kRanked];
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(v[i]);
  const std::size_t blocks = (n + 15) / 16;
  __m512i block[kRanked / 16];
  __mmask16 valid[kRanked / 16];
  for (std::size_t b = 0; b < blocks; ++b) {
    valid[b] = static_cast<__mmask16>(16 * b + 16 <= n ? 0xFFFFu : (1u << (n - 16 * b)) - 1);
    block[b] = _mm512_maskz_loadu_epi32(valid[b], keys + 16 * b);
  }
  const std::size_t k_last = both ? k + 1 : k;
  std::uint32_t first = 0, second = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const __m512i x = _mm512_set1_epi32(static_cast<int>(keys[i]));
    std::size_t lt = 0, le = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      lt += static_cast<std::size_t>(_mm_popcnt_u32(_mm512_mask_cmplt_epu32_mask(valid[b], block[b], x)));
      le += static_cast<std::size_t>(_mm_popcnt_u32(_mm512_mask_cmple_epu32_mask(valid[b], block[b], x)));
    }
    if (lt <= k && k < le) first = keys[i];
    if (lt <= k_last && k_last < le) second = keys[i];
  }
  return {from_key(first), from_key(second)};
}
#pragma GCC diagnostic pop
#endif

// A buffer of the thread's, its address taken once: in a shared library,
// as the Python module is, the address of a thread-local is the dynamic
// linker's to give, a call, which the compiler would otherwise make again
// at each use (a lambda's too) rather than keep it. (The portable loops'
// selects through the bins keep theirs as they are: an address the
// compiler cannot see through cost them more there than the calls.)
template <class T>
inline T& reached(T& t) {
  T* p = &t;
  asm("" : "+r"(p));
  return *p;
}

std::pair<float, float> kth_smallest(const float* v, std::size_t size, std::size_t k, bool both) {
#if defined(WFX_MEASURE_AVX512)
  if (size <= kRanked && vector_loops()) return ranked_kth(v, size, k, both);
#endif
  constexpr std::size_t kSmall = 64;
  constexpr int kBits = 11;
  thread_local std::vector<std::uint32_t> keys;
  keys.resize(size);
  std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t key = order_key(v[i]);
    keys[i] = key;
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  std::size_t n = keys.size();
  std::uint32_t next = 0xFFFFFFFFu;
  bool next_known = !both;
  std::array<std::uint32_t, std::size_t{1} << kBits> counts;
  while (n > kSmall && lo != hi) {
    const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - kBits);
    counts.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++counts[(keys[i] - lo) >> shift];
    std::uint32_t b = 0;
    std::size_t below = 0;
    while (below + counts[b] <= k) below += counts[b++];
    k -= below;
    // Rank k + 1 lies in a later bucket: it is the least key there.
    const bool split = !next_known && k + 1 >= counts[b];
    std::size_t kept = 0;
    std::uint32_t new_lo = 0xFFFFFFFFu, new_hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t key = keys[i], d = (key - lo) >> shift;
      if (d == b) {
        keys[kept++] = key;
        new_lo = std::min(new_lo, key);
        new_hi = std::max(new_hi, key);
      } else if (split && d > b) {
        next = std::min(next, key);
      }
    }
    next_known = next_known || split;
    n = kept;
    lo = new_lo;
    hi = new_hi;
  }
  const auto first = keys.begin(), kth = first + static_cast<std::ptrdiff_t>(k), end = first + static_cast<std::ptrdiff_t>(n);
  std::nth_element(first, kth, end);
  if (!next_known) next = *std::min_element(kth + 1, end);
  return {from_key(*kth), from_key(next)};
}
std::pair<float, float> kth_smallest(const std::vector<float>& v, std::size_t k, bool both) {
  return kth_smallest(v.data(), v.size(), k, both);
}

// v at least n long, growing it as needed: its values are not kept (a
// buffer to be written, not a resize that writes zeros each time it grows
// again after being made shorter).
inline float* room(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// The median of the finite values of v (reordered); NaN when none.
double binned_median(std::vector<float>& v, std::vector<float>& chosen,
                     const std::pair<float, float>* range = nullptr);
bool sampled_median(const std::vector<float>& v, double* median);
double median_of(std::vector<float>& v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](float x) { return !std::isfinite(x); }), v.end());
  double med;
  if (sampled_median(v, &med)) return med;
  thread_local std::vector<float> chosen_here;
  auto& chosen = reached(chosen_here);
  return binned_median(v, chosen);
}

// The rows at the top and at the bottom that estimate the background.
std::size_t edge_rows(std::size_t rows) {
  const auto e = static_cast<std::size_t>(std::lround(0.06 * static_cast<double>(rows)));
  return std::clamp<std::size_t>(e, 1, std::max<std::size_t>(1, rows / 2));
}
bool is_edge_row(std::size_t r, std::size_t rows, std::size_t e) { return r < e || r + e >= rows; }

// The median of the finite values among v[0..n) (reordered), for a few
// values: an insertion sort. NaN when none is finite.
double small_median(float* v, std::size_t n) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) v[m++] = v[i];
  for (std::size_t i = 1; i < m; ++i) {
    const float x = v[i];
    std::size_t j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
  if (m == 0) return kNaN;
  return m % 2 ? static_cast<double>(v[m / 2]) : 0.5 * (static_cast<double>(v[m / 2 - 1]) + static_cast<double>(v[m / 2]));
}

// a[j], z[j] = min, max of the two, for every j: rows that do not overlap.
void compare_swap_rows(float* __restrict a, float* __restrict z, std::size_t cols) {
  for (std::size_t j = 0; j < cols; ++j) {
    const float x = a[j], y = z[j];
    a[j] = std::min(x, y);
    z[j] = std::max(x, y);
  }
}

#if defined(WFX_MEASURE_AVX512)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The light loss's contrast |in - bg| x scale of each pixel of `rows`
// rows, sixteen columns at a time (the same operations as the portable
// loop, so the same floats).
WFX_AVX512 void light_contrast_avx512(const float* in, const float* bg, const float* scale, float* out,
                                      std::size_t rows, std::size_t cols) {
  const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; j += 16) {
      const auto valid = static_cast<__mmask16>(j + 16 <= cols ? 0xFFFFu : (1u << (cols - j)) - 1);
      const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(valid, in + r * cols + j), _mm512_maskz_loadu_ps(valid, bg + j));
      _mm512_mask_storeu_ps(out + r * cols + j, valid, _mm512_mul_ps(_mm512_and_ps(d, magnitude), _mm512_maskz_loadu_ps(valid, scale + j)));
    }
}

// The fluorescence pages summed less their column backgrounds (each
// pixel's sum from +0, the pages added in their order: the portable
// loop's additions), sixteen columns at a time; the largest |sum| that is
// finite (0 when none is larger), as the portable loop finds it.
WFX_AVX512 float fluor_sum_avx512(const float* first_page, std::size_t page_size, std::size_t pages, const float* bg,
                                  float* out, std::size_t rows, std::size_t cols) {
  const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  const __m512 largest = _mm512_set1_ps(std::numeric_limits<float>::max());
  __m512 m = _mm512_setzero_ps();
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; j += 16) {
      const auto valid = static_cast<__mmask16>(j + 16 <= cols ? 0xFFFFu : (1u << (cols - j)) - 1);
      __m512 a = _mm512_setzero_ps();
      for (std::size_t p = 0; p < pages; ++p) {
        const __m512 x = _mm512_maskz_loadu_ps(valid, first_page + p * page_size + r * cols + j);
        a = _mm512_add_ps(a, _mm512_sub_ps(x, _mm512_maskz_loadu_ps(valid, bg + p * cols + j)));
      }
      _mm512_mask_storeu_ps(out + r * cols + j, valid, a);
      const __m512 size = _mm512_and_ps(a, magnitude);
      // A NaN or an infinity counts as 0, which never raises the maximum.
      m = _mm512_max_ps(_mm512_maskz_mov_ps(_mm512_mask_cmp_ps_mask(valid, size, largest, _CMP_LE_OQ), size), m);
    }
  return _mm512_reduce_max_ps(m);
}

// The candidates of the mask: 1 where light > tl or (with `fluor`)
// fluor > tf, sixteen pixels at a time.
WFX_AVX512 void candidates_avx512(const float* light, const float* fluor, float tl, float tf, std::uint8_t* seen,
                                  std::size_t n) {
  const __m512 l = _mm512_set1_ps(tl), f = _mm512_set1_ps(tf);
  const __m128i one = _mm_set1_epi8(1);
  for (std::size_t i = 0; i < n; i += 16) {
    const auto valid = static_cast<__mmask16>(i + 16 <= n ? 0xFFFFu : (1u << (n - i)) - 1);
    __mmask16 c = _mm512_mask_cmp_ps_mask(valid, _mm512_maskz_loadu_ps(valid, light + i), l, _CMP_GT_OQ);
    if (fluor) c |= _mm512_mask_cmp_ps_mask(valid, _mm512_maskz_loadu_ps(valid, fluor + i), f, _CMP_GT_OQ);
    _mm_mask_storeu_epi8(seen + i, valid, _mm_maskz_mov_epi8(c, one));
  }
}
#pragma GCC diagnostic pop
#endif

#if defined(WFX_MEASURE_AVX512)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The columns' medians of M edge rows (the first and the last M / 2 of the
// page), sixteen columns at a time kept in registers: the odd-even
// transposition sort of column_background, each compare-and-swap the same
// minimum and maximum, and the mean of the two middle rows in doubles, as
// there; false (bg untouched or partly written) when an edge pixel is not
// finite.
template <std::size_t M>
WFX_AVX512 bool edge_medians_of(const float* page, std::size_t rows, std::size_t cols, float* bg) {
  static_assert(M % 2 == 0 && M >= 2);
  constexpr std::size_t e = M / 2;
  __mmask16 bad = 0;
  for (std::size_t j = 0; j < cols; j += 16) {
    const auto valid = static_cast<__mmask16>(j + 16 <= cols ? 0xFFFFu : (1u << (cols - j)) - 1);
    __m512 r[M];
    for (std::size_t i = 0; i < M; ++i) {
      const std::size_t row = i < e ? i : rows - 2 * e + i;
      r[i] = _mm512_maskz_loadu_ps(valid, page + row * cols + j);
      bad = static_cast<__mmask16>(bad | _mm512_mask_fpclass_ps_mask(valid, r[i], 0x01 | 0x08 | 0x10 | 0x80));
    }
    for (std::size_t round = 0; round < M; ++round)
      for (std::size_t i = round % 2; i + 1 < M; i += 2) {
        const __m512 x = r[i], y = r[i + 1];
        r[i] = _mm512_min_ps(y, x);
        r[i + 1] = _mm512_max_ps(y, x);
      }
    const __m512 a = r[M / 2 - 1], z = r[M / 2];
    const __m512d half = _mm512_set1_pd(0.5);
    const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(
        half, _mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(a)), _mm512_cvtps_pd(_mm512_castps512_ps256(z)))));
    const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(
        half, _mm512_add_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 1)), _mm512_cvtps_pd(_mm512_extractf32x8_ps(z, 1)))));
    _mm512_mask_storeu_ps(bg + j, valid, _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1));
  }
  return bad == 0;
}
#pragma GCC diagnostic pop

// edge_medians_of for the m = 2e edge rows of a page, for m up to 32.
bool edge_medians_avx512(const float* page, std::size_t rows, std::size_t cols, std::size_t e, float* bg) {
  switch (e) {
    case 1: return edge_medians_of<2>(page, rows, cols, bg);
    case 2: return edge_medians_of<4>(page, rows, cols, bg);
    case 3: return edge_medians_of<6>(page, rows, cols, bg);
    case 4: return edge_medians_of<8>(page, rows, cols, bg);
    case 5: return edge_medians_of<10>(page, rows, cols, bg);
    case 6: return edge_medians_of<12>(page, rows, cols, bg);
    case 7: return edge_medians_of<14>(page, rows, cols, bg);
    case 8: return edge_medians_of<16>(page, rows, cols, bg);
    case 9: return edge_medians_of<18>(page, rows, cols, bg);
    case 10: return edge_medians_of<20>(page, rows, cols, bg);
    case 11: return edge_medians_of<22>(page, rows, cols, bg);
    case 12: return edge_medians_of<24>(page, rows, cols, bg);
    case 13: return edge_medians_of<26>(page, rows, cols, bg);
    case 14: return edge_medians_of<28>(page, rows, cols, bg);
    case 15: return edge_medians_of<30>(page, rows, cols, bg);
    case 16: return edge_medians_of<32>(page, rows, cols, bg);
    default: return false;
  }
}
#endif

// Each column's background (the median of its edge rows) into `bg` and,
// with `noise`, the robust deviation of the edge pixels from it into
// *noise.
void column_background(const float* page, std::size_t rows, std::size_t cols, std::vector<float>& bg,
                       std::vector<float>& scratch, double* noise) {
  // The edge rows: e at the top, e at the bottom (2e <= rows).
  const std::size_t e = edge_rows(rows), m = 2 * e;
  auto edge_row = [&](std::size_t i) { return i < e ? i : rows - 2 * e + i; };
  bg.resize(cols);
  constexpr std::size_t kFew = 32;
  // With the vector loops, a few edge rows are sorted sixteen columns at
  // a time in registers (false when an edge pixel is not finite: the
  // gathering below leaves those out).
  bool sorted = false;
#if defined(WFX_MEASURE_AVX512)
  if (vector_loops() && m <= kFew) sorted = edge_medians_avx512(page, rows, cols, e, bg.data());
#endif
  // Whether every edge pixel is finite: a value is not when its exponent's
  // bits are all ones; the flags of a row are gathered without a branch.
  bool finite = !sorted;
  for (std::size_t i = 0; i < m && finite; ++i) {
    const float* row = page + edge_row(i) * cols;
    std::uint32_t bad = 0;
    for (std::size_t j = 0; j < cols; ++j)
      bad |= (std::bit_cast<std::uint32_t>(row[j]) & 0x7F800000u) == 0x7F800000u ? 1u : 0u;
    finite = bad == 0;
  }
  if (sorted) {
    // Done, sixteen columns at a time.
  } else if (finite && m <= kFew) {
    // Every column sorted at once, the edge rows kept as rows: an odd-even
    // transposition sort (m rounds of compare-and-swap of neighbouring
    // rows sort m values), each step a minimum and a maximum across the
    // row, without a branch.
    scratch.resize(m * cols);
    for (std::size_t i = 0; i < m; ++i) std::copy_n(page + edge_row(i) * cols, cols, scratch.begin() + static_cast<std::ptrdiff_t>(i * cols));
    for (std::size_t round = 0; round < m; ++round)
      for (std::size_t i = round % 2; i + 1 < m; i += 2)
        compare_swap_rows(scratch.data() + i * cols, scratch.data() + (i + 1) * cols, cols);
    const float* mid = scratch.data() + (m / 2) * cols;
    for (std::size_t j = 0; j < cols; ++j)
      bg[j] = m % 2 ? mid[j] : static_cast<float>(0.5 * (static_cast<double>(mid[j - cols]) + static_cast<double>(mid[j])));
  } else {
    // Gathered column by column, the values that are not finite left out.
    scratch.resize(m * cols);
    for (std::size_t i = 0; i < m; ++i) {
      const float* row = page + edge_row(i) * cols;
      for (std::size_t j = 0; j < cols; ++j) scratch[j * m + i] = row[j];
    }
    std::vector<float> column;
    for (std::size_t j = 0; j < cols; ++j) {
      double med;
      if (m <= kFew) {
        std::array<float, kFew> few;
        std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>(j * m), m, few.begin());
        med = small_median(few.data(), m);
      } else {
        column.assign(scratch.begin() + static_cast<std::ptrdiff_t>(j * m), scratch.begin() + static_cast<std::ptrdiff_t>((j + 1) * m));
        med = median_of(column);
      }
      bg[j] = static_cast<float>(std::isfinite(med) ? med : 0.0);
    }
  }
  if (!noise) return;
  scratch.resize(m * cols);
  for (std::size_t i = 0; i < m; ++i) {
    const float* __restrict row = page + edge_row(i) * cols;
    const float* __restrict b = bg.data();
    float* __restrict out = scratch.data() + i * cols;
    for (std::size_t j = 0; j < cols; ++j) out[j] = std::fabs(row[j] - b[j]);
  }
  const double mad = median_of(scratch);
  *noise = std::isfinite(mad) ? kDeviationScale * mad : 0.0;
}

#if defined(WFX_MEASURE_AVX512)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// float_range sixteen lanes at a time, each lane from v[0] keeping the
// first of equal values (min(x, l) and max(x, l) are l when x equals it),
// the lanes then met in order from v[0] as float_range meets its own: the
// same least and greatest value, down to a zero's sign where all are
// zeros.
WFX_AVX512 void float_range_avx512(const float* v, std::size_t n, float& lo, float& hi, bool* all_finite) {
  __m512 l = _mm512_set1_ps(v[0]), h = l;
  __mmask16 bad = 0;
  for (std::size_t i = 0; i < n; i += 16) {
    const auto valid = static_cast<__mmask16>(i + 16 <= n ? 0xFFFFu : (1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(valid, v + i);
    l = _mm512_mask_min_ps(l, valid, x, l);
    h = _mm512_mask_max_ps(h, valid, x, h);
    if (all_finite) bad = static_cast<__mmask16>(bad | _mm512_mask_fpclass_ps_mask(valid, x, 0x01 | 0x08 | 0x10 | 0x80));
  }
  if (all_finite) *all_finite = bad == 0;
  // The lanes met as a tree: the same least and greatest value, and the
  // same float, unless it is a zero (whose sign the order of meeting
  // chooses) or not finite.
  lo = _mm512_reduce_min_ps(l);
  hi = _mm512_reduce_max_ps(h);
  if (std::isfinite(lo) && std::isfinite(hi) && lo != 0.0f && hi != 0.0f) return;
  alignas(64) float ls[16], hs[16];
  _mm512_store_ps(ls, l);
  _mm512_store_ps(hs, h);
  lo = hi = v[0];
  for (std::size_t q = 0; q < 16; ++q) {
    lo = ls[q] < lo ? ls[q] : lo;
    hi = hs[q] > hi ? hs[q] : hi;
  }
}

// Bins::of_all sixteen at a time: the same operations.
WFX_AVX512 void bins_of_avx512(float lo, float scale, float top, const float* v, std::size_t n, std::uint16_t* out) {
  const __m512 l = _mm512_set1_ps(lo), s = _mm512_set1_ps(scale), t = _mm512_set1_ps(top), zero = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const auto valid = static_cast<__mmask16>(i + 16 <= n ? 0xFFFFu : (1u << (n - i)) - 1);
    __m512 x = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(valid, v + i), l), s);
    x = _mm512_max_ps(_mm512_min_ps(x, t), zero);
    _mm256_mask_storeu_epi16(out + i, valid, _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(x)));
  }
}

// The values of v[0..n) whose bin at[i] lies in [base, base + width], in
// order, into out (room for their number + 16); their count.
WFX_AVX512 std::size_t values_in_bins_avx512(const float* v, const std::uint16_t* at, std::size_t n, std::uint16_t base,
                                             std::uint16_t width, float* out) {
  const __m256i b = _mm256_set1_epi16(static_cast<short>(base)), w = _mm256_set1_epi16(static_cast<short>(width));
  float* into = out;
  for (std::size_t i = 0; i < n; i += 16) {
    const auto valid = static_cast<__mmask16>(i + 16 <= n ? 0xFFFFu : (1u << (n - i)) - 1);
    const __m256i d = _mm256_sub_epi16(_mm256_maskz_loadu_epi16(valid, at + i), b);
    const __mmask16 in = _mm256_mask_cmple_epu16_mask(valid, d, w);
    if (in == 0) continue;
    _mm512_storeu_ps(into, _mm512_maskz_compress_ps(in, _mm512_maskz_loadu_ps(valid, v + i)));
    into += _mm_popcnt_u32(in);
  }
  return static_cast<std::size_t>(into - out);
}
#pragma GCC diagnostic pop
#endif

// The least and the greatest of v[0..n) (n > 0, no NaN), eight lanes at a
// time so that neither waits on the one before. With `Check`, whether
// every value is finite (its exponent's bits not all ones) as well, in the
// same pass, into *all_finite; lo and hi are found the same way either
// way, and are what they would be without the check when all are finite.
template <bool Check = false>
void float_range(const float* v, std::size_t n, float& lo, float& hi, bool* all_finite = nullptr) {
#if defined(WFX_MEASURE_AVX512)
  if (n >= 16 && vector_loops()) {
    float_range_avx512(v, n, lo, hi, Check ? all_finite : nullptr);
    return;
  }
#endif
  std::size_t i = 0;
  lo = hi = v[0];
  std::uint32_t bad = 0;
  auto not_finite = [](float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0x7F800000u ? 1u : 0u; };
#if defined(__SSE2__)
  if (n >= 8) {
    __m128 l0 = _mm_loadu_ps(v), l1 = _mm_loadu_ps(v + 4), h0 = l0, h1 = l1;
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    auto flag = [&](__m128 x) { return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exponent), exponent); };
    __m128i b = _mm_setzero_si128();
    if constexpr (Check) b = _mm_or_si128(flag(l0), flag(l1));
    for (i = 8; i + 8 <= n; i += 8) {
      const __m128 a = _mm_loadu_ps(v + i), z = _mm_loadu_ps(v + i + 4);
      l0 = _mm_min_ps(a, l0);
      l1 = _mm_min_ps(z, l1);
      h0 = _mm_max_ps(a, h0);
      h1 = _mm_max_ps(z, h1);
      if constexpr (Check) b = _mm_or_si128(b, _mm_or_si128(flag(a), flag(z)));
    }
    if constexpr (Check) bad = _mm_movemask_epi8(b) != 0 ? 1u : 0u;
    alignas(16) float l[8], h[8];
    _mm_store_ps(l, l0);
    _mm_store_ps(l + 4, l1);
    _mm_store_ps(h, h0);
    _mm_store_ps(h + 4, h1);
    for (std::size_t q = 0; q < 8; ++q) {
      lo = l[q] < lo ? l[q] : lo;
      hi = h[q] > hi ? h[q] : hi;
    }
  }
#endif
  for (; i < n; ++i) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
    if constexpr (Check) bad |= not_finite(v[i]);
  }
  if constexpr (Check) *all_finite = bad == 0;
}

// A fine histogram of floats: `bins` bins spanning [lo, hi], the bin of a
// value never decreasing as the value grows, because every operation
// (a subtraction, a product with a positive scale, the clamps, the
// truncation) rounds monotonically; a span beyond the floats' range
// overflows to infinity, which the clamp puts in the last bin. So the
// values of a bin are exactly those between two bounds, and the k-th
// smallest of a set is the k-th of the bin that the counts below it point
// to: an exact select that looks closely at one bin only. In floats, so
// that a loop computes four or eight bins at a time.
struct Bins {
  float lo = 0, scale = 0, top = 0;
  std::size_t bins = 1;
  void span(float low, float high, std::size_t n) {
    lo = low;
    bins = std::clamp<std::size_t>(n, 16, 2048);
    top = static_cast<float>(bins - 1);
    scale = high > low ? static_cast<float>(static_cast<double>(bins) / (static_cast<double>(high) - low)) : 0.0f;
  }
  std::uint32_t of(float v) const {
    float x = (v - lo) * scale;
    x = x < top ? x : top;
    x = x > 0.0f ? x : 0.0f;
    return static_cast<std::uint32_t>(x);
  }
  // out[i] = of(v[i]) for i < n, the same operations four at a time.
  void of_all(const float* v, std::size_t n, std::uint16_t* out) const {
#if defined(WFX_MEASURE_AVX512)
    if (vector_loops()) {
      bins_of_avx512(lo, scale, top, v, n, out);
      return;
    }
#endif
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 l = _mm_set1_ps(lo), s = _mm_set1_ps(scale), t = _mm_set1_ps(top), zero = _mm_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(v + i), l), s);
      __m128 z = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(v + i + 4), l), s);
      a = _mm_max_ps(_mm_min_ps(a, t), zero);
      z = _mm_max_ps(_mm_min_ps(z, t), zero);
      // At most 2047: the signed narrowing keeps every bin.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(z)));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<std::uint16_t>(of(v[i]));
  }
};

// Whether any of the eight bins at[0..8) lies in [base, base + width].
inline bool any_in(const std::uint16_t* at, std::uint16_t base, std::uint16_t width) {
#if defined(__SSE2__)
  const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi16(static_cast<short>(base)));
  // d <= width, unsigned: nothing is left of d once width is taken away.
  const __m128i over = _mm_subs_epu16(d, _mm_set1_epi16(static_cast<short>(width)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0;
#else
  bool any = false;
  for (std::size_t j = 0; j < 8; ++j) any |= static_cast<std::uint16_t>(at[j] - base) <= width;
  return any;
#endif
}

#if defined(WFX_MEASURE_AVX512)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The values of in[0..n) above f, in their order, into out (room for
// n + 16); their count. Sixteen at a time.
WFX_AVX512 std::size_t compress_above(const float* in, std::size_t n, float f, float* out) {
  const __m512 bound = _mm512_set1_ps(f);
  float* into = out;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(in + i);
    const __mmask16 keep = _mm512_cmp_ps_mask(x, bound, _CMP_GT_OQ);
    _mm512_storeu_ps(into, _mm512_maskz_compress_ps(keep, x));
    into += _mm_popcnt_u32(keep);
  }
  if (i < n) {
    const auto valid = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(valid, in + i);
    const __mmask16 keep = _mm512_mask_cmp_ps_mask(valid, x, bound, _CMP_GT_OQ);
    _mm512_storeu_ps(into, _mm512_maskz_compress_ps(keep, x));
    into += _mm_popcnt_u32(keep);
  }
  return static_cast<std::size_t>(into - out);
}
// How many of in[0..n) are above f, sixteen at a time.
WFX_AVX512 std::size_t count_above(const float* in, std::size_t n, float f) {
  const __m512 bound = _mm512_set1_ps(f);
  __m512i counts = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi32(1);
  for (std::size_t i = 0; i < n; i += 16) {
    const auto valid = static_cast<__mmask16>(i + 16 <= n ? 0xFFFFu : (1u << (n - i)) - 1);
    const __mmask16 above = _mm512_mask_cmp_ps_mask(valid, _mm512_maskz_loadu_ps(valid, in + i), bound, _CMP_GT_OQ);
    counts = _mm512_mask_add_epi32(counts, above, counts, one);
  }
  return static_cast<std::size_t>(_mm512_reduce_add_epi32(counts));
}
// n floats from `from` to `to`, sixteen at a time (the runs of a page are
// a few dozen floats each, shorter than a library copy's start-up pays
// for); the end of the copy.
WFX_AVX512 float* copy_floats_avx512(const float* from, std::size_t n, float* to) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(to + i, _mm512_loadu_ps(from + i));
  if (i < n) {
    const auto valid = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(to + i, valid, _mm512_maskz_loadu_ps(valid, from + i));
  }
  return to + n;
}

// What finite_total_of needs of a set of values: the largest finite value
// (-infinity when none; a zero's sign as the lanes meet it), the least
// exponent field of the finite values other than zeros (at least 1, 255
// when none) and the greatest of the finite ones (0 when none), and the
// finite values' sum in sixteen lanes of doubles (the exact sum when the
// exponents allow).
struct LaneTotal {
  double sum;
  float maximum;
  unsigned e_min, e_max;
};
// The runs of a page's pixels gathered into `to`, sixteen floats at a
// time (the runs are a few dozen floats each, shorter than a library
// copy's start-up pays for), and their LaneTotal from the same loads.
template <class Runs>
WFX_AVX512 LaneTotal gather_total_avx512(const float* page, const Runs& runs, float* to) {
  __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
  __m512i lo = _mm512_set1_epi32(255), hi = _mm512_setzero_si512();
  const __m512i field = _mm512_set1_epi32(0xFF), one = _mm512_set1_epi32(1), magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  auto add = [&](__m512 x, __mmask16 valid) WFX_AVX512_LAMBDA {
    const __m512i bits = _mm512_castps_si512(x);
    const __m512i e = _mm512_and_si512(_mm512_srli_epi32(bits, 23), field);
    const __mmask16 finite = _mm512_mask_cmpneq_epu32_mask(valid, e, field);
    const __mmask16 nonzero = _mm512_mask_test_epi32_mask(finite, bits, magnitude);
    m = _mm512_mask_max_ps(m, finite, x, m);
    lo = _mm512_mask_min_epu32(lo, nonzero, _mm512_max_epu32(e, one), lo);
    hi = _mm512_mask_max_epu32(hi, finite, e, hi);
    const __m512 f = _mm512_maskz_mov_ps(finite, x);
    s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(f)));
    s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm512_extractf32x8_ps(f, 1)));
  };
  for (const auto& run : runs) {
    const float* from = page + run.start;
    const std::size_t n = run.length;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m512 x = _mm512_loadu_ps(from + i);
      _mm512_storeu_ps(to + i, x);
      add(x, 0xFFFF);
    }
    if (i < n) {
      const auto valid = static_cast<__mmask16>((1u << (n - i)) - 1);
      const __m512 x = _mm512_maskz_loadu_ps(valid, from + i);
      _mm512_mask_storeu_ps(to + i, valid, x);
      add(x, valid);
    }
    to += n;
  }
  return {_mm512_reduce_add_pd(_mm512_add_pd(s0, s1)), _mm512_reduce_max_ps(m),
          static_cast<unsigned>(_mm512_reduce_min_epu32(lo)), static_cast<unsigned>(_mm512_reduce_max_epu32(hi))};
}
#pragma GCC diagnostic pop
bool sampled_kth(const float* v, std::size_t n, std::size_t k, bool both, std::pair<float, float>* out,
                 std::size_t depth);
#endif

#if defined(WFX_MEASURE_AVX512)
// The at-th smallest of v[0..count) (all finite): by a sample where the
// set is large, else through the bins.
float select_at(const float* v, std::size_t count, std::size_t at);
#endif

// Half the level of the pixels above the noise, settled as described in
// cell.h; never below `floor`. The contrasts above the floor are put in
// order of their bins once (a counting sort by bin); each step then looks
// into two bins only: the one holding its threshold (the values there
// above it) and the one holding the quantile.
double half_level_threshold(const std::vector<float>& contrast, double floor, std::vector<float>& scratch,
                            std::vector<float>& ordered, std::vector<std::uint32_t>& starts) {
  // The contrasts above the floor, without a branch (NaN is not above it).
  const std::size_t n = contrast.size();
  thread_local std::vector<float> above_floor_here;
  auto& above_floor = reached(above_floor_here);
  room(above_floor, n + 16);
  std::size_t above = 0;
#if defined(WFX_MEASURE_AVX512)
  if (vector_loops()) {
    above = compress_above(contrast.data(), n, float_bound(floor), above_floor.data());
  } else
#endif
  {
    const float* __restrict in = contrast.data();
    float* __restrict out = above_floor.data();
    const float f = float_bound(floor);
    std::size_t i = 0;
#if defined(__SSE2__)
    // The pixels above the floor are the cell's, together: eight at a
    // time, a block with none above is passed over whole.
    const __m128 bound = _mm_set1_ps(f);
    for (; i + 8 <= n; i += 8) {
      const int any = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(in + i), bound)) |
                      _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(in + i + 4), bound));
      if (any == 0) continue;
      for (std::size_t j = i; j < i + 8; ++j) {
        out[above] = in[j];
        above += in[j] > f ? 1u : 0u;
      }
    }
#endif
    for (; i < n; ++i) {
      out[above] = in[i];
      above += in[i] > f ? 1u : 0u;
    }
  }
  if (above == 0) return floor;
  float lo, hi;
  float_range(above_floor.data(), above, lo, hi);
  if (!std::isfinite(hi)) {
    // An infinite contrast (a pixel of infinite light): the plain way.
    double t = floor;
    for (int step = 0; step < kLevelSteps; ++step) {
      scratch.clear();
      for (float v : contrast)
        if (v > t) scratch.push_back(v);
      if (scratch.empty()) break;
      const auto at = static_cast<std::size_t>(kLevelQuantile * static_cast<double>(scratch.size() - 1));
      const double next = std::max(floor, 0.5 * kth_smallest(scratch, at, false).first);
      if (next == t) break;
      t = next;
    }
    return t;
  }
#if defined(WFX_MEASURE_AVX512)
  if (vector_loops()) {
    // The values above a step's threshold t are the `count` greatest of
    // those above the floor, so that its quantile, the at-th smallest of
    // them, is the (count - 1 - at)-th greatest of all: each step after
    // the first counts the values above its t (a comparison sixteen at a
    // time) and selects from the greatest values only, those at least the
    // last step's quantile (its level is higher than half of it, so its
    // quantile lies among them while the thresholds rise, as they do
    // while the level settles). A step whose rank lies beyond them (a
    // threshold lower than the last) selects from the values above its
    // threshold, packed sixteen at a time.
    thread_local std::vector<float> above_t_here, greatest_here[2];
    auto& above_t = reached(above_t_here);
    auto& greatest = reached(greatest_here);
    const float* top = above_floor.data();  // the n_top greatest values above the floor, in any order
    std::size_t n_top = above;
    double t = floor;
    for (int step = 0; step < kLevelSteps; ++step) {
      const std::size_t count = step == 0 ? above : count_above(above_floor.data(), above, float_bound(t));
      if (count == 0) break;
      const auto at = static_cast<std::size_t>(kLevelQuantile * static_cast<double>(count - 1));
      const std::size_t from_top = count - 1 - at;
      const float* set = top;
      std::size_t n_set = n_top, rank = n_top - 1 - from_top;
      if (from_top >= n_top) {
        set = room(above_t, above + 16);
        n_set = compress_above(above_floor.data(), above, float_bound(t), above_t.data());
        rank = at;
      }
      const float q = select_at(set, n_set, rank);
      const double next = std::max(floor, 0.5 * q);
      if (next == t) break;
      t = next;
      // The values at least q (those above the greatest float below it).
      if (step + 1 < kLevelSteps) {
        float* into = room(greatest[step % 2], n_set + 16);
        n_top = compress_above(set, n_set, std::nextafter(q, -std::numeric_limits<float>::infinity()), into);
        top = into;
      }
    }
    return t;
  }
#endif
  Bins b;
  b.span(lo, hi, above);
  thread_local std::vector<std::uint16_t> bin_of;
  bin_of.resize(above);
  b.of_all(above_floor.data(), above, bin_of.data());
  starts.assign(b.bins + 1, 0);
  for (std::size_t i = 0; i < above; ++i) ++starts[bin_of[i] + 1u];
  for (std::size_t k = 0; k < b.bins; ++k) starts[k + 1] += starts[k];
  ordered.resize(above);
  {
    thread_local std::vector<std::uint32_t> at;
    at.assign(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < above; ++i) ordered[at[bin_of[i]]++] = above_floor[i];
  }
  auto bin_values = [&](std::size_t k, double t) {
    scratch.clear();
    for (std::uint32_t i = starts[k]; i < starts[k + 1]; ++i)
      if (ordered[i] > t) scratch.push_back(ordered[i]);
  };
  double t = floor;
  for (int step = 0; step < kLevelSteps; ++step) {
    // The values above t: those of t's bin above it, then every later bin.
    std::size_t first = 0;  // the first bin wholly above t
    std::size_t in_first = 0;
    if (t >= lo) {
      // t's bin as a float's: the nearest float keeps every value on the
      // side of t it is on (a float above t is at least as large).
      const std::size_t bt = b.of(static_cast<float>(std::min<double>(t, hi)));
      bin_values(bt, t);
      in_first = scratch.size();
      first = bt + 1;
    }
    const std::size_t count = in_first + (above - starts[first]);
    if (count == 0) break;
    const auto at = static_cast<std::size_t>(kLevelQuantile * static_cast<double>(count - 1));
    float q;
    if (at < in_first) {
      q = kth_smallest(scratch, at, false).first;
    } else {
      // In the bin where the counts from `first` on pass it.
      const std::size_t rank = at - in_first + starts[first];
      const std::size_t k = static_cast<std::size_t>(
          std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(first), starts.end(), rank) - starts.begin() - 1);
      scratch.assign(ordered.begin() + starts[k], ordered.begin() + starts[k + 1]);
      q = kth_smallest(scratch, rank - starts[k], false).first;
    }
    const double next = std::max(floor, 0.5 * q);
    if (next == t) break;
    t = next;
  }
  return t;
}

// The bins that hold ranks k to k_last of the values counted: the first
// and the last of them, the count below the first and the count in them.
struct RankBins {
  std::size_t first, last, below, taken;
};

#if defined(WFX_MEASURE_AVX512)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The sum of the counts s[b..b + 16) and, with `t`, t[b..b + 16) (16-bit
// counts, added in 32 bits).
WFX_AVX512 inline std::size_t block_sum(const std::uint16_t* s, const std::uint16_t* t, std::size_t b) {
  __m512i a = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + b)));
  if (t) a = _mm512_add_epi32(a, _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + b))));
  return static_cast<std::size_t>(_mm512_reduce_add_epi32(a));
}
#pragma GCC diagnostic pop

// The first bin of two sets of counts (s[0..B) and s[B..2B)) not in a
// whole block of sixteen bins from 0 whose counts with all those before
// add up to at most k, the count before it into *below: where a count of
// the bins one by one to rank k may start.
WFX_AVX512 std::size_t whole_blocks_below(const std::uint16_t* s, std::size_t B, std::size_t k, std::size_t& below) {
  std::size_t first = 0;
  for (; first + 16 <= B; first += 16) {
    const std::size_t t = block_sum(s, s + B, first);
    if (below + t > k) break;
    below += t;
  }
  return first;
}
#endif

// The bins of at[0..n) counted in two sets (every other value each), so
// that neighbouring values of one bin wait less on each other; a set
// counts half the values, so 16 bits hold its counts when n < 2 x 65535
// (half the memory to clear). The two sets are added bin by bin only as
// far as the bins of ranks k to k_last, which are found on the way.
template <class Count>
RankBins count_bins_in(const std::uint16_t* at, std::size_t n, std::size_t B, std::size_t k, std::size_t k_last,
                       std::vector<Count>& sets) {
  sets.assign(2 * B, 0);
  Count* __restrict s = sets.data();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    ++s[at[i]];
    ++s[B + at[i + 1]];
  }
  if (i < n) ++s[at[i]];
  auto count = [s, B](std::size_t b) { return std::size_t{s[b]} + s[B + b]; };
  std::size_t first = 0, below = 0;
#if defined(WFX_MEASURE_AVX512)
  if constexpr (std::is_same_v<Count, std::uint16_t>)
    if (vector_loops()) first = whole_blocks_below(s, B, k, below);
#endif
  while (below + count(first) <= k) below += count(first++);
  std::size_t last = first, upto = below;
  while (upto + count(last) <= k_last) upto += count(last++);
  return {first, last, below, upto + count(last) - below};
}
RankBins count_bins(const std::uint16_t* at, std::size_t n, std::size_t B, std::size_t k, std::size_t k_last) {
  if (n < 2 * 65535) {
    thread_local std::vector<std::uint16_t> sets;
    return count_bins_in(at, n, B, k, k_last, sets);
  }
  thread_local std::vector<std::uint32_t> sets;
  return count_bins_in(at, n, B, k, k_last, sets);
}

// The k-th smallest of v's values (all finite, k < v.size()) and, with
// `both`, the one after it (k + 1 < v.size()), through the bins: the range
// (four minima and maxima at a time), the counts per bin (count_bins),
// then the one or two bins that hold those ranks, which a select
// finishes. `range`: v's least and greatest value when known already.
//
// A set whose least and greatest value are equal gives that value, as
// float_range finds it: for zeros of both signs, the first value's zero.
// A `part` of a larger set (whose zeros lie among other values) gives the
// ranks' zeros instead, as a select in the order of the keys (-0 before
// +0) finds them in the whole set.
std::pair<float, float> binned_kth(const float* v, std::size_t n, std::vector<float>& chosen, std::size_t k, bool both,
                                   const std::pair<float, float>* range, bool part = false) {
  if (n <= 64) return kth_smallest(v, n, k, both);
  float lo, hi;
  if (range) {
    lo = range->first;
    hi = range->second;
  } else {
    float_range(v, n, lo, hi);
  }
  if (lo == hi) return part && lo == 0.0f ? kth_smallest(v, n, k, both) : std::pair<float, float>{lo, lo};
  Bins b;
  b.span(lo, hi, n);
  const std::size_t B = b.bins;
  thread_local std::vector<std::uint16_t> at;
  at.resize(n);
  b.of_all(v, n, at.data());
  // Rank k, and k + 1 with `both`: the bins from the one holding k to
  // the one holding k + 1.
  const std::size_t k_last = both ? k + 1 : k;
  const auto [first, last, below, taken] = count_bins(at.data(), n, B, k, k_last);
  // The few values of those bins (one unsigned comparison: a bin below
  // `first` wraps round to a large difference), eight bins looked at
  // together, then one by one in the rare block that holds one.
  // Their number is known from the counts: written in place, without a
  // check of room for each, and without a branch.
  float* __restrict into = room(chosen, taken + 16);
  std::size_t m = 0;
  const auto base = static_cast<std::uint16_t>(first), width = static_cast<std::uint16_t>(last - first);
#if defined(WFX_MEASURE_AVX512)
  if (vector_loops()) {
    return kth_smallest(into, values_in_bins_avx512(v, at.data(), n, base, width, into), k - below, both);
  }
#endif
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t end = std::min(n, i + 8);
    if (end == i + 8 && !any_in(at.data() + i, base, width)) continue;
    for (std::size_t j = i; j < end; ++j) {
      into[m] = v[j];
      m += static_cast<std::uint16_t>(at[j] - base) <= width ? 1u : 0u;
    }
  }
  return kth_smallest(into, m, k - below, both);
}

// The median of k-th smallest values: the middle one of an odd count, the
// mean of the two middle ones of an even count.
template <class Select>
double median_by(std::size_t n, Select select) {
  if (n % 2) return select(n / 2, false).first;
  const auto [a, z] = select(n / 2 - 1, true);
  return 0.5 * (static_cast<double>(a) + static_cast<double>(z));
}

// The exact median of v's values (all finite) through the bins; NaN when
// v is empty. `range`: v's least and greatest value when known already.
double binned_median(std::vector<float>& v, std::vector<float>& chosen,
                     const std::pair<float, float>* range) {
  const std::size_t n = v.size();
  if (n == 0) return kNaN;
  return median_by(n, [&](std::size_t k, bool both) { return binned_kth(v.data(), n, chosen, k, both, range); });
}

#if defined(WFX_MEASURE_AVX512)
// GCC 12 warns of its own AVX-512 headers here (the "undefined" lanes of
// their masked and reducing forms), not of this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Sets of at least this many values are selected from by a sample.
constexpr std::size_t kSampled = 256;

// Floyd and Rivest's select, sixteen values a step: the k-th smallest of
// v[0..n) (and with `both` the one after it), exact, into *out. A sample
// of the values (n / 16 + 16 of them, one drawn from each of as many
// equal stretches of v, at a place that a hash of the stretch's number
// picks, so that a pattern of the image, as its columns, does not line up
// with the draws) is put in bins over its own range; the sample's ranks
// about k's place, a few of its standard deviations either way, name a
// first and a last bin. One pass over v then counts the values below the
// first bin and gathers those from the first bin to the last (a few
// hundred), and the ranks wanted are those of that gathering less the
// count below, where a select finishes; the bins' bounds are those of the
// values' images x = (v - lo) x scale, each step rounding monotonically,
// so that the three parts hold the values in order whatever the sample
// drew; a large gathering is selected from the same way in turn. False
// (*out untouched) when a value is not finite, when the ranks fall
// outside the gathering (the sample was unlucky, about one time in 250 on
// the images of the generator), or when the gathering is the whole set
// (a sample of one value): the caller then takes its own way.
WFX_AVX512 bool sampled_kth(const float* v, std::size_t n, std::size_t k, bool both, std::pair<float, float>* out,
                            std::size_t depth) {
  constexpr std::size_t kDepth = 6;
  constexpr std::size_t kRecurse = 800;
  thread_local std::vector<float> sample_here, mids_here[kDepth];
  auto& sample = reached(sample_here);
  auto& mids = reached(mids_here);
  std::vector<float>& mid = mids[depth];
  // About n^(2/3) / 1.2 draws for the sets of the images (a few thousand
  // values): n / 16 + 16, at most 4096.
  const std::size_t m = std::min({n, std::size_t{4096}, n / 16 + 16});
  room(sample, m + 16);
  // Draw j from v[j n / m, (j + 1) n / m), in fixed point (16 bits).
  // (j x stride and j x 0x9E3779B9 modulo 2^32, the hash, each carried
  // from the last draw's by an addition.)
  const std::uint64_t stride = (static_cast<std::uint64_t>(n) << 16) / m;
  {
    float* __restrict drawn = sample.data();
    std::uint64_t base = 0;
    std::uint32_t hash = 0;
    for (std::size_t j = 0; j < m; ++j, base += stride, hash += 0x9E3779B9u)
      drawn[j] = v[(base + (((hash >> 16) * stride) >> 16)) >> 16];
  }
  float lo, hi;
  float_range(sample.data(), m, lo, hi);
  if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
  // The three parts by x = (v - off) x scale against [xa, xb).
  float off = lo, scale = 1.0f, xa, xb;
  if (lo == hi) {
    // One value in the sample: below it, it, and above it (the
    // difference of two floats is 0 only when they are equal).
    xa = 0.0f;
    xb = std::numeric_limits<float>::denorm_min();
  } else {
    Bins b;
    b.span(lo, hi, m);
    if (!(b.scale > 0.0f) || !std::isfinite(b.scale)) return false;
    scale = b.scale;
    // The sample's bins, sixteen at a time (the operations of Bins::of).
    std::array<std::uint16_t, 4096 + 16> bin_of;
    {
      const __m512 l = _mm512_set1_ps(b.lo), s = _mm512_set1_ps(b.scale), t = _mm512_set1_ps(b.top), zero = _mm512_setzero_ps();
      for (std::size_t j = 0; j < m; j += 16) {
        __m512 x = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(sample.data() + j), l), s);
        x = _mm512_max_ps(_mm512_min_ps(x, t), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bin_of.data() + j), _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(x)));
      }
    }
    // Counted in two sets (every other draw each), so that draws of one
    // bin wait less on each other.
    std::array<std::uint16_t, 2 * 2048> sets;
    std::fill_n(sets.begin(), 2 * b.bins, std::uint16_t{0});
    {
      std::uint16_t* __restrict s0 = sets.data();
      std::uint16_t* __restrict s1 = sets.data() + b.bins;
      std::size_t j = 0;
      for (; j + 2 <= m; j += 2) {
        ++s0[bin_of[j]];
        ++s1[bin_of[j + 1]];
      }
      if (j < m) ++s0[bin_of[j]];
    }
    const std::uint16_t* s0 = sets.data();
    const std::uint16_t* s1 = sets.data() + b.bins;
    auto counts = [&](std::size_t q) { return std::size_t{s0[q]} + s1[q]; };
    // k's place in the sample, and two standard deviations of a sample's
    // rank there (at most sqrt(m) / 2) either way.
    const double centre = (static_cast<double>(k) + (both ? 1.0 : 0.5)) * static_cast<double>(m) / static_cast<double>(n);
    const double spread = std::sqrt(static_cast<double>(m)) + 1.0;
    const double r_lo = std::max(0.0, centre - spread), r_hi = centre + spread;
    std::size_t bin = 0, upto = counts(0);
    // A count is at most r when it is at most floor(r) (r >= 0); whole
    // blocks of sixteen bins first.
    const auto upto_lo = static_cast<std::size_t>(std::floor(r_lo)), upto_hi = static_cast<std::size_t>(std::floor(r_hi));
    for (std::size_t t; upto <= upto_lo && bin + 16 < b.bins && upto + (t = block_sum(s0, s1, bin + 1)) <= upto_lo; bin += 16)
      upto += t;
    while (upto <= upto_lo && bin + 1 < b.bins) upto += counts(++bin);
    const std::size_t first = bin;
    while (upto <= upto_hi && bin + 1 < b.bins) upto += counts(++bin);
    const std::size_t last = bin;
    xa = first == 0 ? -std::numeric_limits<float>::infinity() : static_cast<float>(first);
    xb = last + 1 >= b.bins ? std::numeric_limits<float>::infinity() : static_cast<float>(last + 1);
  }
  // The bounds as floats: below a = off + xa / scale, then below b =
  // off + xb / scale (b = the float after the sample's one value when
  // that is all it drew), the rest above. Any a <= b parts the values in
  // order, so the pass compares the values themselves; a and b are about
  // where the bins' bounds are.
  const float bound_a = lo == hi ? lo : off + xa / scale;
  const float bound_b = lo == hi ? std::nextafter(lo, std::numeric_limits<float>::infinity()) : off + xb / scale;
  float* into = room(mid, n + 16);
  const __m512 a = _mm512_set1_ps(bound_a), z = _mm512_set1_ps(bound_b);
  // The count below and the flags of values not finite (a NaN, quiet or
  // signalling, or an infinity).
  std::size_t below = 0;
  __mmask16 bad = 0;
  auto part = [&](__m512 x, __mmask16 valid) WFX_AVX512_LAMBDA {
    bad = static_cast<__mmask16>(bad | _mm512_mask_fpclass_ps_mask(valid, x, 0x01 | 0x08 | 0x10 | 0x80));
    const __mmask16 lt = _mm512_mask_cmp_ps_mask(valid, x, a, _CMP_LT_OQ);
    const __mmask16 in = _mm512_mask_cmp_ps_mask(static_cast<__mmask16>(valid & ~lt), x, z, _CMP_LT_OQ);
    below += static_cast<std::size_t>(_mm_popcnt_u32(lt));
    _mm512_storeu_ps(into, _mm512_maskz_compress_ps(in, x));
    into += _mm_popcnt_u32(in);
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) part(_mm512_loadu_ps(v + i), 0xFFFF);
  if (i < n) {
    const auto valid = static_cast<__mmask16>((1u << (n - i)) - 1);
    part(_mm512_maskz_loadu_ps(valid, v + i), valid);
  }
  if (bad) return false;
  const auto count = static_cast<std::size_t>(into - mid.data());
  const std::size_t k_last = both ? k + 1 : k;
  // A gathering of every value (the sample was of one value, and so is
  // the set, or nearly) is the caller's to select from.
  if (k < below || k_last >= below + count || count == n) return false;
  // The gathering selected from the same way while it is large.
  if (count > kRecurse && depth + 1 < kDepth && sampled_kth(mid.data(), count, k - below, both, out, depth + 1)) return true;
  thread_local std::vector<float> chosen_here;
  auto& chosen = reached(chosen_here);
  // The bins of the gathering span about the floats between the bounds
  // (which need not be its least and greatest value: the bins' clamps
  // keep their order); its range is found only where a bound is
  // infinite or the two meet.
  const std::pair<float, float> span{bound_a, bound_b};
  const bool spanned = std::isfinite(bound_a) && std::isfinite(bound_b) && bound_a < bound_b;
  *out = count > kRanked ? binned_kth(mid.data(), count, chosen, k - below, both, spanned ? &span : nullptr, true)
                         : kth_smallest(mid.data(), count, k - below, both);
  return true;
}

// The median of v's values, exact, by sampled_kth; false as it is, and
// where the loops are the portable ones or v is small.
bool sampled_median(const std::vector<float>& v, double* median) {
  if (!vector_loops() || v.size() < kSampled) return false;
  bool ok = true;
  const double med = median_by(v.size(), [&](std::size_t k, bool both) {
    std::pair<float, float> r{0.0f, 0.0f};
    ok = sampled_kth(v.data(), v.size(), k, both, &r, 0);
    return r;
  });
  if (ok) *median = med;
  return ok;
}
#pragma GCC diagnostic pop
#else
bool sampled_median(const std::vector<float>&, double*) { return false; }
#endif

#if defined(WFX_MEASURE_AVX512)
float select_at(const float* v, std::size_t count, std::size_t at) {
  std::pair<float, float> r;
  if (count >= kSampled && sampled_kth(v, count, at, false, &r, 0)) return r.first;
  thread_local std::vector<float> chosen_here;
  auto& chosen = reached(chosen_here);
  return binned_kth(v, count, chosen, at, false, nullptr, true).first;
}
#endif

#if defined(WFX_MEASURE_AVX512)
// Bit q of the word set when p[q] is not 0, for q < count (at most 64);
// the bits beyond, 0.
WFX_AVX512 std::uint64_t nonzero_bits_avx512(const std::uint8_t* p, std::size_t count) {
  const __mmask64 valid = count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
  const __m512i x = _mm512_maskz_loadu_epi8(valid, p);
  return _mm512_test_epi8_mask(x, x);
}

// The runs [start, end) of p[0..len) whose flags are set (`value`) or
// clear, in order, to emit(start, end): from words of 64 flags' bits, each
// run's ends found by counting the trailing bits.
template <class Emit>
void runs_of(const std::uint8_t* p, std::size_t len, bool value, Emit emit) {
  bool open = false;
  std::size_t start = 0;
  for (std::size_t base = 0; base < len; base += 64) {
    const std::size_t count = std::min<std::size_t>(64, len - base);
    std::uint64_t w = nonzero_bits_avx512(p + base, count);
    if (!value) w = ~w;
    if (count < 64) w &= (std::uint64_t{1} << count) - 1;
    std::size_t pos = 0;
    while (pos < count) {
      if (open) {
        const std::uint64_t clear = ~w >> pos;
        if (clear == 0) break;  // the run goes on into the next word
        const std::size_t end = pos + static_cast<std::size_t>(std::countr_zero(clear));
        if (end >= count) break;  // it ends with p, below
        emit(start, base + end);
        open = false;
        pos = end;
      } else {
        const std::uint64_t set = w >> pos;
        if (set == 0) break;
        pos += static_cast<std::size_t>(std::countr_zero(set));
        start = base + pos;
        open = true;
      }
    }
  }
  if (open) emit(start, len);
}
#endif

#if defined(WFX_MEASURE_AVX512)
// The shape's counts along one row of the mask, its columns [c0, c0 +
// width): the pixels, the sum of their columns, the outline's edges above
// and below them (where the row above or below, `up` and `down`, null
// beyond the image, has no pixel) and at their left and right (two for
// each run of pixels), and the first and last pixel's column. From words
// of 64 pixels' bits (a byte comparison each): the column sum is each
// bit of the pixels' places weighed by the pixels that have it.
struct RowCounts {
  std::size_t pixels = 0, column_sum = 0, crack_h = 0, crack_v = 0, first = 0, last = 0;
};
WFX_AVX512 RowCounts row_counts_avx512(const std::uint8_t* row, const std::uint8_t* up, const std::uint8_t* down,
                                       std::size_t c0, std::size_t width) {
  constexpr std::uint64_t kPlace[6] = {0xAAAAAAAAAAAAAAAAu, 0xCCCCCCCCCCCCCCCCu, 0xF0F0F0F0F0F0F0F0u,
                                       0xFF00FF00FF00FF00u, 0xFFFF0000FFFF0000u, 0xFFFFFFFF00000000u};
  RowCounts rc;
  bool any = false;
  std::uint64_t left = 0;  // the last pixel before the word, in bit 0
  for (std::size_t base = 0; base < width; base += 64) {
    const std::size_t count = std::min<std::size_t>(64, width - base), j = c0 + base;
    const std::uint64_t w = nonzero_bits_avx512(row + j, count);
    const std::uint64_t starts = w & ~((w << 1) | left);
    left = w >> 63;
    if (w == 0) continue;
    const auto ones = [](std::uint64_t x) WFX_AVX512_LAMBDA { return static_cast<std::size_t>(_mm_popcnt_u64(x)); };
    const std::size_t here = ones(w);
    rc.pixels += here;
    rc.column_sum += here * j;
    for (std::size_t q = 0; q < 6; ++q) rc.column_sum += ones(w & kPlace[q]) << q;
    const std::uint64_t u = up ? nonzero_bits_avx512(up + j, count) : 0, d = down ? nonzero_bits_avx512(down + j, count) : 0;
    rc.crack_h += ones(w & ~u) + ones(w & ~d);
    rc.crack_v += 2 * ones(starts);
    if (!any) rc.first = j + static_cast<std::size_t>(std::countr_zero(w));
    any = true;
    rc.last = j + 63 - static_cast<std::size_t>(std::countl_zero(w));
  }
  return rc;
}
#endif

// The runs along rows r0..r1, columns c0..c1, of the pixels whose flag
// (a byte of `flags`, `cols` to a row) is `value`, joined where a run
// shares a column with a run of the row above (4-connected, as a flood
// through them would go), in a union-find whose root is always the
// component's first run in raster order. `on_run(k)` is called as run k is
// found, `on_join(root, other)` when two components become one under
// `root`. The buffers are the calling thread's.
struct RowRuns {
  struct Span {
    std::uint32_t row, c0, c1;  // columns [c0, c1)
  };
  std::vector<Span>& spans;
  std::vector<std::uint32_t>& parent;

  static RowRuns of_this_thread() {
    thread_local std::vector<Span> s_here;
    auto& s = reached(s_here);
    thread_local std::vector<std::uint32_t> p_here;
    auto& p = reached(p_here);
    s.clear();
    p.clear();
    return {s, p};
  }
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  template <class OnRun, class OnJoin>
  void build(const std::uint8_t* flags, std::size_t cols, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
             std::uint8_t value, OnRun on_run, OnJoin on_join) {
    std::size_t above = 0;  // the first run of the row above
    for (std::size_t r = r0; r <= r1; ++r) {
      const std::uint8_t* row = flags + r * cols;
      const std::size_t here = spans.size();
      auto add = [&](std::size_t start, std::size_t end) {
        const auto k = static_cast<std::uint32_t>(spans.size());
        spans.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
        parent.push_back(k);
        on_run(k);
      };
#if defined(WFX_MEASURE_AVX512)
      if (vector_loops()) {
        runs_of(row + c0, c1 + 1 - c0, value != 0, [&](std::size_t a, std::size_t z) { add(c0 + a, c0 + z); });
      } else
#endif
      for (std::size_t j = c0; j <= c1;) {
        // Eight flags at a time while none is set, when runs of set flags
        // are sought.
        std::uint64_t eight;
        if (value != 0 && j + 8 <= c1 + 1 && (std::memcpy(&eight, row + j, 8), eight == 0)) {
          j += 8;
          continue;
        }
        if ((row[j] != 0) != (value != 0)) {
          ++j;
          continue;
        }
        const std::size_t start = j;
        while (j <= c1 && (row[j] != 0) == (value != 0)) ++j;
        add(start, j);
      }
      // Each run of this row against the runs of the row above that it overlaps.
      for (std::size_t i = above, k = here; i < here && k < spans.size();) {
        const Span &u = spans[i], &d = spans[k];
        if (u.c0 < d.c1 && d.c0 < u.c1) {
          std::uint32_t x = find(static_cast<std::uint32_t>(i)), y = find(static_cast<std::uint32_t>(k));
          if (x != y) {
            if (y < x) std::swap(x, y);
            parent[y] = x;  // the earlier run stays the root
            on_join(x, y);
          }
        }
        if (u.c1 < d.c1) ++i; else ++k;
      }
      above = here;
    }
  }
};

}  // namespace

bool vector_loops_available() { return vectors_here(); }
void use_vector_loops(bool on) { g_vector_loops.store(on && vectors_here(), std::memory_order_relaxed); }

CellMeasurer::CellMeasurer(double aspect) : aspect_(std::isfinite(aspect) && aspect > 0 ? aspect : 1.0) {}

std::size_t CellMeasurer::largest_component(std::size_t rows, std::size_t cols) {
  // The candidates' runs, so that the components compare as a flood from
  // each first pixel in raster order would find them: the largest, and of
  // equal ones the first.
  RowRuns runs = RowRuns::of_this_thread();
  thread_local std::vector<std::uint32_t> size_here;
  auto& size = reached(size_here);
  size.clear();
  if (rows > 0 && cols > 0)
    runs.build(
        seen_.data(), cols, 0, rows - 1, 0, cols - 1, 1,
        [&](std::uint32_t k) { size.push_back(runs.spans[k].c1 - runs.spans[k].c0); },
        [&](std::uint32_t root, std::uint32_t other) { size[root] += size[other]; });
  const auto& spans = runs.spans;
  const auto& parent = runs.parent;
  auto find = [&](std::uint32_t x) { return runs.find(x); };
  // The largest component, the first of equal ones (roots in raster order).
  std::uint32_t best = 0, best_size = 0;
  for (std::uint32_t k = 0; k < spans.size(); ++k)
    if (parent[k] == k && size[k] > best_size) {
      best = k;
      best_size = size[k];
    }
  if (best_size == 0) return 0;
  // Its pixels into the mask; its rows and columns into the box.
  std::size_t r0 = rows, r1 = 0, c0 = cols, c1 = 0;
  for (std::uint32_t k = best; k < spans.size(); ++k) {
    if (find(k) != best) continue;
    const auto& sp = spans[k];
    std::fill_n(mask_.data() + sp.row * cols + sp.c0, sp.c1 - sp.c0, std::uint8_t{1});
    r0 = std::min<std::size_t>(r0, sp.row);
    r1 = std::max<std::size_t>(r1, sp.row);
    c0 = std::min<std::size_t>(c0, sp.c0);
    c1 = std::max<std::size_t>(c1, sp.c1 - 1);
  }
  box_ = {r0, r1, c0, c1};
  return best_size;
}

bool CellMeasurer::find_mask(const ImageView& im) {
  const std::size_t rows = im.rows, cols = im.cols, n = rows * cols;
  mask_.assign(n, 0);
  if (n == 0 || im.pages == 0) return false;

  // Light loss: the share of the beam taken away.
  const float* ll = im.page(0);
  double ll_noise = 0;
  column_background(ll, rows, cols, background_, scratch_, &ll_noise);
  light_.resize(n);
  double level = 0;
  for (float b : background_) level = std::max(level, std::fabs(static_cast<double>(b)));
  const double tiny = 1e-9 * std::max(level, std::numeric_limits<double>::min());
  scale_.resize(cols);
  for (std::size_t j = 0; j < cols; ++j) scale_[j] = static_cast<float>(1.0 / std::max(std::fabs(static_cast<double>(background_[j])), tiny));
#if defined(WFX_MEASURE_AVX512)
  if (vector_loops())
    light_contrast_avx512(ll, background_.data(), scale_.data(), light_.data(), rows, cols);
  else
#endif
    for (std::size_t r = 0; r < rows; ++r) {
      const float* in = ll + r * cols;
      float* out = light_.data() + r * cols;
      for (std::size_t j = 0; j < cols; ++j) out[j] = std::fabs(in[j] - background_[j]) * scale_[j];
    }
  double rel_noise = 0;
  {
    // The noise relative to the typical background (the columns' median).
    scratch_.assign(background_.begin(), background_.end());
    const double typical = std::fabs(median_of(scratch_));
    rel_noise = typical > tiny ? ll_noise / typical : 0.0;
  }
  const double t_light = half_level_threshold(light_, std::max(kNoiseDeviations * rel_noise, 1e-6), scratch_, ordered_, starts_);

  // Fluorescence: the light added, summed over the pages after the first.
  double t_fluor = std::numeric_limits<double>::infinity();
  if (im.pages > 1) {
    // Each page's column backgrounds first, then the sum in one pass over
    // the pixels, the pages added in their order from 0 (as when each page
    // is added to the whole sum in turn: the same roundings, the same
    // floats).
    const std::size_t fl_pages = im.pages - 1;
    fl_background_.resize(fl_pages * cols);
    for (std::size_t p = 1; p < im.pages; ++p) {
      column_background(im.page(p), rows, cols, background_, scratch_, nullptr);
      std::copy(background_.begin(), background_.end(), fl_background_.begin() + static_cast<std::ptrdiff_t>((p - 1) * cols));
    }
    fluor_.resize(n);
    // The largest finite |value| of the sum, found with it by the vector
    // loops, after it by the portable ones.
    float fl_max = 0;
    bool fl_max_known = false;
#if defined(WFX_MEASURE_AVX512)
    if (vector_loops()) {
      fl_max = fluor_sum_avx512(im.page(1), rows * cols, fl_pages, fl_background_.data(), fluor_.data(), rows, cols);
      fl_max_known = true;
    }
#endif
    for (std::size_t r = 0; r < rows && !fl_max_known; ++r) {
      float* __restrict out = fluor_.data() + r * cols;
      std::size_t j = 0;
#if defined(__SSE2__)
      // Eight columns at a time, their sums kept in registers across the
      // pages (the same additions in the same order, from +0).
      for (; j + 8 <= cols; j += 8) {
        __m128 a = _mm_setzero_ps(), z = _mm_setzero_ps();
        for (std::size_t p = 0; p < fl_pages; ++p) {
          const float* in = im.page(p + 1) + r * cols + j;
          const float* bg = fl_background_.data() + p * cols + j;
          a = _mm_add_ps(a, _mm_sub_ps(_mm_loadu_ps(in), _mm_loadu_ps(bg)));
          z = _mm_add_ps(z, _mm_sub_ps(_mm_loadu_ps(in + 4), _mm_loadu_ps(bg + 4)));
        }
        _mm_storeu_ps(out + j, a);
        _mm_storeu_ps(out + j + 4, z);
      }
#endif
      for (; j < cols; ++j) {
        float sum = 0.0f;
        for (std::size_t p = 0; p < fl_pages; ++p) sum += im.page(p + 1)[r * cols + j] - fl_background_[p * cols + j];
        out[j] = sum;
      }
    }
    // The sum's own noise, from its edge rows.
    const std::size_t e = edge_rows(rows);
    scratch_.resize(std::min(rows, 2 * e) * cols);  // the edge rows, each once
    for (std::size_t r = 0, q = 0; r < rows; ++r)
      if (is_edge_row(r, rows, e)) {
        const float* __restrict in = fluor_.data() + r * cols;
        float* __restrict out = scratch_.data() + q++ * cols;
        for (std::size_t j = 0; j < cols; ++j) out[j] = std::fabs(in[j]);
      }
    const double mad = median_of(scratch_);
    // The largest finite |value| (NaN and infinity fail the comparisons).
    // Four lanes at a time: each |value| that is not finite counts as 0,
    // which never raises the maximum (at least 0), and no NaN is left for
    // the maximum to meet.
    std::size_t i = fl_max_known ? n : 0;
#if defined(__SSE2__)
    if (!fl_max_known) {
      const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
      const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
      __m128 m0 = _mm_setzero_ps(), m1 = m0;
      for (; i + 8 <= n; i += 8) {
        const __m128 a = _mm_and_ps(_mm_loadu_ps(fluor_.data() + i), magnitude);
        const __m128 z = _mm_and_ps(_mm_loadu_ps(fluor_.data() + i + 4), magnitude);
        m0 = _mm_max_ps(_mm_and_ps(a, _mm_cmple_ps(a, largest)), m0);
        m1 = _mm_max_ps(_mm_and_ps(z, _mm_cmple_ps(z, largest)), m1);
      }
      alignas(16) float m[8];
      _mm_store_ps(m, m0);
      _mm_store_ps(m + 4, m1);
      for (float v : m) fl_max = v > fl_max ? v : fl_max;
    }
#endif
    for (; i < n; ++i) {
      const float a = std::fabs(fluor_[i]);
      fl_max = a > fl_max && a <= std::numeric_limits<float>::max() ? a : fl_max;
    }
    const double fl_level = fl_max;
    const double floor = std::max(kNoiseDeviations * (std::isfinite(mad) ? kDeviationScale * mad : 0.0),
                                  1e-6 * fl_level + std::numeric_limits<double>::min());
    t_fluor = half_level_threshold(fluor_, floor, scratch_, ordered_, starts_);
  }

  // A pixel is a candidate when either contrast is above its threshold.
  // (Without a branch, and through pointers of its own: a byte stored
  // through seen_ could otherwise be any of the vectors' own pointers, to
  // be loaded again at each pixel, and the loop could not go several
  // pixels at a time.)
  seen_.resize(n);
  {
    const float* __restrict light = light_.data();
    const float* __restrict fluor = fluor_.data();
    std::uint8_t* __restrict seen = seen_.data();
    const float tl = float_bound(t_light), tf = float_bound(t_fluor);
#if defined(WFX_MEASURE_AVX512)
    if (vector_loops()) {
      candidates_avx512(light, im.pages > 1 ? fluor : nullptr, tl, tf, seen, n);
    } else
#endif
    if (im.pages > 1) {
      for (std::size_t i = 0; i < n; ++i)
        seen[i] = static_cast<std::uint8_t>((light[i] > tl ? 1u : 0u) | (fluor[i] > tf ? 1u : 0u));
    } else {
      for (std::size_t i = 0; i < n; ++i) seen[i] = light[i] > tl ? 1 : 0;
    }
  }
  const std::size_t best = largest_component(rows, cols);
  if (best < kMinArea) {
    mask_.assign(n, 0);
    return false;
  }

  // Holes: what the outside cannot reach through pixels not in the mask.
  // Only the cell's bounding box, one pixel wider, need be searched: every
  // pixel beyond the box is outside, and reaches the image's edge straight
  // away from the box, so the ring around the box is where the outside
  // comes in.
  std::size_t r0 = box_.r0, r1 = box_.r1, c0 = box_.c0, c1 = box_.c1;  // the component's own
  r0 = r0 > 0 ? r0 - 1 : 0;
  c0 = c0 > 0 ? c0 - 1 : 0;
  r1 = std::min(rows - 1, r1 + 1);
  c1 = std::min(cols - 1, c1 + 1);
  box_ = {r0, r1, c0, c1};
  // The runs of pixels outside the mask along the box's rows: a component
  // is the outside's when one of its runs lies on the box's ring (its
  // first or last row, or its first or last column); the others are
  // holes, filled.
  RowRuns runs = RowRuns::of_this_thread();
  thread_local std::vector<std::uint8_t> open_here;  // by root: reaches the ring
  auto& open = reached(open_here);
  open.clear();
  runs.build(
      mask_.data(), cols, r0, r1, c0, c1, 0,
      [&](std::uint32_t k) {
        const auto& sp = runs.spans[k];
        open.push_back(sp.row == r0 || sp.row == r1 || sp.c0 == c0 || sp.c1 == c1 + 1 ? 1 : 0);
      },
      [&](std::uint32_t root, std::uint32_t other) { open[root] |= open[other]; });
  const auto& spans = runs.spans;
  auto find = [&](std::uint32_t x) { return runs.find(x); };
  for (std::uint32_t k = 0; k < spans.size(); ++k)
    if (!open[find(k)]) {
      const auto& sp = spans[k];
      std::fill_n(mask_.data() + sp.row * cols + sp.c0, sp.c1 - sp.c0, std::uint8_t{1});
    }
  return true;
}

void CellMeasurer::measure_shape(std::size_t rows, std::size_t cols, Shape& s) {
  const double a = aspect_;
  // One pass over the mask's box (nothing of the mask lies outside it):
  // the pixels, their rows' and columns' sums, the outline's edges
  // (horizontal ones are a wide, vertical ones 1 high) and each row's
  // first and last pixel for the hull below. All are whole numbers, so
  // counting them in integers gives the same sums as in doubles.
  std::uint64_t count_n = 0, sr_n = 0, sc_n = 0, crack_h_n = 0, crack_v_n = 0;
  const Box b = box_;
  struct P {
    double x, y;
  };
  thread_local std::vector<P> pts_here, hull_here;
  auto& pts = reached(pts_here);
  auto& hull = reached(hull_here);
  thread_local std::vector<std::uint32_t> first_last_here;  // each row's first and last column, rows in order
  auto& first_last = reached(first_last_here);
  pts.clear();
  first_last.clear();
  for (std::size_t r = b.r0; r <= b.r1; ++r) {
    const std::uint8_t* row = mask_.data() + r * cols;
    const std::uint8_t* up = r > 0 ? row - cols : nullptr;
    const std::uint8_t* down = r + 1 < rows ? row + cols : nullptr;
    std::size_t lo = cols, hi = 0, in_row = 0;
#if defined(WFX_MEASURE_AVX512)
    if (vector_loops()) {
      const RowCounts rc = row_counts_avx512(row, up, down, b.c0, b.c1 + 1 - b.c0);
      in_row = rc.pixels;
      sc_n += rc.column_sum;
      crack_h_n += rc.crack_h;
      crack_v_n += rc.crack_v;
      if (in_row > 0) {
        lo = rc.first;
        hi = rc.last;
      }
    } else
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // Eight pixels at a time, each a byte 0 or 1 of a word (pixel j + q
      // in byte q): the pixels are the word's bits, the column sum the
      // bytes' indices weighed by them (a product puts that sum in the top
      // byte, which no lower byte's sum of at most 28 carries into), an
      // edge above or below a pixel whose neighbour there is 0, and the
      // vertical edges two for each run of pixels (a pixel whose left
      // neighbour is 0 starts one; nothing of the mask lies beyond the
      // box, so the box's edges and the image's are the same to it).
      auto word = [&](const std::uint8_t* p, std::size_t j, std::size_t count) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + j, count);
        return w;
      };
      // The bytes' sum of a word of bytes 0 or 1: a product adds them all
      // into the top byte (at most 8, so nothing carries). Cheaper than a
      // count of bits where the processor has no instruction for it.
      auto ones = [](std::uint64_t w) { return static_cast<std::size_t>((w * 0x0101010101010101u) >> 56); };
      std::uint64_t left = 0;  // the last pixel before the word, in byte 7
      for (std::size_t j = b.c0; j <= b.c1; j += 8) {
        const std::size_t count = std::min<std::size_t>(8, b.c1 + 1 - j);
        const std::uint64_t w = word(row, j, count);
        const std::uint64_t starts = w & ~((w << 8) | (left >> 56));
        left = w;
        if (w == 0) continue;
        const std::size_t here = ones(w);
        in_row += here;
        sc_n += here * j + ((w * 0x0001020304050607u) >> 56);
        const std::uint64_t u = up ? word(up, j, count) : 0, d = down ? word(down, j, count) : 0;
        crack_h_n += ones(w & ~u) + ones(w & ~d);
        crack_v_n += 2 * ones(starts);
        lo = std::min(lo, j + static_cast<std::size_t>(std::countr_zero(w)) / 8);
        hi = j + 7 - static_cast<std::size_t>(std::countl_zero(w)) / 8;
      }
    } else {
      for (std::size_t j = b.c0; j <= b.c1; ++j) {
        if (!row[j]) continue;
        ++in_row;
        sc_n += j;
        crack_h_n += (!up || !up[j] ? 1u : 0u) + (!down || !down[j] ? 1u : 0u);
        crack_v_n += (j == 0 || !row[j - 1] ? 1u : 0u) + (j + 1 == cols || !row[j + 1] ? 1u : 0u);
        lo = std::min(lo, j);
        hi = j;
      }
    }
    first_last.push_back(static_cast<std::uint32_t>(lo));
    first_last.push_back(static_cast<std::uint32_t>(hi));
    if (in_row == 0) continue;
    count_n += in_row;
    sr_n += in_row * r;
    // The corners of the row's first and last pixel, in (column x aspect, row).
    const double y0 = static_cast<double>(r), y1 = y0 + 1;
    const double x0 = static_cast<double>(lo) * a, x1 = static_cast<double>(hi + 1) * a;
    pts.push_back({x0, y0});
    pts.push_back({x0, y1});
    pts.push_back({x1, y0});
    pts.push_back({x1, y1});
  }
  const double count = static_cast<double>(count_n), sr = static_cast<double>(sr_n), sc = static_cast<double>(sc_n);
  const double crack_h = static_cast<double>(crack_h_n), crack_v = static_cast<double>(crack_v_n);
  s.area_px = count;
  s.area = count * a;
  s.centroid_row = sr / count;
  s.centroid_col = sc / count;
  s.perimeter = (crack_h * a + crack_v) * std::numbers::pi / 4.0;

  // Second central moments in (row, column x aspect), with a pixel's own
  // extent (1/12 of its side squared) so that a single row has a width.
  // Only each row's columns from its first pixel to its last, in the
  // order of the whole box (the same sums).
  double myy = 0, mxx = 0, mxy = 0;
  for (std::size_t r = b.r0; r <= b.r1; ++r)
    for (std::size_t j = first_last[2 * (r - b.r0)], last = first_last[2 * (r - b.r0) + 1]; j <= last; ++j) {
      if (!mask_[r * cols + j]) continue;
      const double dy = static_cast<double>(r) - s.centroid_row;
      const double dx = (static_cast<double>(j) - s.centroid_col) * a;
      myy += dy * dy;
      mxx += dx * dx;
      mxy += dx * dy;
    }
  myy = myy / count + 1.0 / 12;
  mxx = mxx / count + a * a / 12;
  mxy /= count;
  const double mean = 0.5 * (myy + mxx), diff = std::sqrt(0.25 * (myy - mxx) * (myy - mxx) + mxy * mxy);
  const double l1 = mean + diff, l2 = std::max(0.0, mean - diff);
  s.major_axis = 4.0 * std::sqrt(l1);
  s.minor_axis = 4.0 * std::sqrt(l2);
  s.eccentricity = l1 > 0 ? std::sqrt(std::max(0.0, 1.0 - l2 / l1)) : 0.0;
  s.aspect_ratio = s.minor_axis > 0 ? s.major_axis / s.minor_axis : kNaN;

  // Convex hull of those corners (Andrew's monotone chain).
  // The corners in order of x, then y. An x is a column boundary times the
  // aspect, so the boundaries' order is the x's; each boundary's corners
  // come from the rows in order, each row's y then y + 1, so that a
  // counting sort by boundary that keeps that order sorts them (equal
  // corners are the same point). An aspect so small that two boundaries
  // could round to one x is sorted as points.
  if (a >= 1e-300) {
    thread_local std::vector<std::uint32_t> at_here;
    auto& at = reached(at_here);
    thread_local std::vector<P> sorted_here;
    auto& sorted = reached(sorted_here);
    at.assign(cols + 2, 0);
    for (std::size_t i = 0; i < first_last.size(); i += 2)
      if (first_last[i] <= first_last[i + 1]) {
        at[first_last[i] + 1] += 2;
        at[first_last[i + 1] + 2] += 2;
      }
    for (std::size_t k = 0; k + 1 < at.size(); ++k) at[k + 1] += at[k];
    sorted.resize(pts.size());
    for (std::size_t i = 0, q = 0; i < first_last.size(); i += 2) {
      if (first_last[i] > first_last[i + 1]) continue;  // a row without a pixel of the mask
      // pts[q..q+4): the row's (x0, y0), (x0, y1), (x1, y0), (x1, y1).
      std::uint32_t& left = at[first_last[i]];
      sorted[left++] = pts[q];
      sorted[left++] = pts[q + 1];
      std::uint32_t& right = at[first_last[i + 1] + 1];
      sorted[right++] = pts[q + 2];
      sorted[right++] = pts[q + 3];
      q += 4;
    }
    pts.swap(sorted);
  } else {
    std::sort(pts.begin(), pts.end(), [](const P& p, const P& q) { return p.x < q.x || (p.x == q.x && p.y < q.y); });
  }
  auto cross = [](const P& o, const P& p, const P& q) { return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x); };
  hull.resize(2 * pts.size());
  std::size_t k = 0;
  for (const P& p : pts) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  for (std::size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  double hull_area = 0;
  for (std::size_t i = 0; i + 1 < k; ++i) hull_area += hull[i].x * hull[i + 1].y - hull[i + 1].x * hull[i].y;
  hull_area = std::fabs(hull_area) / 2;
  s.solidity = hull_area > 0 ? std::min(1.0, s.area / hull_area) : kNaN;
}

#if defined(WFX_MEASURE_AVX512)
// The sum in doubles of the finite values of v[0..n) as adding them one
// by one in their order to +0 gives it (a value that is not finite adds
// 0), and their largest into *maximum (-infinity when none; std::max's
// choice, the first of equal values, so the first zero of a largest 0).
//
// A float is a whole multiple of its last place's unit, 2^(E - 23) for a
// float of exponent E (2^-149 below the normal ones). When every value is
// a multiple of g = 2^(Emin - 23) and every one is smaller than
// 2^(Emax + 1), every partial sum of up to n of them, in whatever order,
// is a multiple of g smaller than n x 2^(Emax + 1); below 2^53 x g it is
// a double, exactly: no addition rounds, and every order of the
// additions gives the same double, the exact sum. That holds when
// Emax - Emin + bit_width(n) <= 29 (exact_sums), true of the images'
// pixels, whose exponents span about a dozen: the sum is then taken in
// sixteen lanes, in the pass that finds the exponents' span and the
// maximum. Otherwise the values are added one by one in their order.
//
// Whether sums of up to n values whose exponent fields span [e_min,
// e_max] are exact in every order; e_min > e_max: no value but zeros,
// whose sums are +0 from +0 in every order.
bool exact_sums(unsigned e_min, unsigned e_max, std::size_t n) {
  return e_min > e_max || (e_max - e_min) + static_cast<unsigned>(std::bit_width(n)) <= 29;
}

// The total and the maximum of v[0..n), whose lanes are t.
double finite_total_of(const float* v, std::size_t n, const LaneTotal& t, float* maximum) {
  *maximum = t.maximum;
  if (t.maximum == 0.0f) {
    // A largest 0: the first one's sign, as std::max keeps it.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(v[i])) m = std::max(m, v[i]);
    *maximum = m;
  }
  if (exact_sums(t.e_min, t.e_max, n)) return t.sum;
  // One by one, in order.
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = v[i];
    total += (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) != 0x7F800000u ? static_cast<double>(x) : 0.0;
  }
  return total;
}
#endif

void CellMeasurer::measure(const ImageView& im, Measurement& out) {
  out.cell = find_mask(im);
  out.channels.resize(im.pages);
  const std::size_t n = im.rows * im.cols;
  if (out.cell) {
    measure_shape(im.rows, im.cols, out.shape);
  } else {
    out.shape = Shape{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  }
  // Each page's finite pixels inside the mask and outside it, gathered
  // in pixel order (the total is summed in that order) as runs of pixels
  // along the rows, found once for all the pages.
  runs_[0].clear();
  runs_[1].clear();
  std::size_t counts[2] = {0, 0};
#if defined(WFX_MEASURE_AVX512)
  if (vector_loops()) {
    // The runs of the cell's pixels; the runs outside lie between them.
    std::size_t last = 0;
    runs_of(mask_.data(), n, true, [&](std::size_t a, std::size_t z) {
      if (a > last) runs_[0].push_back({static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(a - last)});
      runs_[1].push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(z - a)});
      counts[0] += a - last;
      counts[1] += z - a;
      last = z;
    });
    if (n > last) runs_[0].push_back({static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(n - last)});
    counts[0] += n - last;
  }
#endif
  for (std::size_t i = vector_loops() ? n : 0; i < n;) {
    const std::uint8_t g = mask_[i];
    std::size_t end = i + 1;
    // Eight bytes at a time while all eight are the run's, then one by one.
    const std::uint64_t same = g ? 0x0101010101010101u : 0;
    for (std::uint64_t eight; end + 8 <= n; end += 8) {
      std::memcpy(&eight, mask_.data() + end, 8);
      if (eight != same) break;
    }
    while (end < n && mask_[end] == g) ++end;
    runs_[g].push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i)});
    counts[g] += end - i;
    i = end;
  }
  // The portable loops' in-cell totals and maxima of the finite pixels,
  // added in pixel order (a sum in doubles depends on its order), four
  // pages in one loop: each addition waits on the one before it of its
  // own page only, so that four go at once. A pixel that is not finite
  // adds 0 (the total, from +0, is never -0, so that changes nothing) and
  // leaves the maximum, which starts below every finite value, as it is.
  // (The vector loops find both per page from its gathered values,
  // finite_total_of.)
  totals_.assign(im.pages, 0.0);
  maxima_.assign(im.pages, -std::numeric_limits<float>::infinity());
  if (out.cell && !vector_loops()) {
    // The pages in groups of at most four, as even as they go (six pages
    // as two of three, not four and two with lanes to spare), each group
    // of L pages in one loop of L lanes.
    const std::size_t groups = (im.pages + 3) / 4, width = (im.pages + groups - 1) / groups;
    auto group = [&](auto lanes, std::size_t p0) {
      constexpr std::size_t L = decltype(lanes)::value;
      const float* pg[L];
      for (std::size_t k = 0; k < L; ++k) pg[k] = im.page(p0 + k);
      double t[L];
      float m[L];
      std::fill_n(t, L, 0.0);
      std::fill_n(m, L, -std::numeric_limits<float>::infinity());
      for (const Run& run : runs_[1])
        for (std::size_t i = run.start, end = std::size_t{run.start} + run.length; i < end; ++i)
          for (std::size_t k = 0; k < L; ++k) {
            const float v = pg[k][i];
            const bool finite = (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) != 0x7F800000u;
            t[k] += finite ? static_cast<double>(v) : 0.0;
            m[k] = finite ? std::max(m[k], v) : m[k];
          }
      for (std::size_t k = 0; k < L; ++k) {
        totals_[p0 + k] = t[k];
        maxima_[p0 + k] = m[k];
      }
    };
    for (std::size_t p0 = 0; p0 < im.pages; p0 += width) {
      switch (std::min(width, im.pages - p0)) {
        case 1: group(std::integral_constant<std::size_t, 1>{}, p0); break;
        case 2: group(std::integral_constant<std::size_t, 2>{}, p0); break;
        case 3: group(std::integral_constant<std::size_t, 3>{}, p0); break;
        default: group(std::integral_constant<std::size_t, 4>{}, p0); break;
      }
    }
  }
  for (std::size_t p = 0; p < im.pages; ++p) {
    const float* pg = im.page(p);
    ChannelValues& c = out.channels[p];
    // Whether every value is finite comes with the values' range, in one
    // pass; the values that are not are left out (and the range found
    // again from those left). With the vector loops, a sampled select
    // checks their finiteness as it goes, and this is its way only when
    // one is not (or its sample missed).
    auto gather = [pg](const std::vector<Run>& runs, std::size_t count, std::vector<float>& values) {
      values.resize(count);
      float* at = values.data();
#if defined(WFX_MEASURE_AVX512)
      if (vector_loops()) {
        for (const Run& run : runs) at = copy_floats_avx512(pg + run.start, run.length, at);
        return;
      }
#endif
      for (const Run& run : runs) at = std::copy_n(pg + run.start, run.length, at);
    };
    auto median = [](std::vector<float>& values, std::vector<float>& chosen) {
      const std::size_t count = values.size();
      if (count == 0) return kNaN;
      double med;
      if (sampled_median(values, &med)) return med;
      std::pair<float, float> range;
      bool finite = false;
      float_range<true>(values.data(), count, range.first, range.second, &finite);
      if (!finite)
        values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); }), values.end());
      return binned_median(values, chosen, finite ? &range : nullptr);
    };
    gather(runs_[0], counts[0], outside_);
    c.background = median(outside_, scratch_);
    // The total and the maximum first: the median's portable way may
    // reorder the values.
    double total = totals_[p];
    float maximum = maxima_[p];
#if defined(WFX_MEASURE_AVX512)
    if (out.cell && vector_loops()) {
      // Gathered with the lanes of their total and maximum.
      inside_.resize(counts[1]);
      const LaneTotal lanes = gather_total_avx512(pg, runs_[1], inside_.data());
      total = finite_total_of(inside_.data(), inside_.size(), lanes, &maximum);
    } else
#endif
    {
      gather(runs_[1], counts[1], inside_);
    }
    const double in_median = median(inside_, scratch_);
    const std::size_t finite = inside_.size();
    if (out.cell && finite > 0) {
      c.total = total;
      c.mean = total / static_cast<double>(finite);
      c.max = maximum;
      c.median = in_median;
      c.mean_minus_background = c.mean - c.background;
    } else {
      c.total = c.mean = c.max = c.median = c.mean_minus_background = kNaN;
    }
  }
}

}  // namespace wfx::cell
