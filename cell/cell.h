// The measurement of one event's image: where the cell is (its mask), its
// shape, and each channel's values inside and around it.
//
// The mask (docs/measurements.md says why it is built this way):
//
//  1. Background per column. An image row is one window of time, a column
//     one frequency bin across the flow: the cell passes in the middle
//     rows, the first and last rows (6% of them, at least one each) see
//     only the beam. Each column's background is the median of its pixels
//     in those edge rows, so the beam's profile across the band (brighter
//     in the middle) is not taken for a cell; the noise is the robust
//     deviation (1.4826 x the median absolute deviation) of the edge
//     pixels from their columns' backgrounds.
//  2. Two contrasts. Light loss (page 0): |pixel - background| relative to
//     the background, the share of the beam the cell takes away. The
//     fluorescence pages, summed: pixel - background, the light the cell
//     adds. A layout of one channel has only the first.
//  3. A threshold per contrast: half the cell's own level, and never less
//     than k = 5 noise deviations. The level is found as an edge is at
//     half its height: start from the noise threshold, take the 70th
//     percentile of the contrast of the pixels above it, halve it, and
//     repeat (four times; it settles after two). So a soft edge is cut
//     where the cell is about half there, whatever the cell's brightness
//     or the noise.
//  4. A pixel is in the cell when either contrast is above its threshold;
//     the largest 4-connected component is the cell, with its holes
//     filled (what the outside cannot reach: a nucleus or granules darker
//     than the rest of the cell).
//  5. No component of at least 4 pixels: no cell.
//
// Every median here is exact (a sort's): docs/measurements.md says how it
// is found through a fine histogram of the values and a select in one bin,
// and, where the processor has AVX-512, through a sample's bins first.
//
// Shape is measured where a pixel is `aspect` times as wide as high (the
// recording's pixelAspectRatio x 4), so that a round cell measures round:
// lengths are in pixel heights. Definitions follow the usual region
// properties: axes 4 sqrt(eigenvalue) of the second central moments,
// eccentricity sqrt(1 - minor^2 / major^2), solidity the area over the
// convex hull of the pixels' corners; the perimeter is the length of the
// mask's outline along the pixel edges times pi/4, which is exact for a
// disc on average over the grid's directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wfx::cell {

// One event's pages: `pages` x `rows` x `cols` float32, page after page,
// each row by row (the layout of MultipageImage and of the files).
struct ImageView {
  std::size_t pages = 0, rows = 0, cols = 0;
  const float* data = nullptr;
  const float* page(std::size_t p) const { return data + p * rows * cols; }
};

struct Shape {
  double area_px = 0;        // pixels in the mask
  double area = 0;           // in pixel heights squared (aspect-corrected)
  double perimeter = 0;      // in pixel heights
  double centroid_row = 0, centroid_col = 0;  // in pixels of the image grid
  double major_axis = 0, minor_axis = 0;      // in pixel heights
  double eccentricity = 0, aspect_ratio = 0, solidity = 0;
};

struct ChannelValues {
  double mean = 0, median = 0, max = 0, total = 0;  // in the cell
  double background = 0;                            // median outside it
  double mean_minus_background = 0;
};

struct Measurement {
  bool cell = false;  // false: no cell found; shape and in-cell values are NaN
  Shape shape;
  std::vector<ChannelValues> channels;  // by page
};

// Whether this processor runs the measurement's loops written for AVX-512
// (F, BW, VL and DQ), which it then uses unless told otherwise; the
// portable loops give the same values, bit for bit. use_vector_loops(false)
// makes every measurer of the process take the portable ones (tests
// compare the two), true the vector ones again where there are any.
bool vector_loops_available();
void use_vector_loops(bool on);

class CellMeasurer {
 public:
  static constexpr double kNoiseDeviations = 5.0;
  static constexpr std::size_t kMinArea = 4;

  // `aspect`: how many times as wide as high a pixel is.
  explicit CellMeasurer(double aspect);

  void measure(const ImageView& image, Measurement& out);
  // The mask of the last image measured: 1 in the cell, row by row.
  const std::vector<std::uint8_t>& mask() const { return mask_; }

 private:
  bool find_mask(const ImageView& image);
  // The largest 4-connected component of the pixels marked 1 in seen_
  // (rows x cols) into mask_, its rows and columns into box_; its size.
  std::size_t largest_component(std::size_t rows, std::size_t cols);
  void measure_shape(std::size_t rows, std::size_t cols, Shape& shape);
  struct Box {
    std::size_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;  // the mask's rows and columns, one more each way
  };
  struct Run {
    std::uint32_t start, length;
  };
  double aspect_;
  Box box_;
  std::vector<Run> runs_[2];  // the runs of pixels outside the mask [0] and inside [1]
  std::vector<std::uint8_t> mask_, seen_;
  std::vector<float> light_, fluor_, background_, fl_background_, scale_, scratch_, ordered_, inside_, outside_;
  std::vector<std::uint32_t> starts_;
  std::vector<double> totals_;  // by page, with the portable loops: the in-cell total of its finite pixels
  std::vector<float> maxima_;   // by page, with the portable loops: their maximum
};

}  // namespace wfx::cell
