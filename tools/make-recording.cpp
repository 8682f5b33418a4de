// make-recording: writes a synthetic waveform recording whose images are
// known, for demos, benchmarks and end-to-end checks of the extraction.
//
// The signal model. Every channel of every event is a sum of tones, one at
// each band bin k = b + j (frequency k/N cycles per sample row), on a 16-bit
// baseline, with Gaussian noise and 16-bit quantisation:
//
//   x_c[n] = 32768 + sum_j A_cj(n) * cos(2*pi*k*n/N + phi_cj + psi) + noise
//
// n counts sample rows from the start of the event. phi_cj is the channel's
// own phase at bin k (fixed for the whole recording and stored in the
// metadata as the channel's intrinsic phasors e^(i*phi_cj)); psi is one random
// phase of the whole event. The envelope A_cj(n) is the ground-truth image: a
// cell crossing the beam over time (image rows) and space (band bins).
//
// Why this reconstructs to the envelope. The transform of the window that
// starts at sample row o holds, at bin k, (N/2) * mean(A) * e^(i*(phi + psi))
// * e^(2*pi*i*k*o/N). The line-shift correction divides by e^(i*theta) with
// theta = 2*(o mod N)*pi*k/N, which is that last factor exactly (N even).
// The light-loss channel's reference phasors are r_j * e^(i*phi_Lj) with
// random magnitudes r_j > 0, so X_k / ref_j = (N/2) * (A/r_j) * e^(i*psi):
// all quotients share the phase psi, their mean points along e^(i*psi) and
// the fast phase is e^(i*psi). Dividing by intrinsic_j * fast_phase then
// leaves (N/2) * mean(A), a real number, and the pixel is
// (N/2) * mean(A) / 524280.
//
// Envelopes are sampled at knots every s = N/4 sample rows (the window
// stride) and interpolated linearly in between. The part of the signal
// between two knots is then a blend of two periodic signals, each made by
// one inverse real FFT of length N, which is far cheaper than summing the
// tones sample by sample. A window starts on a knot, so the mean envelope it
// sees is a fixed weighted sum of the knots it covers; the ground truth
// written with --truth is exactly that mean, in the reconstructed scale.
//
// The amplitudes never add up to more than 90% of the headroom above the
// baseline, so a recording without noise never clips.
#include <nlohmann/json.hpp>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool.h"
#include "formats/naming.h"
#include "formats/tiff_writer.h"
#include "reader/format.h"
#include "reader/recording.h"
#include "store/posix_file_system.h"
#include "store/whole_file.h"

namespace fs = std::filesystem;
using wfx::Json;
using wfx::phasor_list;
using cplx = std::complex<double>;

namespace {

using wfx::tool::parse_uint;
using wfx::tool::UsageError;

constexpr double kBaseline = 32768.0;
constexpr double kPixelDivisor = 524280.0;  // the reconstruction's final divisor
constexpr double kHeadroom = 0.9;           // share of 32767 the tones may use together
constexpr std::size_t kRefPadding = 16;     // reference phasors before the band
constexpr std::size_t kMaxBand = 104;       // reference phasors the reader keeps
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// ---------------------------------------------------------------------------
// Random numbers. std::mt19937_64 is fully specified by the C++ standard; the
// distributions on top of it are our own, so that a seed gives the same file
// with any standard library.

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t bits() { return gen_(); }
  // Uniform in [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform whole number in [lo, hi], without modulo bias.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t span = hi - lo;
    if (span == std::numeric_limits<std::uint64_t>::max()) return gen_();
    const std::uint64_t n = span + 1;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    std::uint64_t x;
    do x = gen_();
    while (x >= limit);
    return lo + x % n;
  }
  // Standard normal, Marsaglia's polar method; the second value is kept.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u, v, q;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      q = u * u + v * v;
    } while (q >= 1.0 || q == 0.0);
    const double f = std::sqrt(-2.0 * std::log(q) / q);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
  }
  cplx unit_phasor() { return std::polar(1.0, kTwoPi * uniform()); }

 private:
  std::mt19937_64 gen_;
  double spare_ = 0;
  bool has_spare_ = false;
};

// Each event draws from its own stream, so its content depends only on the
// seed, its position and the shape options.
Rng event_rng(std::uint64_t seed, std::uint64_t position) {
  return Rng(splitmix64(splitmix64(seed) ^ splitmix64(position + 0x5851F42D4C957F2DULL)));
}

// ---------------------------------------------------------------------------
// Options.

struct Options {
  std::uint64_t events = 200;
  std::uint32_t channels = 8;
  std::uint32_t image_channels = 6;
  std::optional<std::uint32_t> lightloss;
  std::uint32_t window = 256;
  // Unset: the default band, which follows the window (default_band).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> band;
  std::uint32_t band_min = 0, band_max = 0;
  std::uint32_t windows_min = 40, windows_max = 90;
  double noise = 3.0;
  std::uint64_t seed = 1;
  std::string name = "synthetic";
  std::string output;
  std::optional<std::string> truth_dir;
  std::optional<std::string> truth_events;
  // --plate: wells named like a plate of 96 or 384 wells (0: as without).
  std::uint32_t plate = 0;
  // --populations: names with their shares of the events (empty: as without).
  std::vector<std::pair<std::string, double>> populations;
};

constexpr const char* kAbout = R"(Usage: make-recording --output PATH [options]

Writes a synthetic waveform recording: every channel a sum of tones, one per
band bin, whose amplitudes follow a cell crossing the beam. The light-loss
channel shows a dark cell on a bright background, the other channels a few
bright spots inside the cell. Deterministic for a seed.

Options:
)";

std::pair<std::uint32_t, std::uint32_t> parse_range(std::string_view text, const char* what, std::uint64_t hi) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) throw UsageError(std::string(what) + ": expected MIN:MAX");
  return {static_cast<std::uint32_t>(parse_uint(text.substr(0, colon), what, 0, hi)),
          static_cast<std::uint32_t>(parse_uint(text.substr(colon + 1), what, 0, hi))};
}

// "0,3,10-12" -> {0, 3, 10, 11, 12}; every position must be below `events`.
std::set<std::uint64_t> parse_event_list(std::string_view text, std::uint64_t events) {
  std::set<std::uint64_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto dash = item.find('-');
    const std::uint64_t hi = events == 0 ? 0 : events - 1;
    if (events == 0) throw UsageError("--truth-events: the recording has no events");
    std::uint64_t a = parse_uint(item.substr(0, dash), "--truth-events", 0, hi);
    std::uint64_t b = dash == std::string_view::npos ? a : parse_uint(item.substr(dash + 1), "--truth-events", 0, hi);
    if (b < a) throw UsageError("--truth-events: reversed range \"" + std::string(item) + "\"");
    for (std::uint64_t i = a; i <= b; ++i) out.insert(i);
  }
  return out;
}

// "Live:0.6,Dead:0.3": names with their shares (any positive numbers; they
// are used relative to their sum). A name may hold any character but "," and
// ":" at its end; it is taken as written.
std::vector<std::pair<std::string, double>> parse_populations(std::string_view text) {
  std::vector<std::pair<std::string, double>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      throw UsageError("--populations: expected NAME:SHARE, not \"" + std::string(item) + "\"");
    const std::string name(item.substr(0, colon));
    const double share = wfx::tool::parse_double(item.substr(colon + 1), "--populations", 0.0, 1e9);
    if (share <= 0) throw UsageError("--populations: the share of " + name + " must be above 0");
    for (const auto& [other, ignored] : out)
      if (other == name) throw UsageError("--populations: " + name + " is named twice");
    out.emplace_back(name, share);
  }
  if (out.empty()) throw UsageError("--populations: no population named");
  if (out.size() > 64) throw UsageError("--populations: at most 64 populations");
  return out;
}

// The band when --band is not given: bins 16 to 120 of a window of 256 or
// more (104 bins, the most a recording may hold); a narrower window keeps
// the same share of its spectrum, N/16 to 15N/32 (4:30 for N = 64, 1:3 for
// N = 8), so that every window the options allow has a default band.
std::pair<std::uint32_t, std::uint32_t> default_band(std::uint32_t window) {
  if (window >= 256) return {16, 120};
  return {std::max<std::uint32_t>(1, window / 16), std::max<std::uint32_t>(2, window * 15 / 32)};
}

wfx::tool::Table options(Options& o) {
  using V = std::string_view;
  const auto u32 = [](V v, const char* what, std::uint64_t lo, std::uint64_t hi) {
    return static_cast<std::uint32_t>(parse_uint(v, what, lo, hi));
  };
  return wfx::tool::Table({
      {"--output", "PATH", "the recording to write (required)", [&o](V v) { o.output = v; }},
      {"--events", "N",
       "events to write (default 200); an empty table entry\nfollows every event whose position is 3 modulo 7",
       [&o](V v) { o.events = parse_uint(v, "--events", 0, 4'000'000'000ULL); }},
      {"--channels", "C", "recorded channels per sample row (default 8)",
       [&o, u32](V v) { o.channels = u32(v, "--channels", 1, 256); }},
      {"--image-channels", "K", "channels named as image channels, the light-loss\nchannel included (default 6)",
       [&o, u32](V v) { o.image_channels = u32(v, "--image-channels", 1, 256); }},
      {"--lightloss", "CH", "number of the light-loss channel (default 1, or 0\nwith a single channel)",
       [&o, u32](V v) { o.lightloss = u32(v, "--lightloss", 0, 255); }},
      {"--window", "N", "sample rows per window, even, 8 to 16384 (default 256)",
       [&o, u32](V v) { o.window = u32(v, "--window", 8, 16384); }},
      {"--band", "MIN:MAX",
       "band bins MIN (inclusive) to MAX (exclusive);\n1 <= MIN < MAX <= N/2 and MAX - MIN <= 104\n(default 16:120, "
       "narrowed for a window under 256:\nN/16 to 15N/32, e.g. 4:30 for --window 64)",
       [&o](V v) { o.band = parse_range(v, "--band", 32768); }},
      {"--windows", "MIN:MAX", "range of the number of windows per event (default 40:90)",
       [&o](V v) { std::tie(o.windows_min, o.windows_max) = parse_range(v, "--windows", 100000); }},
      {"--noise", "SIGMA", "standard deviation of the Gaussian noise, in 16-bit\ncounts (default 3)",
       [&o](V v) { o.noise = wfx::tool::parse_double(v, "--noise", 0.0, 10000.0); }},
      {"--seed", "S", "seed of the random numbers (default 1)",
       [&o](V v) { o.seed = parse_uint(v, "--seed", 0, std::numeric_limits<std::uint64_t>::max()); }},
      {"--name", "TEXT", "the recording name (default \"synthetic\")", [&o](V v) { o.name = v; }},
      {"--truth", "DIR",
       "write the ground truth of chosen events into DIR as\nmulti-page float32 TIFF files, named and paged as the\n"
       "extraction names and pages them, in the same scale\n"
       "(noise-free), each with its footprint beside it as\na PGM picture (<name>.footprint.pgm: 255 where the\n"
       "cell is, the pixels at least half inside its\noutline), and truth.csv: a row per event with its\n"
       "true area in pixels and its true brightness per\nchannel (the truth's mean over the footprint)",
       [&o](V v) { o.truth_dir = std::string(v); }},
      {"--truth-events", "LIST",
       "the events (relative positions from 0) whose truth is\nwritten, e.g. 0,3,10-12 (default: every event)",
       [&o](V v) { o.truth_events = std::string(v); }},
      {"--plate", "96|384",
       "wells named like a plate, A01..H12 or A01..P24, the\nevents spread over them in consecutive blocks\n"
       "(default: a well per 25 events, A01..H12, then A01-1..)",
       [&o, u32](V v) {
         o.plate = u32(v, "--plate", 0, 384);
         if (o.plate != 96 && o.plate != 384) throw UsageError("--plate: 96 or 384, not " + std::string(v));
       }},
      {"--populations", "LIST",
       "population names with their shares of the events,\ne.g. \"Live:0.6,Dead:0.3,Debris:0.1\": each event\n"
       "draws its population, and each population has a look\nof its own (cell size, brightness per channel)\n"
       "(default: Live/Singlets, Singlets, Debris by well,\nall alike)",
       [&o](V v) { o.populations = parse_populations(v); }},
      {"--help", "", "show this help", nullptr},
  });
}

// The settings the options give together, checked; there are no operands.
void check_options(Options& o, const std::vector<std::string>& operands) {
  if (!operands.empty()) throw UsageError("unexpected argument: " + operands.front());
  if (o.output.empty()) throw UsageError("--output is required");
  if (o.window % 2 != 0)
    throw UsageError("--window must be even: the line-shift correction assumes bin frequencies k/N");
  std::tie(o.band_min, o.band_max) = o.band.value_or(default_band(o.window));
  if (!(o.band_min >= 1 && o.band_min < o.band_max && o.band_max <= o.window / 2))
    throw UsageError("--band must satisfy 1 <= MIN < MAX <= N/2");
  if (o.band_max - o.band_min > kMaxBand) throw UsageError("--band may hold at most 104 bins");
  if (o.windows_min < 1 || o.windows_max < o.windows_min) throw UsageError("--windows must satisfy 1 <= MIN <= MAX");
  if (o.image_channels > o.channels) throw UsageError("--image-channels cannot exceed --channels");
  if (!o.lightloss) o.lightloss = o.channels > 1 ? 1u : 0u;
  if (*o.lightloss >= o.channels) throw UsageError("--lightloss must be a channel number below --channels");
  // One event's samples are held in memory: keep that bounded.
  const std::uint64_t max_rows = o.window + std::uint64_t{o.windows_max - 1} * (o.window / 4) + o.window / 4;
  if (max_rows * o.channels > (std::uint64_t{1} << 25))
    throw UsageError("events too long: an event would hold more than 2^25 samples");
  if (o.truth_events && !o.truth_dir) throw UsageError("--truth-events needs --truth");
}

// ---------------------------------------------------------------------------
// The recording's fixed set-up: channels, phases, names, wells.

struct Setup {
  std::uint32_t N = 0, s = 0, b = 0, B = 0, C = 0, L = 0;
  double a_max = 0;                          // largest amplitude of one tone
  std::vector<std::vector<cplx>> intrinsic;  // [channel][j], unit modulus
  std::vector<double> ref_magnitude;         // [j]
  std::vector<std::uint32_t> json_order;     // image channels as listed in the metadata
  std::vector<std::uint32_t> page_order;     // image channels in the extraction's page order
  std::vector<std::string> channel_names;    // [channel]
};

// Names look like an instrument's: the light-loss channel and fluorescence
// detectors.
std::string channel_name(std::uint32_t c, std::uint32_t lightloss) {
  static constexpr std::array<const char*, 8> kFluor = {"FITC", "PE", "PE-Cy5", "APC", "BV421", "PerCP", "mCherry",
                                                        "DAPI"};
  if (c == lightloss) return "BF";
  return std::string(kFluor[c % kFluor.size()]) + "-" + std::to_string(c);
}

Setup make_setup(const Options& o, Rng& rng) {
  Setup st;
  st.N = o.window;
  st.s = o.window / 4;
  st.b = o.band_min;
  st.B = o.band_max - o.band_min;
  st.C = o.channels;
  st.L = *o.lightloss;
  st.a_max = kHeadroom * 32767.0 / st.B;
  st.intrinsic.assign(st.C, std::vector<cplx>(st.B));
  for (auto& ch : st.intrinsic)
    for (auto& p : ch) p = rng.unit_phasor();
  st.ref_magnitude.resize(st.B);
  for (double& r : st.ref_magnitude) r = rng.uniform(0.5, 2.0);

  // The light-loss channel and the first K - 1 others are image channels;
  // the metadata lists them in a shuffled order that is never ascending.
  std::vector<std::uint32_t> image{st.L};
  for (std::uint32_t c = 0; c < st.C && image.size() < o.image_channels; ++c)
    if (c != st.L) image.push_back(c);
  st.json_order = image;
  for (std::size_t i = st.json_order.size(); i > 1; --i)
    std::swap(st.json_order[i - 1], st.json_order[rng.between(0, i - 1)]);
  if (st.json_order.size() > 1 && std::is_sorted(st.json_order.begin(), st.json_order.end()))
    std::reverse(st.json_order.begin(), st.json_order.end());
  st.page_order.push_back(st.L);
  for (std::uint32_t c : st.json_order)
    if (c != st.L) st.page_order.push_back(c);
  for (std::uint32_t c = 0; c < st.C; ++c) st.channel_names.push_back(channel_name(c, st.L));
  return st;
}

struct Well {
  std::string id, population;
};
constexpr std::size_t kEventsPerWell = 25;

// Consecutive blocks of 25 events share a well; well ids ascend, so file
// names sort in event order. One population name holds a "/".
Well well_of(std::uint64_t position) {
  static constexpr std::array<const char*, 3> kPopulations = {"Live/Singlets", "Singlets", "Debris"};
  const std::uint64_t w = position / kEventsPerWell;
  const char row = static_cast<char>('A' + (w / 12) % 8);
  const std::uint64_t col = w % 12 + 1;
  std::string id(1, row);
  id += (col < 10 ? "0" : "") + std::to_string(col);
  if (w >= 96) id += "-" + std::to_string(w / 96);  // past one 96-well plate
  return {id, kPopulations[w % kPopulations.size()]};
}

bool empty_entry_follows(std::uint64_t position) { return position % 7 == 3; }

// How a population looks: the cell's size (its radii in time and space)
// and the brightness of the spots and cytoplasm of each channel. Without
// --populations every event looks alike (size 1, gain 1).
struct Look {
  double size = 1.0;
  std::vector<double> gain;  // [channel]; empty: 1 for every channel
  double gain_of(std::uint32_t c) const { return gain.empty() ? 1.0 : gain[c]; }
};

// Where the events go: the well and population of each event, and the
// look of each population.
//  - By default, wells of 25 consecutive events (well_of above), each with
//    one of three populations in turn.
//  - --plate P: the plate's wells (A01, A02, ..., row by row), each taking
//    a block of consecutive events of equal size (to within one).
//  - --populations: each event draws its population by the shares, from a
//    stream of its own (the scene's numbers stay those of the seed), so a
//    well holds one entry per population, in the order of the list.
//    Population k is 1 - 0.25 k times as large (at least 0.4 times), bright
//    in the k-th fluorescence channel (round robin) and a tenth as bright
//    in the others, as a stained marker's negative cells are dim; the
//    first population with one channel alone is the brightest in it.
//    (Marker-negative cells of a real stain are one to three decades
//    dimmer. A quarter was too mild a contrast: with the fluorescence's
//    dark background added, the noise-free cells of two populations came
//    out less than 4 times apart in either's channel, so a plate could not
//    show whether a measurement tells them apart.)
class Placement {
 public:
  static constexpr double kOffMarkerGain = 0.1;
  Placement(const Options& o, const Setup& st) : o_(o) {
    double sum = 0;
    for (const auto& [name, share] : o.populations) sum += share;
    double cumulative = 0;
    std::vector<std::uint32_t> fluorescence;
    for (std::uint32_t c : st.page_order)
      if (c != st.L) fluorescence.push_back(c);
    for (std::size_t k = 0; k < o.populations.size(); ++k) {
      cumulative += o.populations[k].second / sum;
      bounds_.push_back(cumulative);
      Look look;
      look.size = std::max(0.4, 1.0 - 0.25 * static_cast<double>(k));
      look.gain.assign(st.C, kOffMarkerGain);
      if (!fluorescence.empty()) look.gain[fluorescence[k % fluorescence.size()]] = 1.0;
      look.gain[st.L] = 1.0;
      looks_.push_back(std::move(look));
    }
    if (!bounds_.empty()) bounds_.back() = 1.0;
  }
  bool plain() const { return o_.plate == 0 && o_.populations.empty(); }

  // The well entry of the event at `position`: a key that orders the
  // entries, the well id and the population.
  struct Entry {
    std::uint64_t key;
    std::string id, population;
  };
  Entry entry(std::uint64_t position) const {
    if (plain()) {
      const Well w = well_of(position);
      return {position / kEventsPerWell, w.id, w.population};
    }
    std::uint64_t well;
    std::string id;
    if (o_.plate != 0) {
      well = position * o_.plate / o_.events;
      const std::uint64_t cols = o_.plate == 96 ? 12 : 24;
      id = std::string(1, static_cast<char>('A' + well / cols));
      const std::uint64_t col = well % cols + 1;
      id += (col < 10 ? "0" : "") + std::to_string(col);
    } else {
      well = position / kEventsPerWell;
      id = well_of(position).id;
    }
    if (o_.populations.empty()) return {well, id, well_of(well * kEventsPerWell).population};
    const std::size_t k = population(position);
    return {well * o_.populations.size() + k, id, o_.populations[k].first};
  }
  // The look of the event at `position`.
  Look look(std::uint64_t position) const { return looks_.empty() ? Look{} : looks_[population(position)]; }

 private:
  std::size_t population(std::uint64_t position) const {
    Rng rng(splitmix64(splitmix64(o_.seed ^ 0x706F70756C617469ULL) ^ splitmix64(position)));
    const double u = rng.uniform();
    return static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), u) - bounds_.begin());
  }
  const Options& o_;
  std::vector<double> bounds_;  // cumulative shares
  std::vector<Look> looks_;
};

// ---------------------------------------------------------------------------
// One event's scene: a cell crossing the beam. Time t is in sample rows from
// the start of the event, space j in band bins. Every envelope is smooth on
// the scale of a window, so a window sees an almost constant amplitude.

struct Blob {  // separable Gaussian: height * g(t) * g(j)
  double t0, sig_t, height;
  std::vector<double> gj;  // g(j) for every band bin
};

class Scene {
 public:
  // `covered_rows`: the sample rows that the event's windows cover.
  Scene(const Setup& st, double covered_rows, Rng& rng, const Look& look = {}) : st_(st) {
    const double B = st.B;
    tc_ = covered_rows * rng.uniform(0.45, 0.55);
    rt_ = covered_rows * rng.uniform(0.26, 0.34) * look.size;
    jc_ = B * rng.uniform(0.42, 0.58);
    rj_ = B * rng.uniform(0.28, 0.38) * look.size;
    const double angle = rng.uniform(-0.35, 0.35);
    ca_ = std::cos(angle);
    sa_ = std::sin(angle);
    // The edge is soft over about one window, the nucleus sits off-centre.
    edge_ = std::max(0.05, 0.6 * st.N / rt_);
    nu_ = rng.uniform(-0.25, 0.25);
    nv_ = rng.uniform(-0.25, 0.25);
    nr_ = rng.uniform(0.38, 0.5);
    depth_ = rng.uniform(0.35, 0.5);
    nucleus_depth_ = rng.uniform(0.15, 0.25);
    // Beam profile of the bright background across the band.
    beam_.resize(st.B);
    for (std::uint32_t j = 0; j < st.B; ++j) {
      const double x = (j + 0.5) / B - 0.5;
      beam_[j] = 1.0 - 0.35 * x * x * 4.0;
    }
    // Faint dark granules in the light-loss image, bright spots in each of
    // the other channels, all inside the cell.
    granules_ = make_blobs(rng, 3, 0.05, 0.12);
    spots_.resize(st.C);
    dim_.assign(st.C, 0.0);
    for (std::uint32_t c = 0; c < st.C; ++c) {
      if (c == st.L) continue;
      spots_[c] = make_blobs(rng, static_cast<int>(rng.between(1, 4)), 0.35, 0.75);
      dim_[c] = rng.uniform(0.03, 0.08) * look.gain_of(c);
      for (Blob& bl : spots_[c]) bl.height *= look.gain_of(c);
    }
  }

  // Envelopes of every channel at time t: amp[c * B + j]. With `inside`,
  // also how far each band bin is inside the cell at t (0 to 1, a
  // logistic edge: 0.5 on the cell's outline).
  void amplitudes(double t, std::vector<double>& amp, double* inside = nullptr) {
    const std::uint32_t B = st_.B;
    amp.assign(std::size_t{st_.C} * B, 0.0);
    inside_.resize(B);
    nucleus_.resize(B);
    const double u0 = (t - tc_) / rt_;
    for (std::uint32_t j = 0; j < B; ++j) {
      const double v0 = (j + 0.5 - jc_) / rj_;
      const double u = u0 * ca_ + v0 * sa_, v = -u0 * sa_ + v0 * ca_;
      inside_[j] = logistic((1.0 - std::hypot(u, v)) / edge_);
      nucleus_[j] = logistic((nr_ - std::hypot(u - nu_, v - nv_)) / edge_);
    }
    if (inside) std::copy(inside_.begin(), inside_.end(), inside);
    // Light-loss: bright background, darker cell, darker still nucleus and
    // granules.
    double* ll = &amp[std::size_t{st_.L} * B];
    for (std::uint32_t j = 0; j < B; ++j)
      ll[j] = 0.85 * beam_[j] * (1.0 - depth_ * inside_[j] - nucleus_depth_ * nucleus_[j] * inside_[j]);
    add_blobs(granules_, t, -0.85, ll);
    for (std::uint32_t j = 0; j < B; ++j) ll[j] = std::max(ll[j], 0.05);
    // Fluorescence: dark background, dim cytoplasm, a few bright spots.
    for (std::uint32_t c = 0; c < st_.C; ++c) {
      if (c == st_.L) continue;
      double* a = &amp[std::size_t{c} * B];
      for (std::uint32_t j = 0; j < B; ++j) a[j] = 0.01 + dim_[c] * inside_[j];
      add_blobs(spots_[c], t, 1.0, a);
    }
    for (double& a : amp) a = std::clamp(a, 0.0, 1.0) * st_.a_max;
  }

 private:
  static double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

  // Blobs at random places inside the cell, sized in cell units but never
  // sharper in time than about one window.
  std::vector<Blob> make_blobs(Rng& rng, int count, double h_lo, double h_hi) {
    std::vector<Blob> out;
    for (int k = 0; k < count; ++k) {
      const double rad = 0.6 * std::sqrt(rng.uniform());
      const double ang = kTwoPi * rng.uniform();
      const double u = rad * std::cos(ang), v = rad * std::sin(ang);
      // Back from rotated cell coordinates to (t, j).
      const double u0 = u * ca_ - v * sa_, v0 = u * sa_ + v * ca_;
      Blob bl;
      bl.t0 = tc_ + u0 * rt_;
      bl.sig_t = std::max(rng.uniform(0.12, 0.2) * rt_, 0.8 * st_.N);
      const double j0 = jc_ + v0 * rj_ - 0.5;
      const double sig_j = std::max(rng.uniform(0.1, 0.18) * rj_, 1.0);
      bl.height = rng.uniform(h_lo, h_hi);
      bl.gj.resize(st_.B);
      for (std::uint32_t j = 0; j < st_.B; ++j) {
        const double dj = (j - j0) / sig_j;
        bl.gj[j] = std::exp(-0.5 * dj * dj);
      }
      out.push_back(std::move(bl));
    }
    return out;
  }

  void add_blobs(const std::vector<Blob>& blobs, double t, double sign, double* a) {
    for (const Blob& bl : blobs) {
      const double dt = (t - bl.t0) / bl.sig_t;
      if (dt * dt > 60.0) continue;
      const double gt = sign * bl.height * std::exp(-0.5 * dt * dt);
      for (std::uint32_t j = 0; j < st_.B; ++j) a[j] += gt * bl.gj[j];
    }
  }

  const Setup& st_;
  double tc_, rt_, jc_, rj_, ca_, sa_, edge_, nu_, nv_, nr_, depth_, nucleus_depth_;
  std::vector<double> beam_, inside_, nucleus_, dim_;
  std::vector<Blob> granules_;
  std::vector<std::vector<Blob>> spots_;
};

// ---------------------------------------------------------------------------
// Tone synthesis: z[n] = sum_j A_j * cos(2*pi*(b+j)*n/N + arg(P_j)) for
// n = 0..N-1, by one inverse real FFT (FFTW's c2r transform is unnormalised:
// a half-spectrum value Y_k gives 2 * Re(Y_k * e^(2*pi*i*k*n/N)), so
// Y_k = A_j * P_j / 2). The result is periodic in N.

class ToneSynth {
 public:
  explicit ToneSynth(std::uint32_t n) : n_(n) {
    spec_ = fftw_alloc_complex(n / 2 + 1);
    out_ = fftw_alloc_real(n);
    if (!spec_ || !out_) throw std::bad_alloc();
    // FFTW_ESTIMATE picks the algorithm without timing, so the same input
    // always gives the same output bits.
    plan_ = fftw_plan_dft_c2r_1d(static_cast<int>(n), spec_, out_, FFTW_ESTIMATE);
    if (!plan_) throw std::runtime_error("FFTW could not plan an inverse transform of length " + std::to_string(n));
  }
  ~ToneSynth() {
    fftw_destroy_plan(plan_);
    fftw_free(spec_);
    fftw_free(out_);
  }
  ToneSynth(const ToneSynth&) = delete;
  ToneSynth& operator=(const ToneSynth&) = delete;

  // amp[j] and phasor[j] (unit modulus) for bins b + j; writes N values.
  void synth(std::uint32_t b, std::uint32_t B, const double* amp, const cplx* phasor, double* z) {
    std::memset(spec_, 0, sizeof(fftw_complex) * (n_ / 2 + 1));
    for (std::uint32_t j = 0; j < B; ++j) {
      const cplx y = 0.5 * amp[j] * phasor[j];
      spec_[b + j][0] = y.real();
      spec_[b + j][1] = y.imag();
    }
    fftw_execute(plan_);
    std::memcpy(z, out_, sizeof(double) * n_);
  }

 private:
  std::uint32_t n_;
  fftw_complex* spec_ = nullptr;
  double* out_ = nullptr;
  fftw_plan plan_ = nullptr;
};

// ---------------------------------------------------------------------------
// Output file, written front to back; the file header and event table are
// written last, once every payload's place is known. It is a durable file
// of the store (store/whole_file.h): a hidden temporary beside the name,
// synced and renamed over it once whole, so that a failed or stopped run
// leaves no half recording at the name, and a file that was there stays
// until the new one replaces it.

class OutFile {
 public:
  explicit OutFile(const std::string& path) : store_(fs_), file_(store_, path) {}
  void write(const void* p, std::size_t n) { file_.write({static_cast<const char*>(p), n}); }
  void seek(std::uint64_t pos) { file_.seek(pos); }
  std::uint64_t pos() const { return file_.offset(); }
  // Syncs the file and gives it its name.
  void close() { file_.publish(); }

 private:
  wfx::store::PosixFileSystem fs_;
  wfx::store::Store store_;
  wfx::store::BufferedFile file_;
};

// ---------------------------------------------------------------------------
// Ground truth as multi-page float32 TIFF.

// The name the extraction gives the event's TIFF file (formats/naming.h).
std::string file_name(const std::string& recording, const Well& well, std::uint64_t event_index) {
  return wfx::naming::join_file_name({wfx::naming::name_part(recording, "recordingName"),
                                      wfx::naming::name_part(well.id, "wellId"),
                                      wfx::naming::name_part(well.population, "populationName"),
                                      wfx::naming::zero_padded(event_index, wfx::naming::kIndexDigits)},
                                     wfx::kTiffExtension);
}

// The event's pages, as the extraction writes them (formats/tiff_writer.h),
// with make-recording named as the software.
void write_truth(const fs::path& path, const Setup& st, double x_resolution, std::uint64_t rows,
                 const std::vector<std::vector<float>>& pages) {
  wfx::MultipageImage image;
  image.pages = pages.size();
  image.rows = rows;
  image.cols = st.B;
  std::vector<std::string> names;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    names.push_back(st.channel_names[st.page_order[p]]);
    image.data.insert(image.data.end(), pages[p].begin(), pages[p].end());
  }
  std::vector<std::uint8_t> bytes;
  wfx::tiff::EncoderMemory memory;
  wfx::tiff::encode_pages(image, names, {x_resolution, 88.0}, "make-recording (ground truth)", bytes, memory);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fclose(f.release()) != 0)
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// The footprint as a binary PGM picture: 255 inside the cell, 0 outside.
void write_footprint(const fs::path& path, std::uint64_t rows, std::uint32_t cols, const std::vector<std::uint8_t>& in) {
  std::string bytes = "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
  for (std::uint8_t v : in) bytes.push_back(static_cast<char>(v ? 255 : 0));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fclose(f.release()) != 0)
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// truth.csv: what each truth event is, for comparing measurements with.
// The footprint is the set of pixels whose window sees the cell at least
// half (the mean of the logistic edge over the window's sample rows); the
// true area counts them, the true brightness of a channel is the mean of
// its noise-free page over them.
class TruthTable {
 public:
  TruthTable(const fs::path& path, const Setup& st) : f_(path.string()) {
    std::string head = "event_index,position,well_id,population,true_area_px,true_centroid_row,true_centroid_col";
    for (std::uint32_t c : st.page_order) head += ",true_mean " + st.channel_names[c];
    line(head);
  }
  void add(std::uint32_t index, std::uint64_t position, const std::string& well, const std::string& population,
           std::uint64_t rows, std::uint32_t cols, const std::vector<std::uint8_t>& in,
           const std::vector<std::vector<float>>& pages) {
    std::uint64_t area = 0;
    double sr = 0, sc = 0;
    std::vector<double> sum(pages.size(), 0.0);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint32_t j = 0; j < cols; ++j) {
        const std::size_t at = r * cols + j;
        if (!in[at]) continue;
        ++area;
        sr += static_cast<double>(r);
        sc += j;
        for (std::size_t p = 0; p < pages.size(); ++p) sum[p] += pages[p][at];
      }
    char buf[64];
    std::string text = std::to_string(index) + "," + std::to_string(position) + "," + quoted(well) + "," +
                       quoted(population) + "," + std::to_string(area);
    auto number = [&](double v) {
      std::snprintf(buf, sizeof buf, ",%.9g", v);
      text += area ? buf : ",";
    };
    number(area ? sr / static_cast<double>(area) : 0);
    number(area ? sc / static_cast<double>(area) : 0);
    for (double s : sum) number(area ? s / static_cast<double>(area) : 0);
    line(text);
  }
  void close() { f_.close(); }

 private:
  static std::string quoted(const std::string& v) {
    std::string out = "\"";
    for (char ch : v) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
  }
  void line(const std::string& text) {
    f_.write(text.data(), text.size());
    f_.write("\n", 1);
  }
  OutFile f_;
};

// ---------------------------------------------------------------------------
// The recording.

struct WellEntry {
  std::string id, population;
  std::vector<std::uint64_t> events;
};

Json make_metadata(const Options& o, const Setup& st, Rng& rng, const std::map<std::uint64_t, WellEntry>& wells,
                   double pixel_aspect_ratio) {
  Json m = Json::object();
  m["recordingName"] = o.name;
  m["generator"] = Json{{"tool", "make-recording"}, {"seed", o.seed}, {"noise", o.noise}};
  Json wl = Json::array();
  for (const auto& [key, well] : wells)
    wl.push_back(Json{{"wellId", well.id}, {"populationName", well.population}, {"events", well.events}});
  m["wells"] = wl;

  // Reference phasors: 16 leading values that the reader cuts off (random,
  // so a reader that keeps them goes wrong), then the band.
  std::vector<cplx> ref;
  for (std::size_t i = 0; i < kRefPadding; ++i) ref.push_back(rng.uniform(0.5, 2.0) * rng.unit_phasor());
  for (std::uint32_t j = 0; j < st.B; ++j) ref.push_back(st.ref_magnitude[j] * st.intrinsic[st.L][j]);
  Json intrinsic = Json::object();
  for (std::uint32_t c = 0; c < st.C; ++c) intrinsic[std::to_string(c)] = phasor_list(st.intrinsic[c]);
  Json laser = Json::object();
  laser["wavelength"] = 488;
  laser["lightlossIndex"] = st.L;
  laser["pixelAspectRatio"] = pixel_aspect_ratio;
  laser["refPhasors"] = phasor_list(ref);
  laser["intrinsicPhasors"] = intrinsic;
  m["lasers"] = Json::array({laser});
  Json names = Json::object();
  for (std::uint32_t c : st.json_order) names[std::to_string(c)] = st.channel_names[c];
  m["namesForImageChannels"] = names;
  return m;
}

struct Entry {
  std::uint64_t id, offset, length;
};

int run(const Options& o) {
  const auto t0 = std::chrono::steady_clock::now();
  Rng setup_rng(splitmix64(o.seed));
  const Setup st = make_setup(o, setup_rng);
  const double pixel_aspect_ratio = 0.5;
  const double x_resolution = 88.0 / (4.0 * pixel_aspect_ratio);
  const double scale = 0.5 * st.N / kPixelDivisor;  // amplitude -> pixel

  std::set<std::uint64_t> truth_events;
  if (o.truth_dir) {
    if (o.truth_events) {
      truth_events = parse_event_list(*o.truth_events, o.events);
    } else {
      for (std::uint64_t p = 0; p < o.events; ++p) truth_events.insert(p);
    }
    fs::create_directories(*o.truth_dir);
  }
  std::optional<TruthTable> truth_table;
  if (o.truth_dir) truth_table.emplace(fs::path(*o.truth_dir) / "truth.csv", st);

  std::uint64_t num_entries = o.events;
  for (std::uint64_t p = 0; p < o.events; ++p) if (empty_entry_follows(p)) ++num_entries;
  if (num_entries > std::numeric_limits<std::uint32_t>::max()) throw UsageError("--events: too many events");

  OutFile out(o.output);
  const std::uint64_t table_pos = wfx::format::kHeaderSize + wfx::format::kConfigSize;
  const std::uint64_t payload_start = table_pos + num_entries * wfx::format::kEntrySize;
  out.seek(payload_start);

  // Mean envelope of a window from the knots it covers: sample o + n lies
  // between knots q = n / s and q + 1, at fraction (n mod s) / s.
  const std::uint32_t knots_per_window = (st.N - 1) / st.s + 2;
  std::vector<double> window_weight(knots_per_window, 0.0);
  for (std::uint32_t n = 0; n < st.N; ++n) {
    const double f = static_cast<double>(n % st.s) / st.s;
    window_weight[n / st.s] += (1.0 - f) / st.N;
    window_weight[n / st.s + 1] += f / st.N;
  }

  ToneSynth synth(st.N);
  std::vector<Entry> entries;
  entries.reserve(num_entries);
  std::map<std::uint64_t, WellEntry> wells;
  const Placement placement(o, st);
  std::vector<double> amp, z_prev(std::size_t{st.C} * st.N), z_next(std::size_t{st.C} * st.N);
  std::vector<double> knots;  // truth events only: every knot's envelopes
  std::vector<double> knot_inside;  // and how far each bin is inside the cell
  std::vector<cplx> phasor(std::size_t{st.C} * st.B);
  std::vector<std::uint8_t> payload;
  std::uint64_t next_id = 1000 + splitmix64(o.seed) % 9000;

  for (std::uint64_t p = 0; p < o.events; ++p) {
    Rng rng = event_rng(o.seed, p);
    const std::uint64_t W = rng.between(o.windows_min, o.windows_max);
    const std::uint64_t covered = st.N + (W - 1) * st.s;
    const std::uint64_t S = covered + rng.between(0, st.s - 1);  // rows after the last window take no part
    const cplx event_phase = rng.unit_phasor();
    Scene scene(st, static_cast<double>(covered), rng, placement.look(p));
    for (std::uint32_t c = 0; c < st.C; ++c)
      for (std::uint32_t j = 0; j < st.B; ++j) phasor[std::size_t{c} * st.B + j] = st.intrinsic[c][j] * event_phase;

    const bool keep_truth = truth_events.count(p) != 0;
    const std::uint64_t last_knot = (S - 1) / st.s + 1;
    if (keep_truth) {
      knots.assign((last_knot + 1) * st.C * st.B, 0.0);
      knot_inside.assign((last_knot + 1) * st.B, 0.0);
    }

    auto knot_signal = [&](std::uint64_t q, std::vector<double>& z) {
      scene.amplitudes(static_cast<double>(q * st.s), amp, keep_truth ? &knot_inside[q * st.B] : nullptr);
      if (keep_truth) std::copy(amp.begin(), amp.end(), knots.begin() + static_cast<std::ptrdiff_t>(q * st.C * st.B));
      for (std::uint32_t c = 0; c < st.C; ++c)
        synth.synth(st.b, st.B, &amp[std::size_t{c} * st.B], &phasor[std::size_t{c} * st.B], &z[std::size_t{c} * st.N]);
    };

    const std::size_t sample_bytes = S * st.C * 2;
    payload.resize(sample_bytes + wfx::format::kTrailerSize);
    knot_signal(0, z_next);
    for (std::uint64_t q = 0; q * st.s < S; ++q) {
      std::swap(z_prev, z_next);
      knot_signal(q + 1, z_next);
      const std::uint64_t end = std::min<std::uint64_t>((q + 1) * st.s, S);
      for (std::uint64_t n = q * st.s; n < end; ++n) {
        const double f = static_cast<double>(n - q * st.s) / st.s;
        const std::size_t k = n % st.N;
        for (std::uint32_t c = 0; c < st.C; ++c) {
          const double tone = (1.0 - f) * z_prev[std::size_t{c} * st.N + k] + f * z_next[std::size_t{c} * st.N + k];
          const double noise = o.noise > 0 ? o.noise * rng.normal() : 0.0;
          const double v = std::clamp(std::floor(kBaseline + tone + noise + 0.5), 0.0, 65535.0);
          wfx::format::store_u16(&payload[2 * (n * st.C + c)], static_cast<std::uint16_t>(v));
        }
      }
    }
    // The trailer: bytes that reconstruction must never read.
    for (std::size_t i = 0; i < wfx::format::kTrailerSize; i += 8)
      wfx::format::store_u64(&payload[sample_bytes + i], rng.bits());

    const std::uint32_t event_index = static_cast<std::uint32_t>(entries.size());
    entries.push_back({next_id++, out.pos(), payload.size()});
    out.write(payload.data(), payload.size());
    const Placement::Entry place = placement.entry(p);
    WellEntry& well = wells[place.key];
    if (well.events.empty()) {
      well.id = place.id;
      well.population = place.population;
    }
    well.events.push_back(event_index);

    if (keep_truth) {
      std::vector<std::vector<float>> pages;
      for (std::uint32_t c : st.page_order) {
        std::vector<float> page(W * st.B);
        for (std::uint64_t r = 0; r < W; ++r)
          for (std::uint32_t j = 0; j < st.B; ++j) {
            double mean = 0;
            for (std::uint32_t q = 0; q < knots_per_window; ++q)
              mean += window_weight[q] * knots[((r + q) * st.C + c) * st.B + j];
            page[r * st.B + j] = static_cast<float>(scale * mean);
          }
        pages.push_back(std::move(page));
      }
      std::vector<std::uint8_t> footprint(W * st.B);
      for (std::uint64_t r = 0; r < W; ++r)
        for (std::uint32_t j = 0; j < st.B; ++j) {
          double mean = 0;
          for (std::uint32_t q = 0; q < knots_per_window; ++q) mean += window_weight[q] * knot_inside[(r + q) * st.B + j];
          footprint[r * st.B + j] = mean >= 0.5 ? 1 : 0;
        }
      const fs::path truth_path = fs::path(*o.truth_dir) / file_name(o.name, Well{place.id, place.population}, event_index);
      write_truth(truth_path, st, x_resolution, W, pages);
      fs::path footprint_path = truth_path;
      footprint_path.replace_extension(".footprint.pgm");
      write_footprint(footprint_path, W, st.B, footprint);
      truth_table->add(event_index, p, place.id, place.population, W, st.B, footprint, pages);
    }
    if (empty_entry_follows(p)) entries.push_back({next_id++, 0, 0});
  }

  if (truth_table) truth_table->close();
  const std::uint64_t metadata_pos = out.pos();
  const std::string meta = make_metadata(o, st, setup_rng, wells, pixel_aspect_ratio).dump();
  out.write(meta.data(), meta.size());

  // File header and configuration block, then the event table.
  using namespace wfx::format;
  FixedBlocks fixed;
  fixed.channels = st.C;
  fixed.event_count = static_cast<std::uint32_t>(entries.size());
  fixed.event_table_position = table_pos;
  fixed.waveform_stream_position = payload_start;
  fixed.metadata_position = metadata_pos;
  fixed.samples_per_row = st.N;
  fixed.min_freq = st.b;
  fixed.max_freq = st.b + st.B;
  for (std::size_t i = 0; i < 16; i += 8) store_u64(&fixed.guid[i], splitmix64(o.seed + i));
  std::vector<std::uint8_t> head(kHeaderSize + kConfigSize);
  store_fixed_blocks(head.data(), fixed);
  std::vector<std::uint8_t> table(entries.size() * kEntrySize);
  for (std::size_t i = 0; i < entries.size(); ++i)
    store_entry(&table[i * kEntrySize], entries[i].id, entries[i].offset, entries[i].length);
  const std::uint64_t file_size = out.pos();
  out.seek(0);
  out.write(head.data(), head.size());
  out.write(table.data(), table.size());
  out.close();

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "Wrote " << o.events << " events (" << entries.size() << " table entries, " << file_size
            << " bytes) to " << o.output << " in " << secs << " s";
  if (o.truth_dir) std::cout << "; truth of " << truth_events.size() << " events in " << *o.truth_dir;
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const wfx::tool::Table table = options(o);
  return wfx::tool::main({"make-recording", std::string(kAbout) + table.list(23)}, table, argc, argv,
                         [&o](const std::vector<std::string>& operands) {
                           check_options(o, operands);
                           return run(o);
                         });
}
