// Event image reconstruction: one event's payload to its image stack.
//
// An event payload is S sample rows of C little-endian 16-bit samples
// (channel 0 first), followed by a 4096-byte trailer that is never read.
// Every window of N = num_per_row consecutive rows, starting every
// s = stride rows, becomes one image row: for each image channel the
// window's real FFT is taken and the band bins b .. b+B-1 become the row's
// pixels, after two phase corrections:
//
//   line shift   a window starting at row `offset` sees every tone advanced
//                by 2*pi*f*offset; dividing bin k by e^(i*2*pi*shift*f_k),
//                shift = offset mod N, undoes that, so all rows share one
//                time origin.
//   intrinsic    channels with intrinsic phasors are divided by
//                phasor_j * fast_phase, where the event's fast phase is the
//                mean phase of the light-loss channel's first window against
//                the reference phasors. What remains is (ideally) real.
//
// The pixel is the real part divided by 524280 (= 8 * 65535).
//
// Precision. The transforms and both corrections run in double precision;
// values are rounded to single precision at exactly four points: after the
// window transform (band bins only), after the line-shift correction, after
// the intrinsic correction, and after the final scaling. Complex division by
// w is carried out as multiplication by 1/w = conj(w) / |w|^2, both steps in
// double precision. Every divisor here is a single-precision phasor times a
// unit phasor (or a unit phasor itself), so |w|^2 neither overflows nor
// underflows in double precision.
//
// The hot path does less than the literal algorithm without changing a bit
// of its output: only image channels are transformed (the other channels
// never reach a pixel); each channel's samples are widened once into a
// contiguous array that windows are transformed straight out of; the
// line-shift factors depend only on (N, s, band) and the window's shift, of
// which there are N / gcd(N, s) distinct values, so they are computed once
// per run; the intrinsic divisors once per channel per event; and the four
// rounding steps are fused into one pass over each window's band.
// Every multiply and add here must round on its own: a fused multiply-add
// would skip a rounding and change the bits. Compilers contract a*b+c into
// one whenever the target has FMA (for instance with -march=native), so
// the build compiles this library with -ffp-contract=off, whatever the
// compiler.


#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "imaging/reconstructor.h"

#include "common/errors.h"
#include "imaging/fft_plan.h"
#include "imaging/kernels.h"
#include "reader/format.h"

namespace wfx {

struct Reconstructor::State {
  // The plan of the window's length, made on first use and kept.
  imaging::RealFft& fft(std::size_t n) {
    if (!plan || plan->size() != n) plan = std::make_unique<imaging::RealFft>(n);
    return *plan;
  }
  std::unique_ptr<imaging::RealFft> plan;

  // Reciprocal line-shift factors, slot-major: slot t (the shift of window
  // t, t < period) holds B values. Valid for `ls_key` = (N, s, b, B).
  std::array<std::size_t, 4> ls_key{};
  std::size_t ls_slots = 0;
  std::vector<double> ls_re, ls_im;

  // Per event: widened samples of each transformed channel, `ld` doubles apart.
  imaging::FftwArray<double> samples;
  // Per channel of an event: reciprocal intrinsic divisors.
  std::vector<double> div_re, div_im;
  // Reciprocals of the reference phasors (they depend on the settings
  // alone), made on first use.
  std::vector<double> ref_re, ref_im;
};

namespace {

using State = Reconstructor::State;

// Everything about one event's geometry, checked before anything is allocated.
struct EventLayout {
  std::size_t channels = 0;   // C
  std::size_t rows = 0;       // S, sample rows in the payload
  std::size_t window = 0;     // N
  std::size_t stride = 0;     // s
  std::size_t bin_min = 0;    // b
  std::size_t width = 0;      // B
  std::size_t num_rows = 0;   // windows = image height
  std::size_t rows_used = 0;  // sample rows that some window covers
};

std::string str(std::uint64_t v) { return std::to_string(v); }

// Checks the channel number `c` against the C recorded channels.
std::size_t checked_channel(const ChannelNumber& c, std::size_t channels, const char* what) {
  if (!c.value || *c.value < 0 || static_cast<std::uint64_t>(*c.value) >= channels)
    throw FormatError({c.canonical}, std::string(what) + " " + c.canonical +
                                         " is not a recorded channel: the recording has " + str(channels) +
                                         " channels, numbered from 0");
  return static_cast<std::size_t>(*c.value);
}

EventLayout check_layout(const Settings& rd, std::size_t payload_size) {
  EventLayout L;
  L.channels = rd.num_channels;
  if (L.channels == 0) throw FormatError("the recording has no channels, so its events hold no sample rows");
  if (payload_size <= format::kTrailerSize)
    throw FormatError("event payload of " + str(payload_size) + " bytes holds no sample rows (its last " +
                      str(format::kTrailerSize) + " bytes are the event trailer)");
  const std::size_t sample_bytes = payload_size - format::kTrailerSize;
  const std::size_t row_bytes = 2 * L.channels;
  if (sample_bytes % row_bytes != 0)
    throw FormatError("event payload of " + str(payload_size) + " bytes is not a whole number of sample rows: " +
                      str(sample_bytes) + " bytes before the trailer, rows of " + str(row_bytes) + " bytes");
  L.rows = sample_bytes / row_bytes;

  L.window = rd.num_per_row;
  if (L.window < 4)
    throw FormatError("samplesPerRow " + str(L.window) + " is below 4: windows would not advance (stride 0)");
  if (L.window > static_cast<std::size_t>(INT_MAX))
    throw FormatError("samplesPerRow " + str(L.window) + " is too long for a transform");
  L.stride = rd.stride;
  if (L.stride == 0) throw FormatError("window stride 0: windows would not advance");

  const std::string band = "frequency band " + str(rd.image_bin_min) + ".." + str(rd.image_bin_max);
  if (rd.num_columns <= 0 || rd.image_bin_max <= rd.image_bin_min)
    throw FormatError(band + " is empty or reversed");
  const std::size_t bins = L.window / 2 + 1;  // bins 0 .. N/2 of a real transform
  if (rd.image_bin_max > bins)
    throw FormatError(band + " reaches past bin " + str(bins - 1) + ", the last of a window of " + str(L.window) +
                      " samples");
  L.bin_min = rd.image_bin_min;
  L.width = rd.image_bin_max - rd.image_bin_min;
  if (static_cast<std::uint64_t>(rd.num_columns) != L.width)
    throw FormatError(band + " does not match the image width " + std::to_string(rd.num_columns));

  if (L.rows < L.window)
    throw FormatError("event holds " + str(L.rows) + " sample rows, fewer than one window of " + str(L.window));
  L.num_rows = (L.rows - L.window) / L.stride + 1;
  L.rows_used = (L.num_rows - 1) * L.stride + L.window;

  checked_channel(rd.brightfield_channel, L.channels, "light-loss channel");
  for (const ChannelNumber& c : rd.img_channels) checked_channel(c, L.channels, "image channel");

  if (rd.refPhasors.size() != L.width)
    throw FormatError("the band has " + str(L.width) + " bins but there are " + str(rd.refPhasors.size()) +
                      " reference phasors");
  return L;
}

// The intrinsic phasors of a page must cover the band.
void check_entry(const std::vector<Phasor>* entry, const ChannelNumber& c, std::size_t width) {
  if (entry && entry->size() != width)
    throw FormatError({c.canonical}, "intrinsic phasors of channel " + c.canonical + " hold " + str(entry->size()) +
                                         " values but the band has " + str(width) + " bins");
}

// The image's size, checked against what memory can address.
std::size_t checked_page_size(const EventLayout& L, std::size_t pages) {
  const std::size_t page_size = L.num_rows * L.width;
  if (page_size / L.width != L.num_rows || (pages != 0 && page_size > SIZE_MAX / sizeof(float) / pages))
    throw FormatError("an image of " + str(pages) + " pages of " + str(L.num_rows) + " x " + str(L.width) +
                      " pixels is too large");
  return page_size;
}

// Complex numbers as plain pairs: std::complex's operators take the
// C99 Annex G paths (__muldc3, __divdc3), whose infinity recovery and
// scaling are not the arithmetic described above.
struct Cx {
  double re, im;
};
inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx reciprocal(Cx w) {
  const double n = w.re * w.re + w.im * w.im;
  return {w.re / n, -w.im / n};
}
inline Cx widen(Phasor p) { return {static_cast<double>(p.real()), static_cast<double>(p.imag())}; }

// The event's fast phase: the band of the light-loss channel's first window
// (double precision, never rounded), each bin divided by its reference
// phasor, averaged, and reduced to modulus 1. A mean of exactly 0 gives NaN.
Cx fast_phase(State& st, const double* spectrum, const EventLayout& L, const std::vector<Phasor>& ref) {
  if (st.ref_re.size() != ref.size()) {
    st.ref_re.resize(ref.size());
    st.ref_im.resize(ref.size());
    for (std::size_t j = 0; j < ref.size(); ++j) {
      const Cx r = reciprocal(widen(ref[j]));
      st.ref_re[j] = r.re;
      st.ref_im[j] = r.im;
    }
  }
  Cx sum{0.0, 0.0};
  for (std::size_t j = 0; j < L.width; ++j) {
    const Cx x{spectrum[2 * (L.bin_min + j)], spectrum[2 * (L.bin_min + j) + 1]};
    const Cx q = mul(x, {st.ref_re[j], st.ref_im[j]});
    sum.re += q.re;
    sum.im += q.im;
  }
  const double b = static_cast<double>(L.width);
  const Cx m{sum.re / b, sum.im / b};
  const double modulus = std::hypot(m.re, m.im);
  return {m.re / modulus, m.im / modulus};
}

// Fills the state's line-shift table for windows 0 .. min(num_rows, period) - 1.
// Window i uses slot i mod period, where period = N / gcd(N, s) is the number
// of distinct shifts i*s mod N.
std::size_t prepare_line_shifts(State& st, const EventLayout& L) {
  const std::array<std::size_t, 4> key{L.window, L.stride, L.bin_min, L.width};
  if (st.ls_key != key) {
    st.ls_key = key;
    st.ls_slots = 0;
  }
  const std::size_t period = L.window / std::gcd(L.window, L.stride);
  const std::size_t needed = std::min(L.num_rows, period);
  if (st.ls_slots >= needed) return period;

  st.ls_re.resize(needed * L.width);
  st.ls_im.resize(needed * L.width);
  // Frequency grid: M = N/2 + 1 points from 0 to 0.5, both ends included,
  // f_k = k * delta with delta = 0.5 / (M - 1), the last point exactly 0.5.
  // For odd N that makes delta = 1/(N-1), not 1/N.
  const std::size_t last = L.window / 2;  // M - 1 >= 2
  const double delta = 0.5 / static_cast<double>(last);
  for (std::size_t t = st.ls_slots; t < needed; ++t) {
    const std::size_t shift = (t * L.stride) % L.window;
    const double factor = 2.0 * static_cast<double>(shift) * std::numbers::pi;  // (2*shift*pi), formed first
    for (std::size_t j = 0; j < L.width; ++j) {
      const std::size_t k = L.bin_min + j;
      const double f = k == last ? 0.5 : static_cast<double>(k) * delta;
      const double theta = factor * f;
      const Cx r = reciprocal({std::cos(theta), std::sin(theta)});
      st.ls_re[t * L.width + j] = r.re;
      st.ls_im[t * L.width + j] = r.im;
    }
  }
  st.ls_slots = needed;
  return period;
}

}  // namespace

Reconstructor::Reconstructor(const Settings& settings) : settings_(settings), state_(std::make_unique<State>()) {
  // Lanes: one transformed channel each, named once however many pages
  // show it (a channel named twice gets one computation; its later pages
  // are copies). Channels are told apart by their canonical text; whether
  // they are recorded is checked per event.
  std::vector<const ChannelNumber*> lanes;
  auto lane_of = [&](const ChannelNumber& c) {
    for (std::size_t k = 0; k < lanes.size(); ++k)
      if (*lanes[k] == c) return k;
    lanes.push_back(&c);
    return lanes.size() - 1;
  };
  light_loss_lane_ = lane_of(settings.brightfield_channel);
  const std::size_t pages = settings.img_channels.size();
  page_lane_.resize(pages);
  page_entry_.resize(pages);
  for (std::size_t p = 0; p < pages; ++p) {
    const ChannelNumber& c = settings.img_channels[p];
    page_lane_[p] = lane_of(c);
    // The entry stored under c's canonical decimal text ("3", never "03").
    for (const auto& [key, phasors] : settings.intrinsicPhasors)
      if (key == c.canonical) {
        page_entry_[p] = &phasors;
        break;
      }
  }
  lane_channel_.resize(lanes.size());
  for (std::size_t k = 0; k < lanes.size(); ++k)
    lane_channel_[k] = lanes[k]->value && *lanes[k]->value >= 0 ? static_cast<std::size_t>(*lanes[k]->value) : 0;
}

Reconstructor::~Reconstructor() = default;

void Reconstructor::check(std::size_t payload_size) const {
  const EventLayout L = check_layout(settings_, payload_size);
  for (std::size_t p = 0; p < page_entry_.size(); ++p) check_entry(page_entry_[p], settings_.img_channels[p], L.width);
  checked_page_size(L, page_entry_.size());
}

void Reconstructor::reconstruct(std::span<const std::uint8_t> payload, MultipageImage& out) {
  const Settings& rd = settings_;
  State& st = *state_;
  const EventLayout L = check_layout(rd, payload.size());
  const std::size_t pages = rd.img_channels.size();
  for (std::size_t p = 0; p < pages; ++p) check_entry(page_entry_[p], rd.img_channels[p], L.width);
  const std::size_t page_size = checked_page_size(L, pages);
  const std::vector<std::size_t>& page_lane = page_lane_;
  const std::vector<std::size_t>& lane_channel = lane_channel_;
  const std::size_t light_loss = light_loss_lane_;

  out.pages = pages;
  out.rows = L.num_rows;
  out.cols = L.width;
  out.data.resize(pages * page_size);
  // Widen each lane's samples once into its own contiguous array. Lanes are
  // `ld` doubles apart, a multiple of 8, so every lane starts with the same
  // alignment and windows at equal offsets share it.
  const std::size_t ld = (L.rows_used + 7) / 8 * 8;
  st.samples.reserve_discard(lane_channel.size() * ld);
  double* const samples = st.samples.data();
  const std::uint8_t* const bytes = payload.data();
  const imaging::Kernels& kernels = imaging::best_kernels();
  kernels.widen(bytes, L.channels, lane_channel.data(), lane_channel.size(), samples, ld, L.rows_used);

  imaging::RealFft& fft = st.fft(L.window);
  const Cx phase = fast_phase(st, fft.transform(samples + light_loss * ld), L, rd.refPhasors);
  const std::size_t period = prepare_line_shifts(st, L);

  st.div_re.resize(L.width);
  st.div_im.resize(L.width);
  std::vector<bool> done(lane_channel.size(), false);
  std::vector<std::size_t> lane_page(lane_channel.size());
  for (std::size_t p = 0; p < pages; ++p) {
    const std::size_t lane = page_lane[p];
    float* const page = out.data.data() + p * page_size;
    if (done[lane]) {
      const float* first = out.data.data() + lane_page[lane] * page_size;
      std::copy(first, first + page_size, page);
      continue;
    }
    const std::vector<Phasor>* entry = page_entry_[p];
    // d_j = phasor_j * fast_phase; the row loop multiplies by 1/d_j.
    if (entry) imaging::intrinsic_divisors(entry->data(), phase.re, phase.im, st.div_re.data(), st.div_im.data(), L.width);
    // Window i + 1 is transformed (into the other output slot) before
    // window i is corrected, so that its bins are read well after FFTW
    // stored them.
    const double* channel = samples + lane * ld;
    const double* next = fft.transform(channel, 0);
    for (std::size_t i = 0; i < L.num_rows; ++i) {
      const double* y = next + 2 * L.bin_min;
      if (i + 1 < L.num_rows) next = fft.transform(channel + (i + 1) * L.stride, (i + 1) % 2);
      const std::size_t slot = (i % period) * L.width;
      const double* lr = st.ls_re.data() + slot;
      const double* li = st.ls_im.data() + slot;
      float* dst = page + i * L.width;
      if (entry)
        kernels.intrinsic(y, lr, li, st.div_re.data(), st.div_im.data(), dst, L.width);
      else
        kernels.plain(y, lr, li, dst, L.width);
    }
    done[lane] = true;
    lane_page[lane] = p;
  }
}

ImageStack to_stack(const MultipageImage& pages) {
  ImageStack stack;
  stack.rows = pages.rows;
  stack.cols = pages.cols;
  stack.channels = pages.pages;
  stack.data.resize(pages.data.size());
  for (std::size_t p = 0; p < pages.pages; ++p)
    for (std::size_t r = 0; r < pages.rows; ++r)
      for (std::size_t j = 0; j < pages.cols; ++j)
        stack.data[(r * stack.cols + j) * stack.channels + p] = pages.at(p, r, j);
  return stack;
}

}  // namespace wfx
