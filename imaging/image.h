// The images of one event.
#pragma once

#include <cstddef>
#include <vector>

namespace wfx {

// Image stack: rows x columns x image channels, element (r, j, p) at
// data[(r * cols + j) * channels + p].
struct ImageStack {
  std::size_t rows = 0, cols = 0, channels = 0;
  std::vector<float> data;
  float at(std::size_t r, std::size_t j, std::size_t p) const { return data[(r * cols + j) * channels + p]; }
};

// Multipage image: pages x rows x columns, element (p, r, j) at
// data[(p * rows + r) * cols + j]; each page is contiguous, row by row.
// Page p belongs to the p-th image channel.
struct MultipageImage {
  std::size_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;
  float at(std::size_t p, std::size_t r, std::size_t j) const { return data[(p * rows + r) * cols + j]; }
  const float* page(std::size_t p) const { return data.data() + p * rows * cols; }
};

// The same values with the image channel last.
ImageStack to_stack(const MultipageImage& pages);

}  // namespace wfx
