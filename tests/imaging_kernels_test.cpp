// The reconstruction's widening, every build on this machine against the
// samples themselves (channel counts and row counts that leave every
// remainder of a block, lanes in any order and repeated, nothing written
// past a lane's rows); and the transform's two output slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
