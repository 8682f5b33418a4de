// The reconstruction's element loops: every build on this machine against
// the portable one, bit for bit, on values chosen to find a step done in
// another order or precision (rounding ties, subnormals, overflow to
// infinity, NaN, signed zeros) and on band widths that leave every
// remainder of a vector; the widening against the samples themselves; and
// the transform's two output slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "imaging/fft_plan.h"
#include "imaging/kernels.h"

namespace wfx {
namespace {

using imaging::Kernels;

std::vector<const Kernels*> builds() {
  std::vector<const Kernels*> b{&imaging::portable_kernels()};
  if (imaging::avx512_kernels()) b.push_back(imaging::avx512_kernels());
  return b;
}

// Values of every kind the arithmetic treats differently.
double awkward(std::mt19937_64& gen) {
  std::uniform_int_distribution<int> kind(0, 11), exponent(-60, 60);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double x = normal(gen);
  switch (kind(gen)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return x * 1e-310;                                   // subnormal double
    case 3: return x * 1e-40;                                    // subnormal once single
    case 4: return x * 1e39;                                     // past the single range
    case 5: return std::numeric_limits<double>::infinity() * (x < 0 ? -1 : 1);
    case 6: return std::numeric_limits<double>::quiet_NaN();
    case 7: {  // halfway between two floats: the tie goes to the even one
      const float f = static_cast<float>(x * 1e5);
      return static_cast<double>(f) * (1.0 + 0x1p-24);
    }
    case 8: return std::ldexp(x, 20);                           // the magnitudes of real bins
    default: return std::ldexp(x, exponent(gen));
  }
}

// The same bits, but that a NaN may stand for another: which NaN an
// operation on two NaNs gives depends on the order of its operands, which
// the compiler chooses (an image holds NaN only where an event's fast
// phase is undefined, and there every NaN comes from that one).
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) {
      std::uint32_t x = 0, y = 0;
      std::memcpy(&x, &a[i], 4);
      std::memcpy(&y, &b[i], 4);
      ADD_FAILURE() << "pixel " << i << ": " << a[i] << " (" << std::hex << x << ") against " << b[i] << " (" << y
                    << ")";
      return false;
    }
  return true;
}

TEST(ImagingKernels, EveryBuildCorrectsWindowsAsThePortableOne) {
  const Kernels& portable = imaging::portable_kernels();
  std::mt19937_64 gen(5);
  for (const std::size_t width : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 104, 129}) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<double> y(2 * width), lr(width), li(width), dr(width), di(width);
      for (auto* v : {&y, &lr, &li, &dr, &di})
        for (double& x : *v) x = awkward(gen);
      for (const Kernels* k : builds()) {
        // One float past the band, to see that nothing is written there.
        std::vector<float> want(width + 1, 7.0f), got(width + 1, 7.0f);
        portable.intrinsic(y.data(), lr.data(), li.data(), dr.data(), di.data(), want.data(), width);
        k->intrinsic(y.data(), lr.data(), li.data(), dr.data(), di.data(), got.data(), width);
        EXPECT_TRUE(same_bits(want, got)) << k->name << " with intrinsic phasors, width " << width;
        std::fill(want.begin(), want.end(), 7.0f);
        std::fill(got.begin(), got.end(), 7.0f);
        portable.plain(y.data(), lr.data(), li.data(), want.data(), width);
        k->plain(y.data(), lr.data(), li.data(), got.data(), width);
        EXPECT_TRUE(same_bits(want, got)) << k->name << " without intrinsic phasors, width " << width;
        EXPECT_EQ(got[width], 7.0f) << k->name << " wrote past the band, width " << width;
      }
    }
  }
}

TEST(ImagingKernels, WideningGivesEachLaneItsChannelsSamples) {
  struct Case {
    std::size_t channels;
    std::vector<std::size_t> lanes;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {1, {0}, 0},           {1, {0}, 9},           {2, {1, 0}, 17},       {3, {2, 0, 1}, 8},
      {4, {3}, 63},          {5, {4, 0, 2}, 40},    {7, {6, 5}, 23},       {8, {0, 1, 2, 3, 5, 6, 7}, 4352},
      {8, {7, 3}, 7},        {8, {0, 1, 2, 3, 4, 5, 6, 7, 0}, 65},         {9, {8, 0}, 30},
      {12, {11, 4, 0}, 33},
  };
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> sample(0, 65535);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(2 * c.channels * c.rows);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const int v = i % 10 == 0 ? 65535 : i % 10 == 2 ? 0 : sample(gen);  // both ends of the range too
      bytes[i] = static_cast<std::uint8_t>(v & 0xff);
      bytes[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    const std::size_t ld = c.rows + 3;  // room after each lane, which must stay untouched
    for (const Kernels* k : builds()) {
      std::vector<double> dst(c.lanes.size() * ld, -1.0);
      k->widen(bytes.data(), c.channels, c.lanes.data(), c.lanes.size(), dst.data(), ld, c.rows);
      for (std::size_t l = 0; l < c.lanes.size(); ++l) {
        for (std::size_t r = 0; r < c.rows; ++r) {
          const std::size_t at = 2 * (r * c.channels + c.lanes[l]);
          const double want = bytes[at] | (bytes[at + 1] << 8);
          ASSERT_EQ(dst[l * ld + r], want) << k->name << ": " << c.channels << " channels, lane " << l << ", row " << r;
        }
        for (std::size_t r = c.rows; r < ld; ++r)
          ASSERT_EQ(dst[l * ld + r], -1.0) << k->name << " wrote past the rows: " << c.channels << " channels";
      }
    }
  }
}

TEST(ImagingKernels, TheTransformsTwoOutputSlotsHoldTheSameBinsApart) {
  for (const std::size_t n : {4, 5, 256, 1000}) {
    imaging::RealFft fft(n);
    imaging::FftwArray<double> x(2 * n);
    for (std::size_t i = 0; i < 2 * n; ++i) x.data()[i] = std::sin(0.37 * static_cast<double>(i * i)) * 1000.0;
    const std::size_t bins = 2 * (n / 2 + 1);
    const double* a = fft.transform(x.data(), 0);
    const std::vector<double> first(a, a + bins);
    const double* b = fft.transform(x.data(), 1);
    EXPECT_EQ(std::memcmp(b, first.data(), bins * sizeof(double)), 0) << n << " points: slot 1 differs";
    fft.transform(x.data() + n, 1);  // another window into slot 1 ...
    EXPECT_EQ(std::memcmp(a, first.data(), bins * sizeof(double)), 0) << n << " points: slot 0 was overwritten";
  }
}

}  // namespace
}  // namespace wfx
