// The measurement of one image alone (cell/), timed over a set of images
// held in memory, and a digest of every value it gives, so that two builds
// can be compared for time and for the same values bit for bit.
//
//   wfx-cell-time IMAGES [--passes N] [--portable] [--values FILE]
//
// IMAGES: the pixel aspect (float64), the number of images (uint64), then
// each image as its pages, rows and columns (three uint64) and its
// float32 pixels, page after page, all little-endian. bench/cell_images.py
// writes one from a recording. Each image is copied into a buffer of its
// own before it is measured, as a freshly read or imaged event sits in
// the cache; the copy is outside the time. Prints the best pass's time per
// image and a digest of the measurements' bits (the same in two builds
// when every value is); --values writes the values as text, one image a
// line, for a comparison column by column.
#include "cell/cell.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Image {
  std::size_t pages, rows, cols;
  std::vector<float> pixels;
};

std::vector<double> values_of(const wfx::cell::Measurement& m) {
  const auto& s = m.shape;
  std::vector<double> v = {m.cell ? 1.0 : 0.0, s.area_px, s.area, s.perimeter, s.centroid_row, s.centroid_col,
                           s.major_axis, s.minor_axis, s.eccentricity, s.aspect_ratio, s.solidity};
  for (const auto& c : m.channels)
    v.insert(v.end(), {c.mean, c.median, c.max, c.total, c.background, c.mean_minus_background});
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: wfx-cell-time IMAGES [--passes N] [--portable] [--values FILE]\n";
    return 2;
  }
  int passes = 5;
  std::string values_path;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--passes" && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--portable") {
      wfx::cell::use_vector_loops(false);
    } else if (a == "--values" && i + 1 < argc) {
      values_path = argv[++i];
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  const auto file_size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  in.seekg(0);
  double aspect = 1;
  std::uint64_t count = 0;
  in.read(reinterpret_cast<char*>(&aspect), 8);
  in.read(reinterpret_cast<char*>(&count), 8);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<Image> images;
  std::size_t largest = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t dims[3];
    in.read(reinterpret_cast<char*>(dims), sizeof dims);
    // No more pixels than the rest of the file holds, so that a wrong or
    // cut file is an error, not an allocation of what it does not hold.
    const std::uint64_t left = in ? (file_size - static_cast<std::uint64_t>(in.tellg())) / sizeof(float) : 0;
    if (!in || dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || dims[1] > left / dims[0] ||
        dims[2] > left / (dims[0] * dims[1])) {
      std::cerr << "image " << k << " is cut short or not an image\n";
      return 1;
    }
    Image im{dims[0], dims[1], dims[2], {}};
    im.pixels.resize(im.pages * im.rows * im.cols);
    in.read(reinterpret_cast<char*>(im.pixels.data()), static_cast<std::streamsize>(im.pixels.size() * sizeof(float)));
    if (!in) {
      std::cerr << "image " << k << " is cut short\n";
      return 1;
    }
    largest = std::max(largest, im.pixels.size());
    images.push_back(std::move(im));
  }
  wfx::cell::CellMeasurer measurer(aspect);
  wfx::cell::Measurement m;
  std::vector<float> buffer(largest);
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t digest = 0;
  std::ofstream values;
  if (!values_path.empty()) values.open(values_path);
  for (int pass = 0; pass < passes; ++pass) {
    double seconds = 0;
    std::uint64_t h = 1469598103934665603u;
    for (const Image& im : images) {
      std::copy(im.pixels.begin(), im.pixels.end(), buffer.begin());
      const wfx::cell::ImageView view{im.pages, im.rows, im.cols, buffer.data()};
      const auto t0 = std::chrono::steady_clock::now();
      measurer.measure(view, m);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const std::vector<double> v = values_of(m);
      for (double x : v) h = (h ^ std::bit_cast<std::uint64_t>(x)) * 1099511628211u;
      if (pass == 0 && values.is_open()) {
        char text[32];
        for (std::size_t i = 0; i < v.size(); ++i) {
          std::snprintf(text, sizeof text, "%.17g", v[i]);
          values << (i ? "," : "") << text;
        }
        values << "\n";
      }
    }
    best = std::min(best, seconds);
    digest = h;
  }
  std::printf("%.2f us an image (best of %d passes over %zu), digest %016llx\n", 1e6 * best / static_cast<double>(images.size()),
              passes, images.size(), static_cast<unsigned long long>(digest));
  return 0;
}
