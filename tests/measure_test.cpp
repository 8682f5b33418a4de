// The measurement of one image (cell/cell.h) on images whose cell is
// known exactly: a table of drawn shapes, backgrounds, channel layouts and
// sizes; the table's columns; the runs and the files they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "cell/cell.h"
#include "measure/run.h"
#include "measure/table.h"
#include "measure/writers.h"
#include "store/posix_file_system.h"
#include "store/store.h"

namespace {

using wfx::cell::CellMeasurer;
using wfx::cell::ImageView;
using wfx::cell::Measurement;

// An image of `pages` pages: page 0 the light loss (a bright beam, brighter
// in the middle columns, darkened by `depth` inside the cell), the others
// fluorescence (a dark background, `glow` inside the cell), with Gaussian
// noise of `noise`.
struct Drawn {
  std::size_t pages = 3, rows = 40, cols = 30;
  std::function<bool(double r, double c)> inside;
  double depth = 0.4, glow = 0.02, noise = 0, fluor_bg = 0.001;
  bool beam_profile = true;
  std::vector<float> pixels;
  std::vector<std::uint8_t> truth;

  ImageView draw(unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    pixels.assign(pages * rows * cols, 0.0f);
    truth.assign(rows * cols, 0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        const bool in = inside && inside(static_cast<double>(r), static_cast<double>(c));
        truth[r * cols + c] = in ? 1 : 0;
        const double x = (static_cast<double>(c) + 0.5) / static_cast<double>(cols) - 0.5;
        const double beam = beam_profile ? 0.05 * (1.0 - 1.4 * x * x) : 0.05;
        for (std::size_t p = 0; p < pages; ++p) {
          double v = p == 0 ? beam * (in ? 1.0 - depth : 1.0) : fluor_bg + (in ? glow * static_cast<double>(p) : 0.0);
          v += noise * normal(gen);
          pixels[(p * rows + r) * cols + c] = static_cast<float>(v);
        }
      }
    return {pages, rows, cols, pixels.data()};
  }
};

// A drawing of `pages` pages of rows x cols with the cell `inside`.
Drawn drawing(std::function<bool(double, double)> inside, std::size_t rows = 40, std::size_t cols = 30,
              std::size_t pages = 3) {
  Drawn d;
  d.inside = std::move(inside);
  d.rows = rows;
  d.cols = cols;
  d.pages = pages;
  return d;
}

std::function<bool(double, double)> ellipse(double r0, double c0, double a, double b) {
  return [=](double r, double c) { return std::pow((r - r0) / a, 2) + std::pow((c - c0) / b, 2) <= 1.0; };
}

std::size_t count(const std::vector<std::uint8_t>& m) {
  std::size_t n = 0;
  for (auto v : m) n += v;
  return n;
}

TEST(CellMask, FindsTheCellOfEveryDrawing) {
  struct Case {
    const char* what;
    Drawn drawn;
    double aspect = 1;
    bool exact;  // the mask is the drawn cell, pixel for pixel
  };
  auto with = [](Drawn d, auto change) {
    change(d);
    return d;
  };
  const Drawn disc = drawing(ellipse(20, 15, 8, 8));
  const std::vector<Case> cases = {
      {"a disc, noise-free", disc, 1, true},
      {"an ellipse across a narrow image", with(disc, [](Drawn& d) { d.cols = 9; d.inside = ellipse(20, 4, 12, 3); }), 1, true},
      {"a disc with noise", with(disc, [](Drawn& d) { d.noise = 2e-4; }), 1, false},
      {"one channel", with(disc, [](Drawn& d) { d.pages = 1; }), 1, true},
      {"no beam profile", with(disc, [](Drawn& d) { d.beam_profile = false; }), 1, true},
      {"a cell the light loss does not show", with(disc, [](Drawn& d) { d.depth = 0; }), 1, true},
      {"a ring: its hole is filled", with(disc, [](Drawn& d) {
         d.inside = [](double r, double c) {
           const double q = std::hypot(r - 20, c - 15);
           return q <= 9 && q > 4;
         };
       }), 1, false},
      {"a ring open to the outside: nothing filled", with(disc, [](Drawn& d) {
         d.inside = [](double r, double c) {
           const double q = std::hypot(r - 20, c - 15);
           return q <= 9 && q > 4 && !(std::fabs(r - 20) < 2 && c > 15);
         };
       }), 1, true},
      {"a cell cut by the image's side", with(disc, [](Drawn& d) { d.inside = ellipse(20, 2, 8, 6); }), 1, true},
      {"a cell cut by the image's side, notched there: the notch is outside", with(disc, [](Drawn& d) {
         d.inside = [](double r, double c) { return ellipse(20, 2, 8, 6)(r, c) && !(r >= 18 && r <= 22 && c <= 2); };
       }), 1, true},
      {"a small cell and a speck: the larger is the cell", with(disc, [](Drawn& d) {
         d.inside = [](double r, double c) { return std::hypot(r - 20, c - 15) <= 5 || (r == 3 && c == 3); };
       }), 1, false},
      {"a U whose arms begin apart and join below, the right one higher", with(disc, [](Drawn& d) {
         d.inside = [](double r, double c) {
           return (c >= 7 && c <= 10 && r >= 12 && r <= 30) || (c >= 19 && c <= 22 && r >= 8 && r <= 30) ||
                  (r >= 27 && r <= 30 && c >= 7 && c <= 22);
         };
       }), 1, true},
      {"two equal discs: the first in raster order is the cell", with(disc, [](Drawn& d) {
         d.inside = [](double r, double c) { return std::hypot(r - 10, c - 20) <= 5 || std::hypot(r - 28, c - 8) <= 5; };
       }), 1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Drawn d = tc.drawn;
    const ImageView view = d.draw();
    CellMeasurer m(tc.aspect);
    Measurement out;
    m.measure(view, out);
    ASSERT_TRUE(out.cell);
    const std::vector<std::uint8_t>& mask = m.mask();
    std::size_t agree = 0, drawn = 0, union_ = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      agree += mask[i] && d.truth[i];
      union_ += mask[i] || d.truth[i];
      drawn += d.truth[i];
    }
    if (tc.exact) {
      EXPECT_EQ(mask, d.truth);
    } else if (std::string(tc.what).starts_with("a ring")) {
      // Everything within the outer circle.
      for (std::size_t r = 0; r < d.rows; ++r)
        for (std::size_t c = 0; c < d.cols; ++c)
          EXPECT_EQ(mask[r * d.cols + c], std::hypot(static_cast<double>(r) - 20.0, static_cast<double>(c) - 15.0) <= 9 ? 1 : 0) << r << "," << c;
    } else if (std::string(tc.what).starts_with("two equal discs")) {
      std::vector<std::uint8_t> first(d.truth);
      std::fill(first.begin() + 20 * static_cast<std::ptrdiff_t>(d.cols), first.end(), 0);
      EXPECT_EQ(count(first) * 2, count(d.truth));
      EXPECT_EQ(mask, first);
    } else if (std::string(tc.what).starts_with("a small cell")) {
      EXPECT_EQ(mask[3 * d.cols + 3], 0);
      EXPECT_EQ(count(mask), drawn - 1);
    } else {
      EXPECT_GE(static_cast<double>(agree) / static_cast<double>(union_), 0.9);
    }
    EXPECT_EQ(out.shape.area_px, static_cast<double>(count(mask)));
  }
}

TEST(CellMask, AnEmptyTileHasNoCellAndARowOfItsOwn) {
  for (double noise : {0.0, 2e-4}) {
    SCOPED_TRACE(noise);
    Drawn d = drawing(nullptr);
    d.noise = noise;
    CellMeasurer m(1);
    Measurement out;
    m.measure(d.draw(3), out);
    EXPECT_FALSE(out.cell);
    EXPECT_TRUE(std::isnan(out.shape.area_px));
    EXPECT_TRUE(std::isnan(out.shape.solidity));
    ASSERT_EQ(out.channels.size(), 3u);
    EXPECT_TRUE(std::isnan(out.channels[1].mean));
    EXPECT_NEAR(out.channels[1].background, 0.001, 5 * noise + 1e-9);  // the tile's median

    wfx::measure::TableInfo info;
    info.channel_names = {"BF", "A", "B"};
    info.columns = wfx::measure::measurement_columns(info.channel_names, false);
    std::vector<double> values;
    wfx::measure::measurement_values(out, info, values);
    ASSERT_EQ(values.size(), info.columns.size());
    EXPECT_EQ(values[0], 0.0);  // cell_found
  }
}

TEST(CellMeasure, ShapeOfAnEllipse) {
  // An axis-aligned ellipse of semi-axes 12 (rows) and 6 (columns) on
  // pixels twice as wide as high is a circle of radius 12 as it looks:
  // area pi 12^2, perimeter 2 pi 12, both axes 24 long, eccentricity 0.
  struct Case {
    double aspect, a, b;  // semi-axes in rows and in columns
    double area, major, minor, ecc;
  };
  const double pi = std::numbers::pi;
  const std::vector<Case> cases = {
      {2.0, 12, 6, pi * 144, 24, 24, 0.0},
      {1.0, 12, 6, pi * 72, 24, 12, std::sqrt(1 - 0.25)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.aspect);
    Drawn d = drawing(ellipse(19.5, 11.5, tc.a, tc.b), 40, 24);
    CellMeasurer m(tc.aspect);
    Measurement out;
    m.measure(d.draw(), out);
    ASSERT_TRUE(out.cell);
    EXPECT_NEAR(out.shape.area, tc.area, 0.04 * tc.area);
    EXPECT_NEAR(out.shape.area, out.shape.area_px * tc.aspect, 1e-9);
    EXPECT_NEAR(out.shape.major_axis, tc.major, 0.05 * tc.major);
    EXPECT_NEAR(out.shape.minor_axis, tc.minor, 0.05 * tc.minor);
    EXPECT_NEAR(out.shape.eccentricity, tc.ecc, 0.15);
    EXPECT_NEAR(out.shape.aspect_ratio, tc.major / tc.minor, 0.08);
    EXPECT_NEAR(out.shape.centroid_row, 19.5, 0.05);
    EXPECT_NEAR(out.shape.centroid_col, 11.5, 0.05);
    EXPECT_GT(out.shape.solidity, 0.9);
    EXPECT_LE(out.shape.solidity, 1.0);
    // The outline of an ellipse (Ramanujan), in pixel heights.
    const double x = tc.a, y = tc.b * tc.aspect;
    const double h = std::pow(x - y, 2) / std::pow(x + y, 2);
    const double perimeter = pi * (x + y) * (1 + 3 * h / (10 + std::sqrt(4 - 3 * h)));
    EXPECT_NEAR(out.shape.perimeter, perimeter, 0.1 * perimeter);
  }
}

TEST(CellMeasure, AConcaveCellIsLessSolid) {
  // An L: two bars of 20 x 6 pixels sharing a corner square: 204 pixels
  // whose hull (of the pixels' corners) is 20 x 20 less a triangle.
  Drawn d = drawing(
      [](double r, double c) { return (r >= 5 && r < 25 && c >= 5 && c < 11) || (r >= 19 && r < 25 && c >= 5 && c < 25); },
      30, 30);
  CellMeasurer m(1);
  Measurement out;
  m.measure(d.draw(), out);
  ASSERT_TRUE(out.cell);
  EXPECT_EQ(out.shape.area_px, 20 * 6 + 14 * 6);
  const double hull = 400 - 14.0 * 14.0 / 2;
  EXPECT_NEAR(out.shape.solidity, 204 / hull, 1e-9);
}

// The mask's pixels, column sums and outline (counted several pixels at
// a time) against the mask itself, pixel by pixel: cells against each of
// the image's edges, in widths that are not a multiple of eight, with two
// runs in a row, a filled hole, and wider than eight.
TEST(CellMeasure, OutlineAndSumsAreThoseOfTheMaskPixelByPixel) {
  struct Case {
    const char* what;
    std::size_t rows, cols;
    std::function<bool(double, double)> inside;
    std::function<bool(double, double)> filled;  // the mask, when not `inside`
  };
  const Case cases[] = {
      {"an ellipse in the middle", 30, 30, ellipse(15, 15, 8, 6)},
      {"against the left edge", 24, 13, [](double r, double c) { return r >= 6 && r < 18 && c < 5; }},
      {"against the right edge", 24, 13, [](double r, double c) { return r >= 6 && r < 18 && c >= 9; }},
      {"a U: two runs in a row", 30, 37,
       [](double r, double c) { return r >= 5 && r < 25 && c >= 4 && c < 33 && !(r < 18 && c >= 10 && c < 27); }},
      {"a ring, its hole filled", 32, 29,
       [](double r, double c) {
         const double d = std::hypot(r - 16, c - 14);
         return d <= 11 && d >= 4;
       },
       [](double r, double c) { return std::hypot(r - 16, c - 14) <= 11; }},
      {"wider than eight, ending at the last column", 16, 41, [](double r, double c) { return r >= 4 && r < 12 && c >= 19; }},
  };
  const double aspect = 1.5;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Drawn d = drawing(k.inside, k.rows, k.cols);
    d.beam_profile = false;
    CellMeasurer m(aspect);
    Measurement out;
    m.measure(d.draw(), out);
    ASSERT_TRUE(out.cell);
    const auto& mask = m.mask();
    const std::size_t rows = k.rows, cols = k.cols;
    auto at = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
      return r >= 0 && c >= 0 && r < static_cast<std::ptrdiff_t>(rows) && c < static_cast<std::ptrdiff_t>(cols) &&
             mask[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)] != 0;
    };
    double n = 0, sr = 0, sc = 0, horizontal = 0, vertical = 0;
    for (std::ptrdiff_t r = 0; r < static_cast<std::ptrdiff_t>(rows); ++r)
      for (std::ptrdiff_t c = 0; c < static_cast<std::ptrdiff_t>(cols); ++c) {
        if (!at(r, c)) continue;
        n += 1;
        sr += static_cast<double>(r);
        sc += static_cast<double>(c);
        horizontal += (at(r - 1, c) ? 0 : 1) + (at(r + 1, c) ? 0 : 1);
        vertical += (at(r, c - 1) ? 0 : 1) + (at(r, c + 1) ? 0 : 1);
      }
    std::size_t expected = 0;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        expected += (k.filled ? k.filled : k.inside)(static_cast<double>(r), static_cast<double>(c)) ? 1 : 0;
    EXPECT_EQ(n, static_cast<double>(expected));
    EXPECT_EQ(out.shape.area_px, n);
    EXPECT_EQ(out.shape.centroid_row, sr / n);
    EXPECT_EQ(out.shape.centroid_col, sc / n);
    EXPECT_EQ(out.shape.perimeter, (horizontal * aspect + vertical) * std::numbers::pi / 4.0);
  }
}

TEST(CellMeasure, ChannelValuesInsideAndAround) {
  // Page 1: 0.001 outside; inside, 0.021 except one pixel of 0.5.
  Drawn d = drawing(ellipse(20, 15, 8, 8));
  d.draw();
  const std::size_t hot = 20 * d.cols + 15;
  d.pixels[1 * d.rows * d.cols + hot] = 0.5f;
  const ImageView view{d.pages, d.rows, d.cols, d.pixels.data()};
  CellMeasurer m(1);
  Measurement out;
  m.measure(view, out);
  ASSERT_TRUE(out.cell);
  const double n = out.shape.area_px;
  const auto& c = out.channels[1];
  EXPECT_FLOAT_EQ(static_cast<float>(c.background), 0.001f);
  EXPECT_FLOAT_EQ(static_cast<float>(c.median), 0.021f);
  EXPECT_FLOAT_EQ(static_cast<float>(c.max), 0.5f);
  EXPECT_NEAR(c.total, (n - 1) * 0.021 + 0.5, 1e-6);
  EXPECT_NEAR(c.mean, c.total / n, 1e-12);
  EXPECT_NEAR(c.mean_minus_background, c.mean - c.background, 1e-12);
  // Page 2 glows twice as bright.
  EXPECT_FLOAT_EQ(static_cast<float>(out.channels[2].median), 0.041f);
}

// The medians against a sort of the same pixels, on pages of noise with
// negative values, repeated values and both odd and even counts (the
// medians are selected by the bits of the floats, not sorted).
TEST(CellMeasure, MediansAreThoseOfASort) {
  auto median = [](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? double{v[n / 2]} : 0.5 * (double{v[n / 2 - 1]} + double{v[n / 2]});
  };
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Drawn d = drawing(ellipse(20, 15, 6.0 + seed, 8), 40 + seed, 30);
    d.noise = seed % 2 ? 2e-3 : 0.05;  // the second: fluorescence pages mostly negative
    d.draw(seed);
    std::mt19937 gen(seed);
    const std::size_t n = d.rows * d.cols;
    for (std::size_t i = 0; i < n; i += 1 + gen() % 7) d.pixels[2 * n + i] = 0.25f;  // repeated values
    CellMeasurer m(1);
    Measurement out;
    m.measure({d.pages, d.rows, d.cols, d.pixels.data()}, out);
    EXPECT_EQ(out.cell, seed < 6);  // the last: noise as strong as the beam, no cell
    for (std::size_t p = 0; p < d.pages; ++p) {
      std::vector<float> in, around;
      for (std::size_t i = 0; i < n; ++i) (m.mask()[i] ? in : around).push_back(d.pixels[p * n + i]);
      if (out.cell) {
        EXPECT_EQ(out.channels[p].median, median(in)) << p;
      }
      EXPECT_EQ(out.channels[p].background, median(around)) << p;
    }
  }
}

// Large pages whose values nearly all fall in one bin: the bins' counts,
// kept in 16 bits each while a side has fewer than 2 x 65535 pixels (a
// set counts every other one), and in 32 bits beyond, count every value
// whatever the page's size: the medians still those of a sort.
TEST(CellMeasure, MediansOfLargePagesCrowdedInABinAreThoseOfASort) {
  auto median = [](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? double{v[n / 2]} : 0.5 * (double{v[n / 2 - 1]} + double{v[n / 2]});
  };
  // 130,560 pixels, some 124,300 of them outside the cell and nearly all
  // in one bin (62,100 a set); 563,200 over four values, the median's bin
  // 36% of them (100,000 a set), so that counts that wrapped round would
  // point to a later value.
  const auto crowded = [](std::size_t rows, std::size_t i) {
    if (rows < 1000) return 0.5f;
    const std::size_t k = i % 200;
    return k < 43 ? 0.25f : k < 115 ? 0.5f : k < 158 ? 1.0f : 2.0f;
  };
  for (const std::size_t rows : {255u, 1100u}) {
    SCOPED_TRACE(rows);
    Drawn d = drawing(ellipse(static_cast<double>(rows) / 2, 256, 40, 50), rows, 512);
    d.noise = 1e-3;
    d.draw(3);
    const std::size_t n = d.rows * d.cols;
    for (std::size_t i = 0; i < n; ++i)
      if (i % 997 != 0) d.pixels[2 * n + i] = crowded(rows, i);
    CellMeasurer m(1);
    Measurement out;
    m.measure({d.pages, d.rows, d.cols, d.pixels.data()}, out);
    ASSERT_TRUE(out.cell);
    for (std::size_t p = 0; p < d.pages; ++p) {
      std::vector<float> in, around;
      for (std::size_t i = 0; i < n; ++i) (m.mask()[i] ? in : around).push_back(d.pixels[p * n + i]);
      EXPECT_EQ(out.channels[p].median, median(in)) << p;
      EXPECT_EQ(out.channels[p].background, median(around)) << p;
    }
  }
}

// The same against pixels that are not finite (many, or only the first
// and the last pixel, which the checks for them see apart), an outlier that spans
// most of the floats, values a few units of the last place apart, a span
// wider than the floats hold, and one value repeated: the medians still
// those of a sort of the finite pixels, the total and maximum theirs.
TEST(CellMeasure, MediansAreThoseOfASortWhateverTheValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::function<float(std::size_t i, float v)> value;  // page 2's pixel i, drawn as v
  } cases[] = {
      {"not finite", [=](std::size_t i, float v) { return i % 13 == 0 ? nan : i % 17 == 0 ? inf : i % 19 == 0 ? -inf : v; }},
      {"the first pixel and the last not finite",
       [=](std::size_t i, float v) { return i == 0 ? nan : i == 41 * 30 - 1 ? -inf : v; }},
      {"an outlier", [](std::size_t i, float v) { return i == 611 ? 1e30f : v; }},
      {"a few units apart", [](std::size_t i, float v) {
         return std::nextafter(v > 0.01f ? 0.5f : 0.25f, 1.0f) + static_cast<float>(i % 5) * 3e-8f;
       }},
      {"denormal", [](std::size_t i, float v) { return (v > 0.01f ? 3e-43f : 1e-44f) * static_cast<float>(1 + i % 4); }},
      {"wider than the floats", [](std::size_t i, float v) { return i == 5 ? -3e38f : i == 7 ? 3e38f : v; }},
      {"one value", [](std::size_t, float) { return 0.125f; }},
  };
  auto median = [](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? double{v[n / 2]} : 0.5 * (double{v[n / 2 - 1]} + double{v[n / 2]});
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Drawn d = drawing(ellipse(20, 15, 9, 8), 41, 30);
    d.noise = 2e-3;
    d.draw(7);
    const std::size_t n = d.rows * d.cols;
    for (std::size_t i = 0; i < n; ++i) d.pixels[2 * n + i] = tc.value(i, d.pixels[2 * n + i]);
    CellMeasurer m(1);
    Measurement out;
    m.measure({d.pages, d.rows, d.cols, d.pixels.data()}, out);
    ASSERT_TRUE(out.cell);
    std::vector<float> in, around;
    double total = 0;
    float max = -inf;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = d.pixels[2 * n + i];
      if (!std::isfinite(v)) continue;
      (m.mask()[i] ? in : around).push_back(v);
      if (m.mask()[i]) {
        total += v;
        max = std::max(max, v);
      }
    }
    const wfx::cell::ChannelValues& c = out.channels[2];
    EXPECT_EQ(c.median, median(in));
    EXPECT_EQ(c.background, median(around));
    EXPECT_EQ(c.total, total);
    EXPECT_EQ(c.max, max);
    EXPECT_EQ(c.mean, total / static_cast<double>(in.size()));
  }
}

// The in-cell total is the sum in doubles of the cell's finite pixels
// added one by one in pixel order, whether the values' exponents let it be
// taken in any order (a narrow span: the sum is then exact) or not (tiny
// values among large ones, whose sum rounds), with either kind of loop.
TEST(CellMeasure, InCellTotalIsThePixelOrderSum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::function<float(std::size_t i, float v)> value;  // page 1's pixel i, drawn as v
  } cases[] = {
      {"the drawing's values", [](std::size_t, float v) { return v; }},
      {"tiny values among large ones", [](std::size_t i, float v) { return i % 5 == 0 ? 1e-30f * v : i % 7 == 0 ? 3e4f + v : v; }},
      {"large values that cancel, small ones between", [](std::size_t i, float v) { return i % 3 == 0 ? 1e20f : i % 3 == 1 ? v : -1e20f; }},
      {"values of both signs over a wide span",
       [](std::size_t i, float v) { return (i % 2 ? -1.0f : 1.0f) * v * static_cast<float>(1u << (i % 23)); }},
      {"values that are not finite among them", [=](std::size_t i, float v) { return i % 11 == 0 ? nan : 1e-12f * v + (i % 3 ? 0 : 1e6f); }},
      {"zeros of both signs", [](std::size_t i, float) { return i % 2 ? 0.0f : -0.0f; }},
      {"subnormal values with normal ones", [](std::size_t i, float v) { return i % 4 ? 1e-40f : v; }},
  };
  for (const bool vector : {true, false}) {
    if (vector && !wfx::cell::vector_loops_available()) continue;
    wfx::cell::use_vector_loops(vector);
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.what) + (vector ? ", vector loops" : ", portable loops"));
      Drawn d = drawing(ellipse(30, 52, 15, 20), 60, 104, 3);
      d.noise = 2e-3;
      d.draw(5);
      const std::size_t n = d.rows * d.cols;
      for (std::size_t i = 0; i < n; ++i) d.pixels[n + i] = tc.value(i, d.pixels[n + i]);
      Measurement m;
      CellMeasurer measurer(1.5);
      measurer.measure({d.pages, d.rows, d.cols, d.pixels.data()}, m);
      ASSERT_TRUE(m.cell);
      double total = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (measurer.mask()[i] && std::isfinite(d.pixels[n + i])) total += static_cast<double>(d.pixels[n + i]);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(m.channels[1].total), std::bit_cast<std::uint64_t>(total))
          << m.channels[1].total << " against " << total;
    }
  }
  wfx::cell::use_vector_loops(true);
}

// The loops written for AVX-512 against the portable ones, where the
// processor has them: the same mask and every value the same, bit for bit,
// on noise, repeated values, values that are not finite, one value, zeros
// of both signs, a cell with a hole beside a smaller one, and pages of a
// few rows or of many (the sets that a sample selects from and those too
// small for it; rows of more than one word of 64 flags).
TEST(CellMeasure, VectorLoopsGiveThePortableLoopsValues) {
  if (!wfx::cell::vector_loops_available()) GTEST_SKIP() << "no AVX-512 here";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::size_t rows, cols, pages;
    double noise;
    std::function<float(std::size_t i, float v)> value;  // page 1's pixel i, drawn as v
    std::function<bool(double, double)> inside = nullptr;  // the cell, an ellipse when none
  } cases[] = {
      {"noise", 60, 104, 6, 2e-3, [](std::size_t, float v) { return v; }},
      {"a ring, its hole and a speck beside it across 64 columns", 60, 150, 3, 1e-3, [](std::size_t, float v) { return v; },
       [](double r, double c) {
         const double d = std::hypot(r - 30, (c - 70) / 1.5);
         return (d <= 20 && d >= 8) || (std::fabs(r - 10) < 2 && std::fabs(c - 130) < 3);
       }},
      {"strong noise", 60, 104, 6, 0.03, [](std::size_t, float v) { return v; }},
      {"repeated values", 60, 104, 3, 2e-3, [](std::size_t i, float v) { return i % 3 ? 0.25f : v; }},
      {"two values", 60, 104, 3, 2e-3, [](std::size_t i, float) { return i % 2 ? 0.5f : 0.25f; }},
      {"not finite", 60, 104, 3, 2e-3,
       [=](std::size_t i, float v) { return i % 13 == 0 ? nan : i % 17 == 0 ? inf : i % 19 == 0 ? -inf : v; }},
      {"one value", 60, 104, 3, 2e-3, [](std::size_t, float) { return 0.125f; }},
      {"signed zeros", 60, 104, 3, 2e-3, [](std::size_t i, float) { return i % 2 ? 0.0f : -0.0f; }},
      {"signed zeros among other values", 60, 104, 3, 2e-3,
       [](std::size_t i, float) { return i % 7 == 0 ? 1.0f : i % 7 == 1 ? -1.0f : i % 3 == 2 ? -0.0f : 0.0f; }},
      {"a small tile", 12, 20, 3, 1e-3, [](std::size_t, float v) { return v; }},
      {"a large tile", 400, 300, 2, 2e-3, [](std::size_t, float v) { return v; }},
      {"one channel", 60, 104, 1, 2e-3, [](std::size_t, float v) { return v; }},
  };
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Drawn d = drawing(tc.inside ? tc.inside
                                : ellipse(static_cast<double>(tc.rows) / 2, static_cast<double>(tc.cols) / 2,
                                          static_cast<double>(tc.rows) / 4, static_cast<double>(tc.cols) / 5),
                      tc.rows, tc.cols, tc.pages);
    d.noise = tc.noise;
    d.draw(11);
    const std::size_t n = d.rows * d.cols;
    if (tc.pages > 1)
      for (std::size_t i = 0; i < n; ++i) d.pixels[n + i] = tc.value(i, d.pixels[n + i]);
    Measurement vec, port;
    CellMeasurer m(1.5);
    m.measure({d.pages, d.rows, d.cols, d.pixels.data()}, vec);
    const std::vector<std::uint8_t> mask = m.mask();
    wfx::cell::use_vector_loops(false);
    m.measure({d.pages, d.rows, d.cols, d.pixels.data()}, port);
    wfx::cell::use_vector_loops(true);
    EXPECT_EQ(m.mask(), mask);
    ASSERT_EQ(vec.cell, port.cell);
    const double* a = &vec.shape.area_px;
    const double* b = &port.shape.area_px;
    for (std::size_t k = 0; k < sizeof(wfx::cell::Shape) / sizeof(double); ++k) EXPECT_TRUE(same(a[k], b[k])) << k;
    ASSERT_EQ(vec.channels.size(), port.channels.size());
    for (std::size_t p = 0; p < vec.channels.size(); ++p) {
      const auto &x = vec.channels[p], &y = port.channels[p];
      EXPECT_TRUE(same(x.mean, y.mean) && same(x.median, y.median) && same(x.max, y.max) && same(x.total, y.total) &&
                  same(x.background, y.background) && same(x.mean_minus_background, y.mean_minus_background))
          << p << ": median " << x.median << " / " << y.median << ", background " << x.background << " / "
          << y.background;
    }
  }
}

TEST(MeasurementTable, ColumnsAndValuesAgree) {
  wfx::measure::TableInfo info;
  info.channel_names = {"BF", "PE"};
  info.pixel_height_um = 0.5;
  info.columns = wfx::measure::measurement_columns(info.channel_names, true);
  Drawn d = drawing(ellipse(20, 15, 8, 8), 40, 30, 2);
  CellMeasurer m(2);
  Measurement out;
  m.measure(d.draw(), out);
  std::vector<double> values;
  wfx::measure::measurement_values(out, info, values);
  ASSERT_EQ(values.size(), info.columns.size());
  auto at = [&](const std::string& name) {
    for (std::size_t k = 0; k < info.columns.size(); ++k)
      if (info.columns[k].name == name) return values[k];
    ADD_FAILURE() << "no column " << name;
    return 0.0;
  };
  EXPECT_EQ(at("area_px"), out.shape.area_px);
  EXPECT_EQ(at("area_um2"), out.shape.area * 0.25);
  EXPECT_EQ(at("PE max"), out.channels[1].max);
  EXPECT_EQ(at("BF background"), out.channels[0].background);
  EXPECT_EQ(info.columns.back().name, "PE mean-bg");
  EXPECT_EQ(info.columns.back().channel, "PE");
}

}  // namespace

namespace {

// The three formats, and the request to measure `recording` into `output`.
const char* const kFormats[] = {"t.csv", "t.fcs", "t.h5ad"};
wfx::measure::Request request_for(const std::filesystem::path& recording, const std::filesystem::path& output) {
  wfx::measure::Request request;
  request.input = recording.string();
  request.output = output;
  return request;
}

// A recording's event that cannot be imaged ends the run with the error
// the extraction would report, naming the event; nothing is left at the
// output's name, whatever the format.
TEST(MeasureRun, AnEventThatCannotBeImagedEndsItAndLeavesNothing) {
  wfx::fixture::TempDir dir;
  wfx::fixture::RecordingBuilder b;
  wfx::fixture::Bytes bad = wfx::fixture::varied_payload(2);
  bad.insert(bad.begin(), 3, 0);  // not a whole number of sample rows before the trailer
  b.add_event(10, wfx::fixture::varied_payload(1)).add_event(11, bad).add_event(12, wfx::fixture::varied_payload(3));
  const std::filesystem::path rec = dir.path() / "rec.wfm";
  b.write(rec);
  for (const char* name : kFormats) {
    SCOPED_TRACE(name);
    const wfx::measure::Request request = request_for(rec, dir.path() / name);
    try {
      wfx::measure::measure_to_file(request);
      ADD_FAILURE() << "no error";
    } catch (const wfx::FormatError& e) {
      EXPECT_NE(e.message().find("event at position 1: "), std::string::npos) << e.message();
    }
    EXPECT_FALSE(std::filesystem::exists(request.output));
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"rec.wfm"});
}

// A recording without events gives a table of no rows in every format,
// each file whole: the CSV its header alone.
TEST(MeasureRun, ARecordingWithoutEventsGivesAnEmptyTable) {
  wfx::fixture::TempDir dir;
  wfx::fixture::RecordingBuilder b;
  b.add_empty_entry(7);
  const std::filesystem::path rec = dir.path() / "rec.wfm";
  b.write(rec);
  for (const char* name : kFormats) {
    SCOPED_TRACE(name);
    const wfx::measure::Request request = request_for(rec, dir.path() / name);
    const wfx::measure::Summary s = wfx::measure::measure_to_file(request);
    EXPECT_EQ(s.rows, 0u);
    ASSERT_TRUE(std::filesystem::exists(request.output));
    EXPECT_GT(std::filesystem::file_size(request.output), 0u);
  }
  const std::string csv = wfx::fixture::read_text(dir.path() / "t.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1);
  EXPECT_TRUE(csv.starts_with("event_id,event_index,position,well_id,population,cell_found,area_px (px),"));
}

}  // namespace

namespace {

// The value of row r's k-th parameter in the large file below (a whole
// number, exact in float32).
double large_value(std::uint64_t r, std::size_t k) { return static_cast<double>((r * 7 + k * 131) % 100003); }

// An FCS file of more than 99,999,999 bytes: the HEADER's eight digits
// cannot hold its DATA offsets, so they are 0 there and $BEGINDATA and
// $ENDDATA carry them. The npm `fcs` reader (tests/read_fcs.js) finds the
// DATA through them and reads the first and the last event as written.
// The rows go straight to the writer (no imaging), so that the file is
// cheap to make.
TEST(MeasureFiles, AnFcsFileLargerThanItsHeaderCanSayIsReadThroughItsKeywords) {
  namespace ms = wfx::measure;
  const std::filesystem::path modules = std::filesystem::path(WFX_SOURCE_DIR) / "build/npm/node_modules";
  if (std::system("command -v node >/dev/null 2>&1") != 0 || !std::filesystem::exists(modules / "fcs/package.json"))
    GTEST_SKIP() << "node or the npm package fcs (scripts/install-deps puts it in build/npm) is missing";
  wfx::fixture::TempDir dir;
  ms::TableInfo info;
  info.recording_name = "large";
  info.channel_names = {"A", "B", "C", "D", "E", "F", "G", "H"};
  info.columns = ms::measurement_columns(info.channel_names, false);
  info.wells = {{"A01", "P"}};
  info.populations = {"P"};
  const std::size_t params = 4 + info.columns.size();
  const std::uint64_t data_bytes = 100'000'000;
  info.rows = data_bytes / (4 * params) + 1;
  const std::filesystem::path path = dir.path() / "large.fcs";
  {
    wfx::store::PosixFileSystem fs;
    wfx::store::Store store(fs);
    std::unique_ptr<ms::TableWriter> w = ms::make_table_writer(path, info, store);
    std::vector<double> row(info.columns.size());
    for (std::uint64_t r = 0; r < info.rows; ++r) {
      for (std::size_t k = 0; k < row.size(); ++k) row[k] = large_value(r, k);
      ms::Identity id;
      id.event_index = r;
      id.position = static_cast<std::int64_t>(r);
      id.well = 0;
      id.population = 0;
      w->add(id, row);
    }
    w->finish();
  }
  const std::uint64_t size = std::filesystem::file_size(path);
  ASSERT_GT(size, 99'999'999u);
  {
    // HEADER: "FCS3.1", four spaces, then offsets of 8 characters: TEXT
    // begin and end, DATA begin and end, ANALYSIS begin and end.
    std::ifstream in(path, std::ios::binary);
    std::string header(58, '\0');
    in.read(header.data(), 58);
    EXPECT_EQ(header.substr(0, 10), "FCS3.1    ");
    EXPECT_EQ(header.substr(26, 16), "       0       0");
    EXPECT_NE(header.substr(10, 8), "       0");
  }
  std::string command = "NODE_PATH='" + modules.string() + "' node '" + WFX_SOURCE_DIR + "/tests/read_fcs.js' '" +
                        path.string() + "' 2 " + std::to_string(info.rows - 2) + " 2>&1";
  std::string out;
  {
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0) << out;
  }
  const nlohmann::json read = nlohmann::json::parse(out);
  const nlohmann::json& text = read["text"];
  const std::uint64_t begin = std::stoull(text["$BEGINDATA"].get<std::string>());
  const std::uint64_t end = std::stoull(text["$ENDDATA"].get<std::string>());
  EXPECT_EQ(end + 1, size);
  EXPECT_EQ(end - begin + 1, info.rows * params * 4);
  EXPECT_EQ(read["header"]["beginData"].get<std::uint64_t>(), begin);
  EXPECT_EQ(text["$TOT"], std::to_string(info.rows));
  EXPECT_EQ(text["$PAR"], std::to_string(params));
  const nlohmann::json& events = read["events"];
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [e, r] : {std::pair<std::size_t, std::uint64_t>{0, 0}, {1, info.rows - 1}}) {
    SCOPED_TRACE("row " + std::to_string(r));
    ASSERT_EQ(events[e].size(), params);
    EXPECT_EQ(events[e][0].get<double>(), static_cast<double>(r));  // event_index
    EXPECT_EQ(events[e][1].get<double>(), static_cast<double>(r));  // position
    EXPECT_EQ(events[e][2].get<double>(), 1.0);                     // the first well
    for (std::size_t k = 0; k < info.columns.size(); ++k)
      EXPECT_EQ(events[e][4 + k].get<double>(), large_value(r, k)) << info.columns[k].name;
  }
}

}  // namespace
