// waveform-report: one self-contained HTML page about a recording, and
// about the images folder a run wrote from it, to open after a run.
//
// The page holds everything itself: its pictures are PNG data URIs, its
// plots inline SVG, its style one <style> element; it loads nothing and
// runs no script. It stays small for any recording: the galleries and the
// brightness plots are drawn from random samples of each population (a
// seed picks them), and the tables count without imaging.
//
// Sections:
//  - who wrote the page and when (the tool's version, the date in UTC);
//  - the recording: file, events, table entries, channels, the image rows
//    per event as a histogram, populations and wells with their events
//    (an event counts for the well that lists its event index, the one
//    whose POPULATIONS and WELLS choose it); a plate map when the wells are
//    named like a plate's (A01 .. H12, P24 or AF48): a grid of its wells
//    coloured by their events, for all events and for each population, the
//    populations on one scale (the metadata lists a well once per
//    population in it, so a well is counted once, not per entry);
//  - a labelled gallery per population (gallery/gallery.h), with one display
//    range per channel for all of them;
//  - per channel, the distribution of the cells' brightness (the mean of
//    the channel's pixels inside the cell's mask, cell/cell.h) in each
//    population, as step histograms of the share of the population's
//    sampled cells, the channel's name above;
//  - the cells measured: histograms of their area and of the channels that
//    separate the populations, and a matrix of dot plots of those
//    measurements against each other, coloured by population (a
//    population's density where its dots are many);
//
// Every plot names both axes with their units; lines of populations take
// colours that stay apart for colour-blind readers, and counts the viridis
// scale; long names wrap (in the page and in the galleries) instead of
// widening the page.
//  - with --images: what the folder holds against the recording: events
//    stored (as TIFF files or in containers), missing, files that name no
//    event of the recording, temporaries that a stopped run left, and for
//    each container the events it holds of its block.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "store/whole_file.h"
#include "common/tool.h"
#include "imaging/reconstructor.h"
#include "cell/cell.h"
#include "reader/format.h"
#include "reader/recording.h"
#include "formats/container.h"
#include "formats/container_check.h"
#include "formats/naming.h"
#include "gallery/gallery.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

using wfx::tool::parse_uint;
using wfx::tool::UsageError;

constexpr std::size_t kMaxGalleries = 24;    // populations with a gallery, the largest first
constexpr std::size_t kMaxPlotted = 8;       // populations in a brightness plot, the largest first
constexpr std::size_t kMaxWellRows = 200;    // wells listed in the table
constexpr std::size_t kHistogramBins = 40;

struct Options {
  std::string recording;
  fs::path images, output;
  std::uint64_t gallery = 8;      // events per population's gallery
  std::uint64_t brightness = 300;  // events per population for the brightness plots
  std::uint64_t seed = 1;
};

constexpr const char* kAbout = R"(Usage: waveform-report RECORDING [--images DIR] --output REPORT.html [options]

Writes one self-contained HTML page about a recording (events, table
entries, channels, image rows per event, populations and wells), with a
labelled gallery of a sample of each population, the brightness of each
channel per population, and with --images what an images folder holds
against the recording (events stored, missing, temporaries left, containers
complete or not). The page embeds its pictures and needs no network and no
script; galleries and plots are drawn from random samples, so it stays
small for any number of events.

Options:
)";

wfx::tool::Table options(Options& o) {
  using V = std::string_view;
  return wfx::tool::Table({
      {"--output", "P", "the page to write (required)", [&o](V v) { o.output = v; }},
      {"--images", "DIR", "the images folder a run wrote (TIFF files or containers)", [&o](V v) { o.images = v; }},
      {"--gallery", "N", "events per population's gallery (default 8)",
       [&o](V v) { o.gallery = parse_uint(v, "--gallery", 1, 100); }},
      {"--brightness", "N", "events per population imaged for the brightness plots\n(default 300)",
       [&o](V v) { o.brightness = parse_uint(v, "--brightness", 1, 100000); }},
      {"--seed", "S", "the samples' seed (default 1)", [&o](V v) { o.seed = parse_uint(v, "--seed", 0, UINT64_MAX); }},
      {"--help", "", "show this help", nullptr},
  });
}

void take_operands(Options& o, const std::vector<std::string>& operands) {
  if (operands.size() != 1) throw UsageError("expected RECORDING");
  o.recording = operands.front();
  if (o.output.empty()) throw UsageError("--output is required");
  if (o.recording.empty()) throw UsageError("the recording's name is empty");
}

// ---------------------------------------------------------------------------
// HTML pieces.

std::string esc(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string num(double v, int digits = 3) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// Thousands separated by a narrow space that never breaks a line, as in
// 20 000.
std::string count(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += "\u202f";
    out += digits[i];
  }
  return out;
}

// Lines of populations: the eight colours of Okabe and Ito, which stay
// apart for readers with any of the three kinds of colour blindness
// (blue, vermilion, bluish green, reddish purple, orange, sky blue, black,
// yellow); past four the lines are dashed too, a second cue.
constexpr const char* kColors[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000", "#F0E442"};
std::string line_style(std::size_t k) {
  return std::string("stroke=\"") + kColors[k % std::size(kColors)] + "\"" +
         (k % 8 >= 4 ? " stroke-dasharray=\"6 3\"" : "");
}

// Counts as colours: the viridis scale from dark violet (few) to yellow
// (many), which reads in order in grey and for colour-blind readers.
std::string viridis(double t) {
  static constexpr double kStops[][3] = {{68, 1, 84},    {72, 40, 120},  {62, 74, 137},  {49, 104, 142},
                                         {38, 130, 142}, {31, 158, 137}, {53, 183, 121}, {109, 205, 89},
                                         {180, 222, 44}, {253, 231, 37}};
  constexpr std::size_t n = std::size(kStops) - 1;
  t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * n;
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(t), n - 1);
  const double f = t - static_cast<double>(i);
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned>(std::lround(kStops[i][0] + f * (kStops[i + 1][0] - kStops[i][0]))),
                static_cast<unsigned>(std::lround(kStops[i][1] + f * (kStops[i + 1][1] - kStops[i][1]))),
                static_cast<unsigned>(std::lround(kStops[i][2] + f * (kStops[i + 1][2] - kStops[i][2]))));
  return buf;
}

// The names of a plot's two axes, with their units: under the x axis, and
// turned along the y axis at the left edge.
std::string axis_labels(double w, double h, double left, double bottom, double top, double right,
                        const std::string& x_label, const std::string& y_label) {
  std::ostringstream s;
  s << "<text class=\"axis\" x=\"" << num(left + (w - left - right) / 2, 6) << "\" y=\"" << h - 6
    << "\" text-anchor=\"middle\">" << esc(x_label) << "</text>";
  s << "<text class=\"axis\" transform=\"translate(12," << num(top + (h - bottom - top) / 2, 6)
    << ") rotate(-90)\" text-anchor=\"middle\">" << esc(y_label) << "</text>";
  return s.str();
}

// The x axis along the bottom of a plot and the y axis at its left.
std::string axis_lines(double h, double left, double bottom, double top, double x_end) {
  std::ostringstream s;
  s << "<line x1=\"" << left << "\" y1=\"" << h - bottom << "\" x2=\"" << x_end << "\" y2=\"" << h - bottom
    << "\" stroke=\"#444\"/><line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\"" << h - bottom
    << "\" stroke=\"#444\"/>";
  return s.str();
}

// A bar chart of counts, with the first and last labels under it.
std::string bar_chart(const std::vector<std::pair<std::string, std::uint64_t>>& bars, const std::string& title,
                      const std::string& x_label, const std::string& y_label) {
  const double w = 640, h = 180, left = 64, bottom = 44, top = 10;
  std::uint64_t most = 1;
  for (const auto& b : bars) most = std::max(most, b.second);
  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h << "\" role=\"img\" aria-label=\""
    << esc(title) << "\">";
  s << "<line x1=\"" << left << "\" y1=\"" << h - bottom << "\" x2=\"" << w << "\" y2=\"" << h - bottom
    << "\" stroke=\"#444\"/>";
  const double bw = bars.empty() ? 0 : (w - left - 4) / static_cast<double>(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double bh = (h - bottom - top) * static_cast<double>(bars[i].second) / static_cast<double>(most);
    s << "<rect x=\"" << num(left + bw * static_cast<double>(i), 6) << "\" y=\"" << num(h - bottom - bh, 6)
      << "\" width=\"" << num(std::max(bw - 1, 0.5), 4) << "\" height=\"" << num(bh, 6) << "\" fill=\"#0072B2\"><title>"
      << esc(bars[i].first) << ": " << bars[i].second << "</title></rect>";
  }
  s << "<text x=\"" << left - 4 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\">" << most << "</text>";
  s << "<text x=\"" << left - 4 << "\" y=\"" << h - bottom << "\" text-anchor=\"end\">0</text>";
  if (!bars.empty()) {
    s << "<text x=\"" << left << "\" y=\"" << h - bottom + 14 << "\">" << esc(bars.front().first) << "</text>";
    s << "<text x=\"" << w - 4 << "\" y=\"" << h - bottom + 14 << "\" text-anchor=\"end\">" << esc(bars.back().first)
      << "</text>";
  }
  s << axis_labels(w, h, left, bottom, top, 4, x_label, y_label) << "</svg>";
  return s.str();
}

// Step histograms of one measurement (a channel's in-cell brightness, the
// cells' area), one per population, as shares of the population's sampled
// events.
std::string brightness_plot(const std::string& channel, const std::vector<std::string>& populations,
                            const std::vector<std::vector<double>>& values,
                            const std::string& x_label = "mean pixel value in the cell (image intensity, a.u.)") {
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& v : values)
    for (double x : v)
      if (std::isfinite(x)) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
  const double w = 420, h = 220, left = 52, bottom = 48, top = 8, right = 8;
  std::ostringstream s;
  // The channel's name over its plot.
  s << "<figure class=\"plot\"><figcaption>" << esc(channel) << "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w
    << "\" height=\"" << h << "\" role=\"img\" aria-label=\"" << esc(channel) << ": " << esc(x_label) << " per population\">";
  s << axis_lines(h, left, bottom, top, w - right);
  if (!(lo <= hi)) {
    s << "<text x=\"" << w / 2 << "\" y=\"" << h / 2 << "\" text-anchor=\"middle\">no events</text>";
  } else {
    if (hi == lo) hi = lo + 1;
    std::vector<std::vector<double>> shares;
    double most = 0;
    for (const auto& v : values) {
      std::vector<double> bins(kHistogramBins, 0.0);
      std::size_t n = 0;
      for (double x : v)
        if (std::isfinite(x)) {
          const auto b = std::min<std::size_t>(kHistogramBins - 1,
                                               static_cast<std::size_t>((x - lo) / (hi - lo) * kHistogramBins));
          bins[b] += 1;
          ++n;
        }
      for (double& b : bins) b = n ? b / static_cast<double>(n) : 0;
      for (double b : bins) most = std::max(most, b);
      shares.push_back(std::move(bins));
    }
    if (most <= 0) most = 1;
    const double pw = w - left - right, ph = h - bottom - top;
    for (std::size_t k = 0; k < shares.size(); ++k) {
      std::ostringstream pts;
      double y_prev = h - bottom;
      pts << left << "," << h - bottom;
      for (std::size_t b = 0; b < kHistogramBins; ++b) {
        const double x0 = left + pw * static_cast<double>(b) / kHistogramBins,
                     x1 = left + pw * static_cast<double>(b + 1) / kHistogramBins;
        const double y = h - bottom - ph * shares[k][b] / most;
        pts << " " << num(x0, 6) << "," << num(y_prev, 6) << " " << num(x0, 6) << "," << num(y, 6) << " "
            << num(x1, 6) << "," << num(y, 6);
        y_prev = y;
      }
      pts << " " << w - right << "," << h - bottom;
      s << "<polyline fill=\"none\" stroke-width=\"1.5\" " << line_style(k) << " points=\"" << pts.str()
        << "\"><title>" << esc(populations[k]) << "</title></polyline>";
    }
    s << "<text x=\"" << left << "\" y=\"" << h - bottom + 14 << "\">" << num(lo) << "</text>";
    s << "<text x=\"" << w - right << "\" y=\"" << h - bottom + 14 << "\" text-anchor=\"end\">" << num(hi) << "</text>";
    s << "<text x=\"" << left - 4 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\">" << num(100 * most, 2)
      << "%</text>";
    s << "<text x=\"" << left - 4 << "\" y=\"" << h - bottom << "\" text-anchor=\"end\">0%</text>";
  }
  s << axis_labels(w, h, left, bottom, top, right, x_label, "share of events (%)") << "</svg></figure>";
  return s.str();
}

// A dot plot of two measurements, a colour per population as the lines'.
// Where a population has many events in the plot, it is drawn as its
// density instead: a grid of squares whose opacity follows the count, so
// that the page stays small and the dense middle does not hide the rest.
std::string dot_plot(const std::string& x_name, const std::string& y_name, const std::vector<std::string>& populations,
                     const std::vector<std::vector<double>>& xs, const std::vector<std::vector<double>>& ys) {
  constexpr std::size_t kDensityAbove = 400;
  constexpr int kGrid = 40;
  double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
  for (std::size_t k = 0; k < xs.size(); ++k)
    for (std::size_t i = 0; i < xs[k].size(); ++i)
      if (std::isfinite(xs[k][i]) && std::isfinite(ys[k][i])) {
        x_lo = std::min(x_lo, xs[k][i]);
        x_hi = std::max(x_hi, xs[k][i]);
        y_lo = std::min(y_lo, ys[k][i]);
        y_hi = std::max(y_hi, ys[k][i]);
      }
  const double w = 260, h = 240, left = 52, bottom = 44, top = 8, right = 10;
  const double pw = w - left - right, ph = h - bottom - top;
  std::ostringstream s;
  s << "<figure class=\"plot dots\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
    << "\" role=\"img\" aria-label=\"" << esc(y_name) << " against " << esc(x_name) << "\">";
  s << axis_lines(h, left, bottom, top, w - right);
  if (!(x_lo <= x_hi)) {
    s << "<text x=\"" << w / 2 << "\" y=\"" << h / 2 << "\" text-anchor=\"middle\">no cells</text>";
  } else {
    if (x_hi == x_lo) x_hi = x_lo + 1;
    if (y_hi == y_lo) y_hi = y_lo + 1;
    auto px = [&](double x) { return left + pw * (x - x_lo) / (x_hi - x_lo); };
    auto py = [&](double y) { return h - bottom - ph * (y - y_lo) / (y_hi - y_lo); };
    for (std::size_t k = 0; k < xs.size(); ++k) {
      const char* colour = kColors[k % std::size(kColors)];
      s << "<g fill=\"" << colour << "\"><title>" << esc(populations[k]) << "</title>";
      if (xs[k].size() <= kDensityAbove) {
        for (std::size_t i = 0; i < xs[k].size(); ++i)
          if (std::isfinite(xs[k][i]) && std::isfinite(ys[k][i]))
            s << "<circle cx=\"" << num(px(xs[k][i]), 4) << "\" cy=\"" << num(py(ys[k][i]), 4)
              << "\" r=\"1.6\" fill-opacity=\"0.6\"/>";
      } else {
        std::vector<std::uint32_t> grid(kGrid * kGrid, 0);
        std::uint32_t most = 0;
        for (std::size_t i = 0; i < xs[k].size(); ++i) {
          if (!std::isfinite(xs[k][i]) || !std::isfinite(ys[k][i])) continue;
          const int gx = std::clamp(static_cast<int>((xs[k][i] - x_lo) / (x_hi - x_lo) * kGrid), 0, kGrid - 1);
          const int gy = std::clamp(static_cast<int>((ys[k][i] - y_lo) / (y_hi - y_lo) * kGrid), 0, kGrid - 1);
          most = std::max(most, ++grid[static_cast<std::size_t>(gy * kGrid + gx)]);
        }
        for (int gy = 0; gy < kGrid; ++gy)
          for (int gx = 0; gx < kGrid; ++gx)
            if (const std::uint32_t n = grid[static_cast<std::size_t>(gy * kGrid + gx)])
              s << "<rect x=\"" << num(left + pw * gx / kGrid, 4) << "\" y=\""
                << num(top + ph * (kGrid - 1 - gy) / kGrid, 4) << "\" width=\"" << num(pw / kGrid, 4)
                << "\" height=\"" << num(ph / kGrid, 4) << "\" fill-opacity=\"" << num(0.15 + 0.75 * n / most, 2)
                << "\"/>";
      }
      s << "</g>";
    }
    s << "<text x=\"" << left << "\" y=\"" << h - bottom + 14 << "\">" << num(x_lo) << "</text>";
    s << "<text x=\"" << w - right << "\" y=\"" << h - bottom + 14 << "\" text-anchor=\"end\">" << num(x_hi)
      << "</text>";
    s << "<text x=\"" << left - 4 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\">" << num(y_hi) << "</text>";
    s << "<text x=\"" << left - 4 << "\" y=\"" << h - bottom << "\" text-anchor=\"end\">" << num(y_lo) << "</text>";
  }
  s << axis_labels(w, h, left, bottom, top, right, x_name, y_name) << "</svg></figure>";
  return s.str();
}

// ---------------------------------------------------------------------------
// The plate map: the wells where they sit on the plate, coloured by their
// events.

// A well's place on a plate from its id: one or two letters for the row
// (A is 0, Z 25, AA 26, ... AF 31) and a column number from 1, as in A01,
// P24, AF48.
struct Place {
  std::size_t row = 0, col = 0;  // from 0
};
std::optional<Place> place_of(const std::string& id) {
  std::size_t letters = 0;
  while (letters < id.size() && id[letters] >= 'A' && id[letters] <= 'Z') ++letters;
  const std::size_t digits = id.size() - letters;
  if (letters < 1 || letters > 2 || digits < 1 || digits > 2 ||
      !std::all_of(id.begin() + static_cast<std::ptrdiff_t>(letters), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t row = letters == 1 ? static_cast<std::size_t>(id[0] - 'A')
                                       : 26 * static_cast<std::size_t>(id[0] - 'A' + 1) + static_cast<std::size_t>(id[1] - 'A');
  const std::size_t col = std::stoul(id.substr(letters));
  if (col == 0) return std::nullopt;
  return Place{row, col - 1};
}

std::string row_name(std::size_t row) {
  return row < 26 ? std::string(1, static_cast<char>('A' + row))
                  : std::string(1, static_cast<char>('A' + row / 26 - 1)) + static_cast<char>('A' + row % 26);
}

// The plates a map draws: 96 wells (8 x 12), 384 (16 x 24), 1536 (32 x 48).
struct PlateShape {
  std::size_t wells, rows, cols, cell;  // cell: its side in pixels
};
constexpr PlateShape kPlates[] = {{96, 8, 12, 20}, {384, 16, 24, 13}, {1536, 32, 48, 7}};

// One map: a cell per well, coloured by `events` against `most` (no fill
// for a well the recording does not list), the rows' letters and the
// columns' numbers around it, and the colour scale under it.
std::string plate_svg(const PlateShape& plate, const std::vector<std::optional<std::uint64_t>>& events,
                      std::uint64_t most, const std::vector<std::string>& ids, const std::string& what) {
  const double cell = static_cast<double>(plate.cell), left = 22, top = 16;
  const double w = left + cell * static_cast<double>(plate.cols) + 4, grid_h = cell * static_cast<double>(plate.rows);
  const double h = top + grid_h + 44;
  const std::size_t every = plate.cols <= 12 ? 1 : plate.cols <= 24 ? 2 : 4;  // column numbers shown
  std::ostringstream s;
  s << "<svg class=\"plate\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
    << "\" role=\"img\" aria-label=\"plate map of " << esc(what) << "\">";
  for (std::size_t c = 0; c < plate.cols; ++c)
    if (c % every == 0)
      s << "<text class=\"tick\" x=\"" << num(left + cell * (static_cast<double>(c) + 0.5), 6) << "\" y=\"" << top - 4
        << "\" text-anchor=\"middle\">" << c + 1 << "</text>";
  for (std::size_t r = 0; r < plate.rows; ++r)
    if (plate.rows <= 16 || r % 2 == 0)
      s << "<text class=\"tick\" x=\"" << left - 4 << "\" y=\"" << num(top + cell * (static_cast<double>(r) + 0.5) + 3, 6)
        << "\" text-anchor=\"end\">" << row_name(r) << "</text>";
  for (std::size_t r = 0; r < plate.rows; ++r)
    for (std::size_t c = 0; c < plate.cols; ++c) {
      const std::size_t k = r * plate.cols + c;
      s << "<rect class=\"well\" x=\"" << num(left + cell * static_cast<double>(c), 6) << "\" y=\""
        << num(top + cell * static_cast<double>(r), 6) << "\" width=\"" << cell - 1 << "\" height=\"" << cell - 1 << "\"";
      if (events[k])
        s << " fill=\"" << (*events[k] == 0 ? "#e6e6e6" : viridis(static_cast<double>(*events[k]) / static_cast<double>(std::max<std::uint64_t>(most, 1))))
          << "\"><title>" << esc(ids[k]) << " " << esc(what) << ": " << count(*events[k])
          << (*events[k] == 1 ? " event" : " events") << "</title></rect>";
      else
        s << " fill=\"none\" stroke=\"#ccc\"><title>" << row_name(r) << (c + 1 < 10 ? "0" : "") << c + 1
          << ": not in the recording</title></rect>";
    }
  // The scale: 0 (grey), then few to many.
  const double sy = top + grid_h + 8, sw = std::min(160.0, w - left - 4);
  for (int i = 0; i < 32; ++i)
    s << "<rect x=\"" << num(left + sw * i / 32, 6) << "\" y=\"" << sy << "\" width=\"" << num(sw / 32 + 0.5, 4)
      << "\" height=\"8\" fill=\"" << viridis((i + 0.5) / 32) << "\"/>";
  s << "<text class=\"tick\" x=\"" << left << "\" y=\"" << sy + 20 << "\">1</text><text class=\"tick\" x=\""
    << num(left + sw, 6) << "\" y=\"" << sy + 20 << "\" text-anchor=\"end\">" << count(most) << "</text>";
  s << "<text class=\"axis\" x=\"" << left << "\" y=\"" << sy + 34 << "\">events per well; grey: none</text>";
  s << "</svg>";
  return s.str();
}

// ---------------------------------------------------------------------------
// What the recording holds.

struct Population {
  std::string name;
  std::vector<std::uint64_t> positions;  // of its events
  std::size_t wells = 0;
};

std::string text_of(const wfx::NameText& n) { return n.kind == wfx::NameText::Kind::text ? n.value : "?"; }

// A random sample of at most n of `from`, in their order.
std::vector<std::uint64_t> sample(const std::vector<std::uint64_t>& from, std::uint64_t n, std::uint64_t seed) {
  std::vector<std::uint64_t> v = from;
  if (v.size() > n) {
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t span = v.size() - i;
      const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
      std::uint64_t x;
      do x = gen();
      while (x >= limit);
      std::swap(v[i], v[i + x % span]);
    }
    v.resize(n);
    std::sort(v.begin(), v.end());
  }
  return v;
}

// The images folder against the recording.
std::string folder_section(const wfx::Recording& rec, const fs::path& images) {
  std::ostringstream s;
  s << "<section id=\"images\"><h2>The images folder</h2><p><code>" << esc(images.string()) << "</code></p>";
  if (!fs::is_directory(images)) {
    s << "<p class=\"warn\">This is not a folder.</p></section>";
    return s.str();
  }
  // The recording's events by event index.
  std::uint32_t max_index = 0;
  for (std::uint64_t p = 0; p < rec.num_events(); ++p) max_index = std::max(max_index, rec.index_at(p));
  std::vector<char> is_event(rec.num_events() ? std::size_t{max_index} + 1 : 0, 0), stored(is_event.size(), 0);
  for (std::uint64_t p = 0; p < rec.num_events(); ++p) is_event[rec.index_at(p)] = 1;

  std::uint64_t tiffs = 0, unknown = 0, temporaries = 0;
  for (const auto& e : fs::recursive_directory_iterator(images, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (wfx::store::is_temporary_name(name)) {
      ++temporaries;
      continue;
    }
    if (!wfx::naming::is_tiff_name(name)) continue;
    ++tiffs;
    const auto index = wfx::naming::event_index_of_name(e.path().filename().string());
    if (index && *index < is_event.size() && is_event[*index])
      stored[*index] = 1;
    else
      ++unknown;
  }
  // Containers: each holds events of one block of event indexes.
  std::ostringstream rows;
  std::uint64_t containers = 0, complete = 0;
  for (const std::string& path : wfx::formats::find_containers(images.string())) {
    ++containers;
    rows << "<tr><td><code>" << esc(fs::path(path).filename().string()) << "</code></td>";
    try {
      // Judged as the extraction judges a container at its name: only the
      // events it trusts count as stored, and a container it would not
      // keep as it is (another recording's, an event or its pixels
      // changed) is damaged, never complete.
      wfx::formats::Container c(path);
      const wfx::formats::Judgement judgement = wfx::formats::judge(rec, c, fs::path(path).filename().string());
      std::uint64_t held = 0;
      if (!judgement.refused) {
        const auto& table = c.table();
        for (std::size_t k = 0; k < table.size(); ++k) {
          const auto& ev = table[k];
          if (judgement.trusted(k) && ev.event_index < is_event.size() && is_event[ev.event_index]) {
            stored[ev.event_index] = 1;
            ++held;
          }
        }
      }
      const auto block = wfx::formats::block_of_name(fs::path(path).filename().string());
      std::uint64_t expected = 0;
      if (block)
        for (std::uint64_t i = *block; i < std::min<std::uint64_t>(*block + wfx::formats::kBlockEvents, is_event.size());
             ++i)
          expected += is_event[i] ? 1u : 0u;
      const bool whole = block && held == expected && judgement.whole();
      complete += whole ? 1u : 0u;
      rows << "<td class=\"n\">" << count(held) << "</td><td class=\"n\">" << (block ? count(expected) : "?") << "</td><td>";
      if (!judgement.whole())
        rows << "<span class=\"warn\">damaged: " << esc(judgement.reason(c)) << "</span>";
      else
        rows << (whole ? "complete" : "<span class=\"warn\">not complete</span>");
      rows << "</td></tr>";
    } catch (const std::exception& e) {
      rows << "<td colspan=\"3\" class=\"warn\">" << esc(e.what()) << "</td></tr>";
    }
  }
  std::uint64_t have = 0, events = 0;
  for (std::size_t i = 0; i < is_event.size(); ++i) {
    events += is_event[i] ? 1u : 0u;
    have += stored[i] ? 1u : 0u;
  }
  s << "<table class=\"facts\"><tr><th>events stored</th><td>" << count(have) << " of " << count(events)
    << "</td></tr><tr><th>events missing</th><td>" << count(events - have) << "</td></tr>";
  s << "<tr><th>TIFF files</th><td>" << count(tiffs) << (unknown ? " (" + count(unknown) + " name no event of the recording)" : "")
    << "</td></tr>";
  s << "<tr><th>containers</th><td>" << count(containers) << (containers ? ", " + count(complete) + " complete" : "")
    << "</td></tr>";
  s << "<tr><th>temporaries left</th><td" << (temporaries ? " class=\"warn\"" : "") << ">" << count(temporaries)
    << (temporaries ? " (a stopped run; the next run clears them)" : "") << "</td></tr></table>";
  if (containers)
    s << "<table><tr><th>container</th><th>events</th><th>of its block</th><th></th></tr>" << rows.str() << "</table>";
  s << "</section>";
  return s.str();
}

// The time the page is written, in UTC: 2026-12-15 04:20 UTC.
std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &utc);
  return buf;
}

// The plate maps: every population's events per well, all on one scale,
// and all events per well; or why there is none.
std::string plate_section(const wfx::Recording& rec, const std::vector<std::uint64_t>& well_events,
                          const std::vector<Population>& populations, const std::vector<std::size_t>& population_of_well,
                          const std::vector<std::size_t>& order) {
  if (rec.wells().empty()) return "";
  std::ostringstream s;
  s << "<h3>Plate</h3>";
  // The plate that holds every well named like a plate's.
  std::size_t rows = 0, cols = 0, unplaced = 0;
  std::vector<std::optional<Place>> places;
  for (const wfx::WellName& w : rec.wells()) {
    places.push_back(place_of(text_of(w.wellId)));
    if (places.back()) {
      rows = std::max(rows, places.back()->row + 1);
      cols = std::max(cols, places.back()->col + 1);
    } else {
      ++unplaced;
    }
  }
  const PlateShape* plate = nullptr;
  for (const PlateShape& p : kPlates)
    if (!plate && rows <= p.rows && cols <= p.cols) plate = &p;
  if (unplaced == rec.wells().size() || !plate) {
    s << "<p>The wells are not named like the wells of a plate of 96, 384 or 1536 (A01 to H12, P24 or AF48): "
         "the table below lists them.</p>";
    return s.str();
  }
  const std::size_t cells = plate->rows * plate->cols;
  std::vector<std::string> ids(cells);
  for (std::size_t r = 0; r < plate->rows; ++r)
    for (std::size_t c = 0; c < plate->cols; ++c)
      ids[r * plate->cols + c] = row_name(r) + (c + 1 < 10 ? "0" : "") + std::to_string(c + 1);
  std::vector<std::optional<std::uint64_t>> all(cells);
  std::vector<std::vector<std::optional<std::uint64_t>>> by_population(populations.size(), all);
  std::uint64_t most = 0, most_all = 0;
  for (std::size_t w = 0; w < rec.wells().size(); ++w) {
    if (!places[w]) continue;
    const std::size_t k = places[w]->row * plate->cols + places[w]->col;
    ids[k] = text_of(rec.wells()[w].wellId);
    auto& cell = by_population[population_of_well[w]][k];
    cell = cell.value_or(0) + well_events[w];
    all[k] = all[k].value_or(0) + well_events[w];
    most = std::max(most, *cell);
    most_all = std::max(most_all, *all[k]);
  }
  // A well of the plate that the recording lists holds 0 events of the
  // populations not listed in it.
  for (auto& map : by_population)
    for (std::size_t k = 0; k < cells; ++k)
      if (all[k] && !map[k]) map[k] = 0;
  s << "<p>A plate of " << plate->wells << " wells: each well's events, for all events and for each population "
    << "(the largest first), the populations on one scale.";
  if (unplaced)
    s << " " << count(unplaced) << " entries name wells that are not named like a plate's and are only in the table.";
  s << "</p><div class=\"maps\"><figure class=\"map\"><figcaption>All events</figcaption>"
    << plate_svg(*plate, all, most_all, ids, "all events") << "</figure>";
  std::size_t drawn = 0;
  for (std::size_t i : order) {
    if (i >= populations.size() || populations[i].wells == 0) continue;  // "(no well)" has no map
    if (drawn++ == kMaxGalleries) break;
    s << "<figure class=\"map\" data-population=\"" << esc(populations[i].name) << "\"><figcaption>"
      << esc(populations[i].name) << ": " << count(populations[i].positions.size()) << " events</figcaption>"
      << plate_svg(*plate, by_population[i], most, ids, populations[i].name) << "</figure>";
  }
  s << "</div>";
  if (drawn > kMaxGalleries) s << "<p>The smaller populations have no map.</p>";
  return s.str();
}

int run(const Options& o) {
  std::ostringstream messages;
  const wfx::Recording rec(o.recording, messages);
  const wfx::Settings& st = rec.settings();

  // Table walk: rows per event, populations and wells.
  std::map<std::uint64_t, std::uint64_t> rows_count;
  std::uint64_t not_imageable = 0;
  std::vector<std::uint64_t> well_events(rec.wells().size(), 0);
  std::vector<Population> populations;
  std::map<std::string, std::size_t> population_of_name;
  std::vector<std::size_t> population_of_well(rec.wells().size());
  for (std::size_t w = 0; w < rec.wells().size(); ++w) {
    const std::string name = text_of(rec.wells()[w].populationName);
    auto [it, fresh] = population_of_name.emplace(name, populations.size());
    if (fresh) populations.push_back({name, {}, 0});
    population_of_well[w] = it->second;
    ++populations[it->second].wells;
  }
  Population none{"(no well)", {}, 0};
  for (std::uint64_t p = 0; p < rec.num_events(); ++p) {
    const wfx::Event e = *rec.at_position(static_cast<std::int64_t>(p));
    const std::uint64_t held = e.offset >= rec.file_size() ? 0 : std::min(e.length, rec.file_size() - e.offset);
    if (const auto r = wfx::image_rows(st, held))
      ++rows_count[*r];
    else
      ++not_imageable;
    if (e.well != wfx::kNoWell) {
      ++well_events[e.well];
      populations[population_of_well[e.well]].positions.push_back(p);
    } else {
      none.positions.push_back(p);
    }
  }
  if (!none.positions.empty()) populations.push_back(std::move(none));
  // The largest populations first.
  std::vector<std::size_t> order(populations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return populations[a].positions.size() > populations[b].positions.size();
  });

  std::ostringstream html;
  const std::string title = "Report: " + fs::path(o.recording).filename().string();
  html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" << esc(title)
       << "</title>\n<style>\n"
          "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff;max-width:100%;"
          "overflow-wrap:anywhere}\n"
          "pre{white-space:pre-wrap}.about{color:#555}th,.n{white-space:nowrap}\n"
          "h1{font-size:1.5em}h2{font-size:1.2em;border-bottom:1px solid #ccc;margin-top:1.6em}\n"
          "table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}\n"
          "td{font-variant-numeric:tabular-nums}.warn{color:#b00}\n"
          "img.gallery{max-width:100%;height:auto;image-rendering:pixelated;border:1px solid #888}\n"
          ".plots,.maps{display:flex;flex-wrap:wrap;gap:12px}figure.plot,figure.map{margin:0}"
          "figcaption{font-weight:bold;margin:.2em 0;max-width:420px}\n"
          "svg text{font-size:11px;fill:#333}svg text.tick{font-size:9px}svg text.axis{font-size:11px;fill:#222}\n"
          ".legend span{display:inline-block;margin-right:1em}.legend svg{vertical-align:middle}\n"
          "</style></head><body>\n";
  html << "<h1>" << esc(title) << "</h1>\n<p class=\"about\">Written by waveform-report " << WFX_VERSION << " on "
       << now_text() << ".</p>\n";

  // The recording.
  html << "<section id=\"recording\"><h2>The recording</h2><table class=\"facts\">";
  html << "<tr><th>file</th><td><code>" << esc(o.recording) << "</code>, " << count(rec.file_size()) << " bytes</td></tr>";
  html << "<tr><th>recording name</th><td>" << esc(text_of(rec.recording_name())) << "</td></tr>";
  html << "<tr><th>events</th><td>" << count(rec.num_events()) << "</td></tr>";
  html << "<tr><th>table entries</th><td>" << count(rec.entries_read()) << " (" << count(rec.empty_entries())
       << " empty)</td></tr>";
  html << "<tr><th>channels</th><td>" << st.num_channels << " recorded, " << st.img_channel_names.size()
       << " imaged: ";
  for (std::size_t i = 0; i < st.img_channel_names.size(); ++i)
    html << (i ? ", " : "") << esc(st.img_channel_names[i]);
  html << "</td></tr><tr><th>image</th><td>" << st.num_columns << " columns; a pixel is "
       << num(4 * st.pixel_aspect_ratio) << " times as wide as high</td></tr>";
  if (not_imageable)
    html << "<tr><th>not imageable</th><td class=\"warn\">" << count(not_imageable) << " events</td></tr>";
  html << "</table>";
  if (!messages.str().empty()) html << "<pre class=\"warn\">" << esc(messages.str()) << "</pre>";
  {
    std::vector<std::pair<std::string, std::uint64_t>> bars;
    if (!rows_count.empty()) {
      const std::uint64_t lo = rows_count.begin()->first, hi = rows_count.rbegin()->first;
      const std::uint64_t span = hi - lo + 1, width = (span + 59) / 60;  // at most 60 bars
      for (std::uint64_t b = lo; b <= hi; b += width) {
        std::uint64_t n = 0;
        for (auto it = rows_count.lower_bound(b); it != rows_count.end() && it->first < b + width; ++it) n += it->second;
        bars.emplace_back(width == 1 ? std::to_string(b) : std::to_string(b) + "-" + std::to_string(b + width - 1), n);
      }
    }
    html << "<h3>Image rows per event</h3>"
         << bar_chart(bars, "image rows per event", "image rows per event (rows)", "events (count)");
  }
  html << "<h3>Populations</h3><table><tr><th>population</th><th>events</th><th>wells</th></tr>";
  for (std::size_t i : order)
    html << "<tr><td>" << esc(populations[i].name) << "</td><td class=\"n\">" << count(populations[i].positions.size())
         << "</td><td class=\"n\">" << count(populations[i].wells) << "</td></tr>";
  html << "</table>";
  html << plate_section(rec, well_events, populations, population_of_well, order);
  // The metadata lists a well once per population in it.
  std::map<std::string, int> well_ids;
  for (const wfx::WellName& w : rec.wells()) well_ids[text_of(w.wellId)];
  html << "<details><summary>Wells: " << count(well_ids.size());
  if (well_ids.size() != rec.wells().size())
    html << " (" << count(rec.wells().size()) << " entries of a well and a population)";
  html << "</summary><table><tr><th>well</th><th>population</th><th>events</th></tr>";
  for (std::size_t w = 0; w < rec.wells().size() && w < kMaxWellRows; ++w)
    html << "<tr><td>" << esc(text_of(rec.wells()[w].wellId)) << "</td><td>" << esc(text_of(rec.wells()[w].populationName))
         << "</td><td class=\"n\">" << count(well_events[w]) << "</td></tr>";
  html << "</table>";
  if (rec.wells().size() > kMaxWellRows)
    html << "<p>The first " << kMaxWellRows << " of " << count(rec.wells().size()) << " wells.</p>";
  html << "</details></section>\n";

  // Galleries, one per population, drawn together for shared ranges.
  html << "<section id=\"galleries\"><h2>Galleries</h2>";
  if (rec.num_events() == 0) {
    html << "<p>The recording holds no events.</p>";
  } else {
    std::unique_ptr<wfx::gallery::Source> source = wfx::gallery::recording_source(o.recording);
    wfx::gallery::Selection sel;
    sel.by_population = !rec.wells().empty();
    sel.sample = o.gallery;
    sel.seed = o.seed;
    std::vector<wfx::gallery::Block> blocks = wfx::gallery::select(*source, sel);
    // The largest populations, at most kMaxGalleries of them.
    std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.of > b.of; });
    const std::size_t skipped = blocks.size() > kMaxGalleries ? blocks.size() - kMaxGalleries : 0;
    blocks.resize(blocks.size() - skipped);
    wfx::gallery::Style style;
    style.scale = 1;
    const wfx::gallery::Picture picture = wfx::gallery::draw(*source, blocks, style);
    html << "<p>A random sample of at most " << o.gallery << " events of each population (seed " << o.seed
         << "), one display range per channel for all galleries.</p>";
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const wfx::gallery::Picture part = wfx::gallery::block_picture(picture, b);
      const std::string name = blocks[b].heading.empty() ? "all events" : blocks[b].heading;
      html << "<section class=\"gallery\" data-population=\"" << esc(name) << "\"><h3>" << esc(name) << "</h3>"
           << "<img class=\"gallery\" alt=\"gallery of " << esc(name) << "\" width=\"" << part.width << "\" height=\""
           << part.height << "\" src=\"data:image/png;base64," << base64(wfx::gallery::png_bytes(part))
           << "\"></section>\n";
    }
    if (skipped) html << "<p>" << skipped << " smaller populations have no gallery.</p>";
  }
  html << "</section>\n";

  // Brightness per channel and population, from samples: each sampled
  // event imaged and measured (cell/cell.h), its channels' means inside
  // the cell, so that the cells' size and the background do not mix in.
  html << "<section id=\"brightness\"><h2>Brightness per channel</h2>";
  {
    const std::size_t plotted = std::min(order.size(), kMaxPlotted);
    const std::size_t channels = st.img_channel_names.size();
    std::vector<std::string> names;
    std::vector<std::vector<std::vector<double>>> means(channels);  // [channel][population]
    for (auto& m : means) m.resize(plotted);
    std::vector<std::vector<double>> areas(plotted);
    wfx::Reconstructor reconstructor(st);
    wfx::cell::CellMeasurer measurer(4.0 * st.pixel_aspect_ratio);
    wfx::cell::Measurement measured;
    wfx::MultipageImage image;
    std::uint64_t imaged = 0, failed = 0, no_cell = 0;
    for (std::size_t k = 0; k < plotted; ++k) {
      const Population& pop = populations[order[k]];
      names.push_back(pop.name);
      for (std::uint64_t p : sample(pop.positions, o.brightness, o.seed + k)) {
        const wfx::Event e = *rec.at_position(static_cast<std::int64_t>(p));
        try {
          reconstructor.reconstruct(rec.read_payload(e), image);
        } catch (const wfx::Error&) {
          ++failed;
          continue;
        }
        ++imaged;
        measurer.measure({image.pages, image.rows, image.cols, image.data.data()}, measured);
        if (!measured.cell) {
          ++no_cell;
          continue;
        }
        areas[k].push_back(measured.shape.area);
        for (std::size_t c = 0; c < image.pages && c < channels; ++c) means[c][k].push_back(measured.channels[c].mean);
      }
    }
    std::ostringstream legend;
    legend << "<p class=\"legend\">";
    for (std::size_t k = 0; k < names.size(); ++k)
      legend << "<span><svg width=\"24\" height=\"8\" aria-hidden=\"true\"><line x1=\"0\" y1=\"4\" x2=\"24\" y2=\"4\" "
                "stroke-width=\"2\" "
             << line_style(k) << "/></svg> " << esc(names[k]) << "</span>";
    legend << "</p>";
    html << "<p>The mean of each channel inside the cell (its mask: docs/measurements.md) of " << count(imaged)
         << " events, a random sample of at most " << o.brightness << " per population"
         << (failed ? " (" + count(failed) + " could not be imaged)" : "")
         << (no_cell ? " (" + count(no_cell) + " without a cell)" : "") << "; each line the share of its "
         << "population's cells. The table of every event's measurements is written by waveform-measure.</p>"
         << legend.str() << "<div class=\"plots\">";
    for (std::size_t c = 0; c < channels; ++c) html << brightness_plot(st.img_channel_names[c], names, means[c]);
    html << "</div></section>\n";

    // The channel that separates each population: where its median in-cell
    // mean stands furthest above the largest of the other populations'.
    auto median = [](std::vector<double> v) -> double {
      if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    std::vector<std::size_t> marker;  // fluorescence channels, each once, in population order
    for (std::size_t k = 0; k < plotted && names.size() > 1; ++k) {
      double best = 1.0;
      std::size_t at = channels;
      for (std::size_t c = 1; c < channels; ++c) {
        double others = 0;
        for (std::size_t j = 0; j < plotted; ++j)
          if (j != k) others = std::max(others, median(means[c][j]));
        const double ratio = median(means[c][k]) / others;
        if (others > 0 && ratio > best) {
          best = ratio;
          at = c;
        }
      }
      if (at < channels && std::find(marker.begin(), marker.end(), at) == marker.end()) marker.push_back(at);
    }
    html << "<section id=\"measurements\"><h2>Cells measured</h2><p>Histograms of the cells' area and of the "
            "channels that separate the populations (a population's median in-cell mean above every other's), "
            "then the cells against each other in those measurements, as cytometry software plots them: a dot per "
            "cell, or the density of a population's dots where they are many.</p>"
         << legend.str() << "<div class=\"plots\">";
    html << brightness_plot("area", names, areas, "area of the cell (pixel heights squared)");
    for (std::size_t c : marker) html << brightness_plot(st.img_channel_names[c], names, means[c]);
    html << "</div>";
    // The dot-plot matrix: area and the separating channels, each pair once.
    std::vector<std::pair<std::string, const std::vector<std::vector<double>>*>> axes = {
        {"area (pixel heights squared)", &areas}};
    for (std::size_t c : marker) axes.push_back({st.img_channel_names[c] + " in the cell (mean, a.u.)", &means[c]});
    if (axes.size() > 4) axes.resize(4);
    html << "<div class=\"plots matrix\">";
    for (std::size_t a = 0; a < axes.size(); ++a)
      for (std::size_t b = a + 1; b < axes.size(); ++b)
        html << dot_plot(axes[a].first, axes[b].first, names, *axes[a].second, *axes[b].second);
    html << "</div>";
  }
  html << "</section>\n";

  if (!o.images.empty()) html << folder_section(rec, o.images) << "\n";
  html << "</body></html>\n";

  // Written whole under a temporary name, then renamed: a stopped run
  // leaves no half page under the report's name.
  const std::string page = html.str();
  wfx::store::write_whole_file(o.output, page);
  std::cout << "Wrote " << o.output.string() << " (" << page.size() << " bytes)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const wfx::tool::Table table = options(o);
  return wfx::tool::main({"waveform-report", std::string(kAbout) + table.list(20)}, table, argc, argv,
                         [&o](const std::vector<std::string>& operands) {
                           take_operands(o, operands);
                           return run(o);
                         });
}
