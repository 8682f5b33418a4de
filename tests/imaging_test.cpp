// Event image reconstruction: get_image and get_multipage_image_for_tiff on
// real readers built from small recordings, checked against the plain
// long-double reference in imaging_reference.h, against the phase
// invariants, against a synthetic recording with known physics, and on
// malformed events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "imaging_reference.h"
#include "fixture/events.h"
#include "imaging/reconstructor.h"

namespace wfx {
namespace {

using fixture::Bytes;
using CF = std::complex<float>;
using Rows = std::vector<std::vector<std::uint16_t>>;

// ---------------------------------------------------------------------------
// Recordings

struct Scenario {
  std::uint32_t channels = 2;
  std::uint32_t window = 8;
  std::uint32_t bin_min = 1, bin_max = 4;
  std::int64_t light_loss = 0;
  std::vector<std::string> names{"0"};  // keys of namesForImageChannels, in order
  std::vector<CF> ref;                  // as stored from position 16 on; empty: one per band bin, all 1
  std::vector<std::pair<std::string, std::vector<CF>>> intrinsic;
  std::vector<std::pair<std::uint64_t, Bytes>> events;

  std::size_t width() const { return bin_max > bin_min ? bin_max - bin_min : 0; }
};

Json phasors_json(const std::vector<CF>& v) {
  std::vector<std::complex<double>> d(v.begin(), v.end());
  return fixture::phasor_list(d);
}

struct Opened {
  fixture::TempDir dir;
  std::ostringstream out;
  std::unique_ptr<Recording> recording;
  std::unique_ptr<Reconstructor> reconstructor;  // one for every event, as each thread of a run has

  MultipageImage image(std::uint64_t id) { return image_of_event(fixture::event_with_id(*recording, id)); }
  MultipageImage image_at(std::int64_t position) { return image_of_event(fixture::event_at(*recording, position)); }
  MultipageImage image_of_event(const Event& e) {
    if (!reconstructor) reconstructor = std::make_unique<Reconstructor>(recording->settings());
    return reconstructor->reconstruct(recording->read_payload(e));
  }
};

std::unique_ptr<Opened> open(const Scenario& sc) {
  fixture::RecordingBuilder b;
  b.channels(sc.channels).samples_per_row(sc.window).band(sc.bin_min, sc.bin_max);
  for (const auto& [id, payload] : sc.events) b.add_event(id, payload);
  Json& m = b.metadata();
  Json& laser = m["lasers"][0];
  laser["lightlossIndex"] = sc.light_loss;
  std::vector<std::complex<double>> ref(sc.ref.begin(), sc.ref.end());
  if (sc.ref.empty()) ref.assign(sc.width(), {1.0, 0.0});
  laser["refPhasors"] = fixture::ref_phasor_list(ref);
  Json intrinsic = Json::object();
  for (const auto& [key, list] : sc.intrinsic) intrinsic[key] = phasors_json(list);
  laser["intrinsicPhasors"] = intrinsic;
  Json names = Json::object();
  for (const auto& key : sc.names) names[key] = "ch" + key;
  m["namesForImageChannels"] = names;

  auto o = std::make_unique<Opened>();
  const auto path = o->dir / "recording.bin";
  b.write(path);
  o->recording = std::make_unique<Recording>(path.string(), o->out);
  return o;
}

Rows random_rows(std::size_t rows, std::size_t channels, unsigned seed, std::uint16_t lo = 0,
                 std::uint16_t hi = 65535) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  Rows r(rows, std::vector<std::uint16_t>(channels));
  for (auto& row : r)
    for (auto& v : row) v = static_cast<std::uint16_t>(dist(gen));
  return r;
}

std::vector<CF> random_phasors(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mod(0.5f, 2.0f), ang(-3.1f, 3.1f);
  std::vector<CF> v(n);
  for (auto& p : v) p = std::polar(mod(gen), ang(gen));
  return v;
}

// Reference input for `rows` under the scenario, with the reader's page order.
testing::ReferenceInput reference_input(const Scenario& sc, const Rows& rows, const Opened& opened) {
  testing::ReferenceInput in;
  in.rows = rows;
  in.window = sc.window;
  in.bin_min = sc.bin_min;
  in.width = sc.width();
  in.ref = sc.ref.empty() ? std::vector<CF>(sc.width(), CF(1, 0)) : sc.ref;
  in.light_loss = sc.light_loss;
  in.img_channels = fixture::channel_numbers(opened.recording->settings());
  // An entry applies to the channel whose canonical decimal text is its key.
  for (const auto& [key, list] : sc.intrinsic) {
    const long long c = std::stoll(key);
    if (std::to_string(c) == key) in.intrinsic[c] = list;
  }
  return in;
}

// ---------------------------------------------------------------------------
// Comparisons

// Asserts that every pixel matches the reference: bit for bit where the
// reference says no rounding can tip, within its tolerance elsewhere.
// Returns the number of pixels that had to match exactly.
std::size_t expect_matches(const MultipageImage& got, const testing::ReferenceImage& want) {
  EXPECT_EQ(got.pages, want.pages);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.cols, want.cols);
  EXPECT_EQ(got.data.size(), got.pages * got.rows * got.cols);
  if (got.pages != want.pages || got.rows != want.rows || got.cols != want.cols) return 0;
  std::size_t exact = 0;
  int failures = 0;
  for (std::size_t p = 0; p < got.pages; ++p)
    for (std::size_t r = 0; r < got.rows; ++r)
      for (std::size_t j = 0; j < got.cols; ++j) {
        const float g = got.at(p, r, j);
        const testing::ReferencePixel& w = want.at(p, r, j);
        bool ok;
        if (std::isnan(w.value)) {
          ok = std::isnan(g);
        } else if (w.tolerance == 0) {
          ok = g == w.value;
          ++exact;
        } else {
          ok = std::fabs(static_cast<double>(g) - static_cast<double>(w.value)) <= w.tolerance;
        }
        if (!ok && ++failures <= 8)
          ADD_FAILURE() << "page " << p << " row " << r << " col " << j << ": got " << g << " want " << w.value
                        << " (tolerance " << w.tolerance << ")";
      }
  return exact;
}

bool same_bits(const MultipageImage& a, const MultipageImage& b) {
  return a.pages == b.pages && a.rows == b.rows && a.cols == b.cols && a.data.size() == b.data.size() &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

bool same_page_bits(const MultipageImage& a, std::size_t pa, const MultipageImage& b, std::size_t pb) {
  return a.rows == b.rows && a.cols == b.cols &&
         std::memcmp(a.page(pa), b.page(pb), a.rows * a.cols * sizeof(float)) == 0;
}

float page_max_abs(const MultipageImage& img, std::size_t p) {
  float m = 0;
  for (std::size_t i = 0; i < img.rows * img.cols; ++i) m = std::max(m, std::fabs(img.page(p)[i]));
  return m;
}

// Every pixel of page p agrees within `rel` of the page's largest magnitude.
void expect_page_near(const MultipageImage& a, const MultipageImage& b, std::size_t p, double rel) {
  const double tol = rel * page_max_abs(a, p);
  for (std::size_t i = 0; i < a.rows * a.cols; ++i)
    ASSERT_NEAR(a.page(p)[i], b.page(p)[i], tol) << "page " << p << " element " << i;
}

// ---------------------------------------------------------------------------
// Agreement with the reference

struct ReferenceCase {
  const char* name;
  std::uint32_t window, channels;
  std::size_t rows;
  std::uint32_t bin_min, bin_max;
  std::int64_t light_loss;
  std::vector<std::string> names;
  std::vector<std::string> intrinsic_keys;
  std::uint16_t lo, hi;  // sample range
};

// Pixels agree with the reference bit for bit wherever the reference shows
// that no single-precision rounding on the pixel's way lies within reach of
// the double-precision FFT's and phase factors' own rounding (bounded at
// 2^-40 of the magnitudes); at the few places where one does, the rounding
// may tip the other way and the pixel must lie within the uncertainty this
// carries to the pixel (a few single-precision ulps of the values involved).
// Each case also reads a second, longer event from the same reader and then
// the first again: reused buffers and cached factors must not change a bit.
TEST(ImagingReference, AgreesWithPlainReference) {
  const std::vector<ReferenceCase> cases = {
      // shifts 0 2 4 6 0 2 4 6 0 2; band reaches the Nyquist bin 4; light-loss channel 1 is not the first key
      {"N=8", 8, 3, 26, 1, 5, 1, {"2", "1", "0"}, {"1", "2"}, 0, 65535},
      // shifts 0 2 4 6 8 0 2 4; light-loss channel without intrinsic phasors; channel 1 named twice
      {"N=10", 10, 2, 25, 2, 6, 0, {"0", "1", "01"}, {"1"}, 0, 65535},
      // odd N: grid step 1/14; the band ends on the last grid point, f = 0.5 exactly
      {"N=15", 15, 3, 48, 1, 8, 2, {"0", "2"}, {"0", "1", "2"}, 0, 65535},
      // narrow sample range: small spectra with much cancellation
      {"N=16", 16, 4, 43, 3, 9, 0, {"3", "0", "1"}, {"0", "3"}, 20000, 20100},
      // gcd(13, 3) = 1: 13 distinct shifts, 16 windows wrap round them
      {"N=13", 13, 2, 58, 2, 7, 0, {"0", "1"}, {"0", "1"}, 0, 65535},
      // exactly one window: one image row, no line shift
      {"one window", 8, 2, 8, 1, 4, 0, {"0", "1"}, {"0"}, 0, 65535},
  };
  unsigned seed = 11;
  for (const ReferenceCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Scenario sc;
    sc.channels = rc.channels;
    sc.window = rc.window;
    sc.bin_min = rc.bin_min;
    sc.bin_max = rc.bin_max;
    sc.light_loss = rc.light_loss;
    sc.names = rc.names;
    sc.ref = random_phasors(sc.width(), ++seed);
    for (const auto& key : rc.intrinsic_keys) sc.intrinsic.push_back({key, random_phasors(sc.width(), ++seed)});
    const Rows first = random_rows(rc.rows, rc.channels, ++seed, rc.lo, rc.hi);
    const Rows second = random_rows(rc.rows + 2 * rc.window + 1, rc.channels, ++seed, rc.lo, rc.hi);
    sc.events = {{101, fixture::samples_payload(first)}, {102, fixture::samples_payload(second)}};
    const auto o = open(sc);
    Opened& rd = *o;

    const MultipageImage a = rd.image(101);
    const MultipageImage b = rd.image(102);
    const MultipageImage a_again = rd.image(101);
    EXPECT_TRUE(same_bits(a, a_again)) << "a second read of the same event differs";
    EXPECT_TRUE(same_bits(b, open(sc)->image(102)))
        << "a fresh reconstructor gives other bits than one that handled a shorter event first";

    for (const auto* ev : {&first, &second}) {
      const testing::ReferenceImage want = testing::reference_image(reference_input(sc, *ev, rd));
      const std::size_t exact = expect_matches(ev == &first ? a : b, want);
      // The tolerance path is for pixels near a rounding boundary; if it were
      // taken often, this test would no longer pin the rounding. With random
      // samples every pixel is compared exactly; the narrow-range case (a
      // large DC against small bins) leaves about one in seven to it.
      EXPECT_GE(exact * 4, want.px.size() * 3) << exact << " of " << want.px.size() << " pixels compared exactly";
    }

    // get_image holds the same values with the image channel last.
    const ImageStack stack = to_stack(rd.image(101));
    ASSERT_EQ(stack.rows, a.rows);
    ASSERT_EQ(stack.cols, a.cols);
    ASSERT_EQ(stack.channels, a.pages);
    for (std::size_t p = 0; p < a.pages; ++p)
      for (std::size_t r = 0; r < a.rows; ++r)
        for (std::size_t j = 0; j < a.cols; ++j) {
          const float s = stack.at(r, j, p), m = a.at(p, r, j);
          ASSERT_EQ(std::memcmp(&s, &m, sizeof s), 0) << p << "," << r << "," << j;
        }
  }
}

TEST(ImagingReference, RelativePositionsReachTheSameEvent) {
  Scenario sc;
  const Rows rows = random_rows(20, 2, 5);
  sc.events = {{7, fixture::samples_payload(random_rows(12, 2, 4))}, {9, fixture::samples_payload(rows)}};
  const auto o = open(sc);
  EXPECT_TRUE(same_bits(o->image_at(1), o->image(9)));
  EXPECT_TRUE(same_bits(o->image_at(-1), o->image(9)));
}

// ---------------------------------------------------------------------------
// Windows and shapes

TEST(ImagingWindows, RowsAfterTheLastWindowTakeNoPart) {
  // N = 8, s = 2: 20 and 21 sample rows both give 7 windows.
  Rows rows = random_rows(21, 2, 31);
  Scenario sc;
  sc.names = {"0", "1"};
  Rows twenty(rows.begin(), rows.begin() + 20);
  Rows changed = rows;
  changed[20] = {1, 65535};
  sc.events = {{1, fixture::samples_payload(twenty)},
               {2, fixture::samples_payload(rows)},
               {3, fixture::samples_payload(changed)}};
  const auto o = open(sc);
  const MultipageImage a = o->image(1);
  EXPECT_EQ(a.rows, 7u);
  EXPECT_EQ(a.cols, 3u);
  EXPECT_EQ(a.pages, 2u);
  EXPECT_TRUE(same_bits(a, o->image(2)));
  EXPECT_TRUE(same_bits(a, o->image(3)));
}

TEST(ImagingWindows, PageZeroIsTheLightLossChannel) {
  Scenario sc;
  sc.channels = 3;
  sc.light_loss = 2;
  sc.names = {"0", "1", "2"};
  sc.intrinsic = {{"0", random_phasors(3, 41)}};
  const Rows rows = random_rows(16, 3, 42);
  sc.events = {{1, fixture::samples_payload(rows)}};
  const auto o = open(sc);
  ASSERT_EQ(fixture::channel_numbers(o->recording->settings()), (std::vector<std::int64_t>{2, 0, 1}));
  testing::ReferenceInput in = reference_input(sc, rows, *o);
  in.img_channels = {2, 0, 1};
  expect_matches(o->image(1), testing::reference_image(in));
}

// ---------------------------------------------------------------------------
// Phase invariants

struct PhaseSetup {
  Scenario sc;
  Rows rows;
};

// Channel 0 is the light-loss channel, 1 has no intrinsic phasors, 2 has.
// Reference phasors with short mantissas, so that multiples stay exact.
PhaseSetup phase_setup() {
  PhaseSetup s;
  s.sc.channels = 3;
  s.sc.window = 16;
  s.sc.bin_min = 2;
  s.sc.bin_max = 8;
  s.sc.names = {"0", "1", "2"};
  s.sc.ref = {{0.75f, 0.5f}, {-1.25f, 0.25f}, {0.5f, -1.0f}, {1.5f, 0.75f}, {-0.5f, -0.5f}, {1.0f, 0.125f}};
  s.sc.intrinsic = {{"0", random_phasors(6, 51)}, {"2", random_phasors(6, 52)}};
  s.rows = random_rows(16 + 4 * 9, 3, 53);
  s.sc.events = {{1, fixture::samples_payload(s.rows)}};
  return s;
}

MultipageImage image_of(const Scenario& sc) { return open(sc)->image(1); }

TEST(ImagingPhase, ScalingReferencePhasorsByAPositiveRealChangesNothing) {
  const PhaseSetup s = phase_setup();
  const MultipageImage base = image_of(s.sc);
  // A factor of 2 is exact at every step: the same bits.
  Scenario doubled = s.sc;
  for (auto& p : doubled.ref) p *= 2.0f;
  EXPECT_TRUE(same_bits(base, image_of(doubled)));
  // A factor of 3 leaves only double-precision rounding in the fast phase,
  // which can tip the last rounding of a pixel by one step.
  Scenario tripled = s.sc;
  for (auto& p : tripled.ref) p *= 3.0f;
  const MultipageImage t = image_of(tripled);
  for (std::size_t p = 0; p < base.pages; ++p) expect_page_near(base, t, p, 0x1p-21);
}

TEST(ImagingPhase, RotatingReferencePhasorsRotatesTheFastPhase) {
  const PhaseSetup s = phase_setup();
  const MultipageImage base = image_of(s.sc);
  // e^(i*pi): the fast phase changes sign, so every channel with intrinsic
  // phasors is negated exactly and the others are untouched.
  Scenario negated = s.sc;
  for (auto& p : negated.ref) p = -p;
  const MultipageImage n = image_of(negated);
  ASSERT_EQ(n.data.size(), base.data.size());
  for (std::size_t p : {0u, 2u})
    for (std::size_t i = 0; i < base.rows * base.cols; ++i) ASSERT_EQ(n.page(p)[i], -base.page(p)[i]) << p << ":" << i;
  EXPECT_TRUE(same_page_bits(base, 1, n, 1));

  // e^(i*phi) for any phi: the fast phase turns by e^(-i*phi), which intrinsic
  // phasors turned by e^(i*phi) undo; the images stay, up to the rounding of
  // the turned phasors to single precision.
  const CF turn = std::polar(1.0f, 0.7f);
  Scenario rotated = s.sc;
  for (auto& p : rotated.ref) p *= turn;
  for (auto& [key, list] : rotated.intrinsic)
    for (auto& p : list) p *= turn;
  const MultipageImage r = image_of(rotated);
  for (std::size_t p = 0; p < base.pages; ++p) expect_page_near(base, r, p, 0x1p-19);
  // Without the compensation the intrinsic channels do change.
  Scenario uncompensated = s.sc;
  for (auto& p : uncompensated.ref) p *= turn;
  const MultipageImage u = image_of(uncompensated);
  float moved = 0;
  for (std::size_t i = 0; i < base.rows * base.cols; ++i) moved = std::max(moved, std::fabs(u.page(2)[i] - base.page(2)[i]));
  EXPECT_GT(moved, 0.1f * page_max_abs(base, 2));
}

TEST(ImagingPhase, ChannelWithoutIntrinsicPhasorsIgnoresReferenceAndLightLoss) {
  const PhaseSetup s = phase_setup();
  const MultipageImage base = image_of(s.sc);
  Scenario other = s.sc;
  other.ref = random_phasors(6, 61);
  Rows rows = s.rows;
  const Rows noise = random_rows(rows.size(), 1, 62);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r][0] = noise[r][0];  // another light-loss signal
  other.events = {{1, fixture::samples_payload(rows)}};
  const MultipageImage changed = image_of(other);
  EXPECT_TRUE(same_page_bits(base, 1, changed, 1));
  EXPECT_FALSE(same_page_bits(base, 2, changed, 2));  // the channel with phasors does follow them
}

TEST(ImagingPhase, IntrinsicKeyWithLeadingZeroDoesNotApply) {
  Scenario sc;
  sc.channels = 4;
  sc.names = {"0", "3"};
  const Rows rows = random_rows(24, 4, 71);
  sc.events = {{1, fixture::samples_payload(rows)}};
  const std::vector<CF> a = random_phasors(3, 72), b = random_phasors(3, 73);

  const MultipageImage none = image_of(sc);
  Scenario padded = sc;
  // "03" is not the key of channel 3; its wrong length is never looked at,
  // nor is that of channel 2, which is no image channel.
  padded.intrinsic = {{"03", random_phasors(5, 74)}, {"2", random_phasors(1, 75)}};
  EXPECT_TRUE(same_bits(none, image_of(padded)));

  Scenario exact = sc;
  exact.intrinsic = {{"3", b}};
  Scenario both = sc;
  both.intrinsic = {{"03", a}, {"3", b}};
  const MultipageImage with_b = image_of(exact);
  EXPECT_TRUE(same_bits(with_b, image_of(both)));
  EXPECT_FALSE(same_page_bits(none, 1, with_b, 1));
}

TEST(ImagingPhase, ZeroLightLossWindowGivesNaNPagesOnlyWhereIntrinsicPhasorsApply) {
  Scenario sc;
  sc.channels = 3;
  sc.names = {"0", "1", "2"};
  sc.intrinsic = {{"0", random_phasors(3, 81)}, {"2", random_phasors(3, 82)}};
  Rows rows = random_rows(30, 3, 83);
  for (std::size_t r = 0; r < 8; ++r) rows[r][0] = 0;  // the first window of the light-loss channel
  sc.events = {{1, fixture::samples_payload(rows)}};
  const auto o = open(sc);
  MultipageImage img;
  ASSERT_NO_THROW(img = o->image(1));
  for (std::size_t i = 0; i < img.rows * img.cols; ++i) {
    EXPECT_TRUE(std::isnan(img.page(0)[i]));
    EXPECT_FALSE(std::isnan(img.page(1)[i]));
    EXPECT_TRUE(std::isnan(img.page(2)[i]));
  }
  expect_matches(img, testing::reference_image(reference_input(sc, rows, *o)));
}

// ---------------------------------------------------------------------------
// Physics round trip
//
// Each channel is a sum of tones, one at every band bin k, with a known
// amplitude A_c[k] (the image: a row per channel, the same in every window
// since the tones are steady), a per-channel phase alpha_c[k] and one
// event-wide phase beta shared by all channels:
//   x_c(t) = 32768 + sum_k A_c[k] cos(2 pi k t / N + alpha_c[k] + beta).
// The window at offset o sees bin k as (N/2) A e^(i (2 pi k o / N + alpha + beta));
// the line shift removes 2 pi k o / N, the fast phase (reference phasors
// e^(i alpha_light-loss), positive light-loss amplitudes) recovers e^(i beta),
// and the intrinsic phasors e^(i alpha_c) remove the rest. What is left is
// (N/2) A_c[k], so each pixel should be (N/2) A_c[k] / 524280.

TEST(ImagingPhysics, RecoversAKnownImage) {
  constexpr std::uint32_t N = 32, C = 3, bmin = 2, bmax = 14, B = bmax - bmin;
  constexpr std::size_t S = 8 * 8 + N;  // 9 windows
  std::mt19937 gen(91);
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  double amp[C][B], alpha[C][B];
  for (std::size_t c = 0; c < C; ++c)
    for (std::size_t j = 0; j < B; ++j) {
      amp[c][j] = 300.0 * static_cast<double>(1 + (c + 2 * j) % 5);
      if (c != 0 && (j + c) % 3 == 0) amp[c][j] = -amp[c][j];  // negative pixels (not on the light-loss channel)
      alpha[c][j] = angle(gen);
    }
  auto make_rows = [&](double beta) {
    Rows rows(S, std::vector<std::uint16_t>(C));
    for (std::size_t t = 0; t < S; ++t)
      for (std::size_t c = 0; c < C; ++c) {
        double x = 32768;
        for (std::size_t j = 0; j < B; ++j)
          x += amp[c][j] * std::cos(2 * std::numbers::pi * static_cast<double>((bmin + j) * t) / N + alpha[c][j] + beta);
        rows[t][c] = static_cast<std::uint16_t>(std::lround(x));
      }
    return rows;
  };
  auto phasors = [&](std::size_t c) {
    std::vector<CF> v(B);
    for (std::size_t j = 0; j < B; ++j) v[j] = std::polar(1.0f, static_cast<float>(alpha[c][j]));
    return v;
  };
  Scenario sc;
  sc.channels = C;
  sc.window = N;
  sc.bin_min = bmin;
  sc.bin_max = bmax;
  sc.names = {"0", "1", "2"};
  sc.ref = phasors(0);
  sc.intrinsic = {{"0", phasors(0)}, {"1", phasors(1)}, {"2", phasors(2)}};
  sc.events = {{1, fixture::samples_payload(make_rows(0.9))}, {2, fixture::samples_payload(make_rows(-2.3))}};
  const auto o = open(sc);

  for (std::uint64_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    const MultipageImage img = o->image(id);
    ASSERT_EQ(img.pages, C);
    ASSERT_EQ(img.rows, 9u);
    ASSERT_EQ(img.cols, B);
    double sxy = 0, sxx = 0, syy = 0, worst = 0;
    for (std::size_t c = 0; c < C; ++c)
      for (std::size_t r = 0; r < img.rows; ++r)
        for (std::size_t j = 0; j < B; ++j) {
          const double want = (N / 2.0) * amp[c][j] / 524280.0, got = img.at(c, r, j);
          sxy += want * got;
          sxx += want * want;
          syy += got * got;
          worst = std::max(worst, std::fabs(got - want) / std::fabs(want));
        }
    EXPECT_GT(sxy / std::sqrt(sxx * syy), 0.9999);  // correlation
    EXPECT_NEAR(sxy / sxx, 1.0, 1e-3);              // scale (least-squares slope), and sign
    EXPECT_LT(worst, 0.01);                         // every pixel, sign included
  }
}

// ---------------------------------------------------------------------------
// Failures

struct FailureCase {
  const char* name;
  std::function<void(Scenario&)> setup;
  const char* message;  // part of the error's message
};

TEST(ImagingFailures, MalformedEventsAndSettingsFail) {
  const Rows rows = random_rows(20, 2, 101);
  const std::vector<FailureCase> cases = {
      {"trailer-only payload", [](Scenario& s) { s.events = {{1, fixture::samples_payload({})}}; },
       "holds no sample rows"},
      {"payload shorter than a trailer", [](Scenario& s) { s.events = {{1, Bytes(100, 0)}}; }, "holds no sample rows"},
      {"ragged payload",
       [&](Scenario& s) {
         Bytes b = fixture::samples_payload(rows);
         b.push_back(0);
         s.events = {{1, b}};
       },
       "not a whole number of sample rows"},
      {"num_per_row 3", [](Scenario& s) { s.window = 3; s.bin_min = 1; s.bin_max = 2; }, "below 4"},
      {"fewer rows than one window", [](Scenario& s) { s.window = 32; s.bin_min = 1; s.bin_max = 4; },
       "fewer than one window"},
      {"B differs from R", [](Scenario& s) { s.ref = random_phasors(2, 102); }, "reference phasors"},
      {"B differs from R (more phasors)", [](Scenario& s) { s.ref = random_phasors(4, 103); }, "reference phasors"},
      {"wrong intrinsic length", [](Scenario& s) { s.intrinsic = {{"1", random_phasors(4, 104)}}; },
       "intrinsic phasors of channel 1"},
      {"image channel out of range", [](Scenario& s) { s.names = {"0", "2"}; }, "image channel 2"},
      {"light-loss channel out of range", [](Scenario& s) { s.light_loss = 2; s.names = {"2"}; },
       "light-loss channel 2"},
      {"negative channel", [](Scenario& s) { s.names = {"0", "-1"}; }, "image channel -1"},
      {"reversed band", [](Scenario& s) { s.bin_min = 4; s.bin_max = 1; }, "empty or reversed"},
      {"empty band", [](Scenario& s) { s.bin_min = 2; s.bin_max = 2; }, "empty or reversed"},
      {"band past bin N/2", [](Scenario& s) { s.bin_min = 2; s.bin_max = 6; }, "reaches past bin 4"},
      {"no channels",
       [](Scenario& s) {
         s.channels = 0;
         s.events = {{1, Bytes(4096 + 64, 0)}};
       },
       "no channels"},
  };
  for (const FailureCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    Scenario sc;
    sc.names = {"0", "1"};
    sc.events = {{1, fixture::samples_payload(rows)}};
    fc.setup(sc);
    const auto o = open(sc);
    try {
      o->image(1);
      ADD_FAILURE() << "no error";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(fc.message), std::string::npos) << e.what();
    }
    EXPECT_THROW(to_stack(o->image(1)), FormatError);
  }
}

}  // namespace
}  // namespace wfx
