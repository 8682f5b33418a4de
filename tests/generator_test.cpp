// The recording generator (tools/make-recording): its recordings must be
// valid, carry the metadata features that the extraction has to cope with,
// reconstruct to the ground truth that it writes beside them, and depend on
// nothing but the seed; its plates and populations. Also the contact sheet
// (tools/contact-sheet), which draws such images as labelled galleries.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/recording_builder.h"
#include "fixture/events.h"
#include "fixture/run_tool.h"
#include "cell/cell.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::TempDir;

// Runs a built tool with `args`; returns its exit status. Its standard
// output and error go to `log`.
int run_tool(const char* tool, const std::string& args, const fs::path& log) {
  const std::string cmd = std::string("'" WFX_BUILD_DIR "/") + tool + "' " + args + " >'" + log.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
int generate(const std::string& args, const fs::path& log) { return run_tool("make-recording", args, log); }

struct TruthFile {
  std::vector<std::string> names;
  std::vector<std::vector<float>> pages;
  std::size_t rows = 0, cols = 0;
};

// Reads a multi-page float32 TIFF; every page must have the same size.
TruthFile read_truth(const fs::path& p) {
  TruthFile t;
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(p.c_str(), "r"), [](TIFF* x) { TIFFClose(x); });
  if (!tif) {
    ADD_FAILURE() << "cannot open " << p;
    return t;
  }
  do {
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 0, fmt = 0;
    char* name = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
    EXPECT_EQ(bps, 32);
    EXPECT_EQ(fmt, SAMPLEFORMAT_IEEEFP);
    t.names.push_back(TIFFGetField(tif.get(), TIFFTAG_PAGENAME, &name) ? name : "");
    if (t.pages.empty()) {
      t.rows = h;
      t.cols = w;
    }
    EXPECT_EQ(h, t.rows);
    EXPECT_EQ(w, t.cols);
    std::vector<float> page(std::size_t{w} * h);
    for (std::uint32_t r = 0; r < h; ++r)
      EXPECT_EQ(TIFFReadScanline(tif.get(), page.data() + std::size_t{r} * w, r), 1);
    t.pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif.get()));
  return t;
}

// Pearson correlation and the least-squares gain of x against truth y
// (the factor g that minimises |x - g*y|).
struct Fit {
  double correlation, gain;
};
Fit fit(const float* x, const std::vector<float>& y) {
  const std::size_t n = y.size();
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0, xy = 0, yy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    xy += double{x[i]} * y[i];
    yy += double{y[i]} * y[i];
  }
  return {sxy / std::sqrt(sxx * syy), xy / yy};
}

struct Shape {
  const char* label;
  const char* args;
  std::size_t events, channels, image_channels, width;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.args; }

class GeneratedRecording : public ::testing::TestWithParam<Shape> {};

// Extract every event with the library and compare each page with the
// truth of the same name: same size, same page names in the same order,
// correlation of at least 0.93 and a gain within 10% of 1. The truth file
// must carry exactly the name that the extraction gives the event.
TEST_P(GeneratedRecording, ExtractionRecoversTheGroundTruth) {
  const Shape& shape = GetParam();
  TempDir dir;
  const fs::path rec = dir / "rec.wfm", truth = dir / "truth";
  ASSERT_EQ(generate(std::string(shape.args) + " --seed 7 --output '" + rec.string() + "' --truth '" +
                         truth.string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");

  std::ostringstream out;
  const Recording recording(rec.string(), out);
  const Settings& settings = recording.settings();
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(recording.num_events(), shape.events);
  EXPECT_EQ(settings.num_channels, shape.channels);
  EXPECT_EQ(settings.img_channels.size(), shape.image_channels);
  EXPECT_EQ(settings.num_columns, static_cast<std::int64_t>(shape.width));
  // A TIFF file and its footprint per event, and the table of them all.
  EXPECT_EQ(std::distance(fs::directory_iterator(truth), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(2 * shape.events + 1));
  EXPECT_TRUE(fs::exists(truth / "truth.csv"));

  for (std::size_t p = 0; p < shape.events; ++p) {
    SCOPED_TRACE("relative position " + std::to_string(p));
    const Event event = fixture::event_at(recording, static_cast<std::int64_t>(p));
    const fs::path truth_file = truth / tiff_name(recording, event, {});
    ASSERT_TRUE(fs::exists(truth_file)) << truth_file;
    const TruthFile t = read_truth(truth_file);
    const MultipageImage img = fixture::image_of(recording, event);
    ASSERT_EQ(img.pages, t.pages.size());
    ASSERT_EQ(img.rows, t.rows);
    ASSERT_EQ(img.cols, t.cols);
    EXPECT_EQ(t.names, settings.img_channel_names);
    for (std::size_t page = 0; page < img.pages; ++page) {
      SCOPED_TRACE("page " + std::to_string(page) + " (" + t.names[page] + ")");
      const Fit f = fit(img.page(page), t.pages[page]);
      EXPECT_GE(f.correlation, 0.93);
      EXPECT_NEAR(f.gain, 1.0, 0.1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GeneratedRecording,
    ::testing::Values(
        Shape{"Small", "--events 6 --channels 4 --image-channels 3 --window 64 --band 4:28 --windows 30:50", 6, 4,
              3, 24},
        Shape{"Demo", "--events 3", 3, 8, 6, 104},
        // Without --band, the default band follows the window: 4:30 of 64.
        Shape{"DefaultBandOfASmallWindow", "--events 3 --channels 4 --image-channels 3 --window 64 --windows 30:50", 3,
              4, 3, 26},
        Shape{"NoisyLightlossZero",
              "--events 4 --channels 3 --image-channels 3 --lightloss 0 --window 32 --band 2:16 --windows 20:30 "
              "--noise 40",
              4, 3, 3, 14}),
    [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.label); });

// The metadata features the extraction must cope with are all there.
TEST(GeneratorMetadata, HoldsEmptyEntriesWellsAndUnorderedImageChannels) {
  TempDir dir;
  const fs::path rec = dir / "rec.wfm";
  ASSERT_EQ(generate("--events 30 --channels 5 --image-channels 4 --window 32 --band 2:16 --windows 5:8 --name "
                     "'Run 3/B' --output '" + rec.string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");
  std::ostringstream out;
  const Recording recording(rec.string(), out);
  const Settings& settings = recording.settings();
  ASSERT_EQ(recording.num_events(), 30u);
  // Events 3, 10, 17 and 24 are each followed by an empty entry.
  EXPECT_EQ(recording.header().eventCount, 34u);
  EXPECT_EQ(recording.index_at(4), 5u);
  EXPECT_EQ(recording.recording_name().value, "Run 3/B");
  const std::vector<std::uint8_t> bytes = Recording::read_raw(rec.string()).metadata_bytes();
  const Json metadata = Json::parse(bytes.begin(), bytes.end());
  EXPECT_EQ(settings.brightfield_channel.value, 1);
  EXPECT_EQ(settings.img_channels.front().value, 1);
  EXPECT_EQ(settings.img_channel_names.front(), "BF");
  EXPECT_DOUBLE_EQ(settings.pixel_aspect_ratio, 0.5);

  std::vector<std::int64_t> listed;
  for (const auto& [key, name] : metadata.at("namesForImageChannels").items()) listed.push_back(std::stoll(key));
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_FALSE(std::is_sorted(listed.begin(), listed.end()));

  bool slash = false;
  const auto wells = fixture::wells_by_index(recording);
  for (const auto& [index, well] : wells) slash |= well.second.find('/') != std::string::npos;
  EXPECT_TRUE(slash);
  EXPECT_EQ(wells.size(), 30u);
  EXPECT_EQ(settings.refPhasors.size(), 14u);
  for (const ChannelNumber& c : settings.img_channels) {
    SCOPED_TRACE(c.canonical);
    EXPECT_TRUE(std::any_of(settings.intrinsicPhasors.begin(), settings.intrinsicPhasors.end(),
                            [&](const auto& entry) { return entry.first == c.canonical; }));
  }
}

// The same seed gives the same bytes, recording and truth alike; another
// seed gives another recording of the same shape.
TEST(GeneratorDeterminism, SameSeedSameBytesOtherSeedOtherBytes) {
  TempDir dir;
  const std::string shape = "--events 5 --channels 3 --image-channels 2 --window 32 --band 2:16 --windows 6:12";
  auto make = [&](const std::string& name, int seed) {
    const fs::path rec = dir / (name + ".wfm");
    EXPECT_EQ(generate(shape + " --seed " + std::to_string(seed) + " --output '" + rec.string() + "' --truth '" +
                           (dir / (name + "-truth")).string() + "' --truth-events 1,3-4",
                       dir / "log"),
              0)
        << read_text(dir / "log");
    return rec;
  };
  const std::string a = read_text(make("a", 11)), b = read_text(make("b", 11)), c = read_text(make("c", 12));
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "same seed, different bytes";
  EXPECT_FALSE(a == c) << "different seeds, same bytes";

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "a-truth")) {
    names.push_back(e.path().filename().string());
    EXPECT_TRUE(read_text(e.path()) == read_text(dir / "b-truth" / e.path().filename())) << e.path().filename();
  }
  EXPECT_EQ(names.size(), 3u * 2 + 1);  // TIFF files, footprints, truth.csv
}

// Options that cannot give a valid recording are refused with the usage
// status, and nothing is written.
TEST(GeneratorOptions, RefusesImpossibleShapes) {
  const struct {
    const char* args;
    const char* why;
  } cases[] = {
      {"--window 63", "odd window: bins would not sit on the line-shift grid"},
      {"--window 64 --band 4:33", "band past N/2"},
      {"--window 64 --band 0:20", "band starting at the DC bin"},
      {"--band 10:120", "more than 104 band bins"},
      {"--band 20:10", "reversed band"},
      {"--windows 9:5", "reversed window range"},
      {"--windows 0:5", "no windows"},
      {"--channels 3 --image-channels 4", "more image channels than channels"},
      {"--channels 3 --lightloss 3", "light-loss channel out of range"},
      {"--truth-events 0", "truth events without a truth folder"},
      {"--events 4 --truth-events 4 --truth x", "truth event past the last event"},
      {"--events 4x", "not a number"},
      {"--noise -1", "negative noise"},
      {"--no-such-option 1", "unknown option"},
      {"--plate 48", "a plate of neither 96 nor 384 wells"},
      {"--populations Live", "a population without its share"},
      {"--populations 'Live:0.5,Dead:0'", "a share of 0"},
      {"--populations 'Live:1,Live:2'", "a population named twice"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + ": " + c.why);
    const fs::path rec = dir / "rec.wfm";
    EXPECT_EQ(generate(std::string(c.args) + " --output '" + rec.string() + "'", dir / "log"), 2);
    EXPECT_NE(read_text(dir / "log"), "");
    EXPECT_FALSE(fs::exists(rec));
  }
  EXPECT_EQ(generate("", dir / "log"), 2) << "no output named";
}

// --plate names the wells like a plate; --populations draws each event's
// population by its share and gives each population a look of its own,
// measured here on the ground truth: population k is smaller than
// population k - 1, and brightest of all in the k-th fluorescence page.
// The same seed gives the same bytes with these options too.
TEST(GeneratorPopulations, PlatesSharesAndLooksOnTheTruth) {
  TempDir dir;
  const fs::path rec = dir / "rec.wfm", truth = dir / "truth";
  const std::string shape = "--events 400 --channels 5 --image-channels 4 --window 64 --band 4:30 --windows 12:20 "
                            "--plate 96 --populations 'Live:0.6,Dead:0.3,Debris:0.1' --seed 9";
  ASSERT_EQ(generate(shape + " --output '" + rec.string() + "' --truth '" + truth.string() + "'", dir / "log"), 0)
      << read_text(dir / "log");
  ASSERT_EQ(generate(shape + " --output '" + (dir / "again.wfm").string() + "'", dir / "log"), 0);
  EXPECT_TRUE(read_text(rec) == read_text(dir / "again.wfm")) << "same seed, different bytes";

  std::ostringstream out;
  const Recording recording(rec.string(), out);
  const auto wells = fixture::wells_by_index(recording);
  const std::vector<std::string> names = {"Live", "Dead", "Debris"};
  std::set<std::string> plate;
  for (char row = 'A'; row <= 'H'; ++row)
    for (int col = 1; col <= 12; ++col) plate.insert(std::string(1, row) + (col < 10 ? "0" : "") + std::to_string(col));
  std::set<std::string> used;
  std::map<std::string, std::size_t> counts;
  // Per population: the share of the light-loss image that the cell darkens,
  // and the mean of each fluorescence page's brightest pixel.
  std::map<std::string, double> cell_share;
  std::map<std::string, std::vector<double>> peak;
  for (std::size_t p = 0; p < recording.num_events(); ++p) {
    const Event event = fixture::event_at(recording, static_cast<std::int64_t>(p));
    ASSERT_TRUE(wells.count(event.index));
    const auto& [well, population] = wells.at(event.index);
    used.insert(well);
    ++counts[population];
    const TruthFile t = read_truth(truth / tiff_name(recording, event, {}));
    ASSERT_EQ(t.pages.size(), 4u);
    // The background of each column (the beam is dimmer at the band's
    // edges): its first and last rows, before and after the cell.
    std::size_t dark = 0;
    for (std::size_t c = 0; c < t.cols; ++c) {
      const float background = std::max(t.pages[0][c], t.pages[0][(t.rows - 1) * t.cols + c]);
      for (std::size_t r = 0; r < t.rows; ++r) dark += t.pages[0][r * t.cols + c] < 0.8f * background;
    }
    cell_share[population] += static_cast<double>(dark) / static_cast<double>(t.pages[0].size());
    peak[population].resize(3);
    for (std::size_t k = 1; k < 4; ++k)
      peak[population][k - 1] += *std::max_element(t.pages[k].begin(), t.pages[k].end());
  }
  EXPECT_EQ(used, plate) << "every well of the plate, and no other";
  // Shares within four standard deviations of the binomial counts.
  const double shares[] = {0.6, 0.3, 0.1};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(names[k]);
    const double expected = 400 * shares[k], sd = std::sqrt(400 * shares[k] * (1 - shares[k]));
    EXPECT_NEAR(static_cast<double>(counts[names[k]]), expected, 4 * sd);
  }
  EXPECT_EQ(counts.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const double n = static_cast<double>(counts[names[k]]);
    cell_share[names[k]] /= n;
    for (double& v : peak[names[k]]) v /= n;
  }
  // Sizes 1, 0.75, 0.5: areas about 1.8 and 2.3 times smaller in turn.
  EXPECT_GT(cell_share["Live"], 1.4 * cell_share["Dead"]);
  EXPECT_GT(cell_share["Dead"], 1.4 * cell_share["Debris"]);
  // Population k is bright in fluorescence page k + 1, the others a
  // tenth as bright there (their peaks stand on the same dark background).
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t other = 0; other < 3; ++other)
      if (other != k) {
        SCOPED_TRACE(names[k] + " against " + names[other]);
        EXPECT_GT(peak[names[k]][k], 5.0 * peak[names[other]][k]);
      }

  // 384 wells: A01 .. P24, all of them with 800 events.
  ASSERT_EQ(generate("--events 800 --window 32 --band 2:16 --windows 5:8 --plate 384 --output '" +
                         (dir / "p384.wfm").string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");
  const Recording big((dir / "p384.wfm").string(), out);
  std::set<std::string> ids;
  for (const auto& [index, well] : fixture::wells_by_index(big)) ids.insert(well.first);
  EXPECT_EQ(ids.size(), 384u);
  EXPECT_EQ(*ids.begin(), "A01");
  EXPECT_EQ(*ids.rbegin(), "P24");
}

// --- contact sheet -----------------------------------------------------

// Writes a multi-page float32 TIFF; each page is rows x cols, row by row.
struct Page {
  std::uint32_t rows, cols;
  std::vector<float> values;
};
void write_pages(const fs::path& p, const std::vector<Page>& pages) {
  fs::create_directories(p.parent_path());
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(p.c_str(), "w"), [](TIFF* x) { TIFFClose(x); });
  ASSERT_TRUE(tif);
  for (const Page& pg : pages) {
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pg.cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, pg.rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, pg.rows);
    const auto bytes = static_cast<tmsize_t>(pg.values.size() * sizeof(float));
    ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, const_cast<float*>(pg.values.data()), bytes), bytes);
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
}

struct Gray {
  std::size_t width = 0, height = 0;
  std::string pix;
  int at(std::size_t x, std::size_t y) const { return static_cast<unsigned char>(pix.at(y * width + x)); }
};
Gray read_pgm(const fs::path& p) {
  std::istringstream in(read_text(p));
  std::string magic;
  int maxval = 0;
  Gray g;
  in >> magic >> g.width >> g.height >> maxval;
  in.get();
  EXPECT_EQ(magic, "P5");
  EXPECT_EQ(maxval, 255);
  g.pix.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_EQ(g.pix.size(), g.width * g.height);
  return g;
}

// The cell mask of each noise-free truth image against the footprint that
// make-recording writes beside it (the pixels at least half inside the
// cell's outline): cells of the default size, and of a population a
// quarter smaller, are found where they are.
TEST(GeneratorTruth, TheMaskOfATruthImageIsTheCellsFootprint) {
  TempDir dir;
  const fs::path rec = dir / "rec.wfm", truth = dir / "truth";
  ASSERT_EQ(generate("--events 24 --populations 'Large:0.5,Smaller:0.5' --output '" + rec.string() + "' --truth '" +
                         truth.string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");
  std::ostringstream out;
  const Recording recording(rec.string(), out);
  wfx::cell::CellMeasurer measurer(4.0 * recording.settings().pixel_aspect_ratio);
  for (std::size_t p = 0; p < recording.num_events(); ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    const Event event = fixture::event_at(recording, static_cast<std::int64_t>(p));
    const fs::path file = truth / tiff_name(recording, event, {});
    const TruthFile t = read_truth(file);
    fs::path footprint_file = file;
    footprint_file.replace_extension(".footprint.pgm");
    const Gray footprint = read_pgm(footprint_file);
    ASSERT_EQ(footprint.height, t.rows);
    ASSERT_EQ(footprint.width, t.cols);
    std::vector<float> pixels;
    for (const auto& page : t.pages) pixels.insert(pixels.end(), page.begin(), page.end());
    wfx::cell::Measurement m;
    measurer.measure({t.pages.size(), t.rows, t.cols, pixels.data()}, m);
    ASSERT_TRUE(m.cell);
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < footprint.pix.size(); ++i) {
      const bool in = footprint.pix[i] != 0;
      both += in && measurer.mask()[i];
      either += in || measurer.mask()[i];
    }
    // Intersection over union: the two outlines at most a pixel or two apart.
    EXPECT_GE(static_cast<double>(both) / static_cast<double>(either), 0.85);
  }
}

// Files without an event index at the end of their names are taken
// recursively in path order, one row each, one column per page; with
// --stretch each, every page is stretched to its own finite range, NaN and
// -inf are black, +inf white, a constant page black; a smaller page is
// continued to the edges of its tile by its outer pixels; gaps and a
// missing page keep the background grey.
TEST(ContactSheet, OneRowPerFileOnePagePerColumnEachStretchedToItsRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  TempDir dir;
  const fs::path in = dir / "images";
  // Sorted by path: a.tiff, b/c.tiff, b/d.tif; notes.txt is not a TIFF.
  write_pages(in / "b" / "c.tiff", {{1, 1, {7}}});
  write_pages(in / "a.tiff", {{2, 3, {10, 11, 12, 13, 14, 15}}, {2, 3, {nan, -2, 2, inf, -inf, 0}}});
  write_pages(in / "b" / "d.tif", {{2, 3, {0, 0, 0, 0, 0, 1}}});
  std::ofstream(in / "notes.txt") << "not an image";

  const fs::path sheet = dir / "sheet.pgm";
  ASSERT_EQ(run_tool("contact-sheet", "--events 2 --scale 2 --gap 1 --stretch each --no-labels '" + in.string() + "' '" +
                         sheet.string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");
  const Gray g = read_pgm(sheet);
  // Tiles of 4 x 6 pixels (2 x 3 enlarged twice), 2 rows by 2 columns, gaps of 1.
  ASSERT_EQ(g.width, 2u * 6 + 3);
  ASSERT_EQ(g.height, 2u * 4 + 3);
  const int bg = 64;
  auto pixel = [&](std::size_t row, std::size_t col, std::size_t r, std::size_t c) {
    return g.at(1 + col * 7 + c * 2 + 1, 1 + row * 5 + r * 2 + 1);  // lower right of the enlarged pixel
  };
  // a.tiff, page 0: 10..15 stretched to 0..255.
  EXPECT_EQ(pixel(0, 0, 0, 0), 0);
  EXPECT_EQ(pixel(0, 0, 0, 1), 51);
  EXPECT_EQ(pixel(0, 0, 1, 2), 255);
  // a.tiff, page 1: NaN black, -2..2 the range, +inf white, -inf black.
  EXPECT_EQ(pixel(0, 1, 0, 0), 0);
  EXPECT_EQ(pixel(0, 1, 0, 1), 0);
  EXPECT_EQ(pixel(0, 1, 0, 2), 255);
  EXPECT_EQ(pixel(0, 1, 1, 0), 255);
  EXPECT_EQ(pixel(0, 1, 1, 1), 0);
  EXPECT_EQ(pixel(0, 1, 1, 2), 128);
  // b/c.tiff: one constant pixel, black, filling its tile; the missing
  // second page stays background.
  EXPECT_EQ(pixel(1, 0, 0, 0), 0);
  EXPECT_EQ(pixel(1, 0, 0, 1), 0);
  EXPECT_EQ(pixel(1, 0, 1, 0), 0);
  EXPECT_EQ(pixel(1, 1, 0, 0), bg);
  // Gaps.
  EXPECT_EQ(g.at(0, 0), bg);
  EXPECT_EQ(g.at(7, 2), bg);
  EXPECT_EQ(g.at(3, 5), bg);

  // PNG by default: the signature, then the IHDR chunk with the size.
  const fs::path png = dir / "sheet.png";
  ASSERT_EQ(run_tool("contact-sheet", "--scale 1 --gap 0 --no-labels --output '" + png.string() + "' '" + in.string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");
  const std::string bytes = read_text(png);
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 6u);  // 2 pages of 3 columns
  EXPECT_EQ(be32(20), 6u);  // 3 files of 2 rows
}

// The first events are the lowest event indexes (the number that ends a
// file's name), whatever folders the files are in; files without such a
// number come last. Here among 20,000 files, all but three of them empty
// (not readable as TIFF, so drawing one would fail), in path order before
// the three.
TEST(ContactSheet, TheFirstEventsAreTheLowestEventIndexes) {
  TempDir dir;
  const fs::path in = dir / "images";
  // Event indexes 1, 2 and 7 with 1, 2 and 3 rows: the row count tells
  // the files apart in the sheet.
  write_pages(in / "yy" / "run_A01_P1_00000001.tiff", {{1, 1, {5}}});
  write_pages(in / "00000000" / "run_B02_P2_00000002.tiff", {{2, 1, {0, 1}}});
  write_pages(in / "zz" / "run_00000007.tiff", {{3, 1, {0, 1, 2}}});
  fs::create_directories(in / "00000000");
  fs::create_directories(in / "00010000");
  std::ofstream(in / "00000000" / "aaa.tiff");  // no event index
  std::ofstream(in / "00000000" / "run_0.tiff");  // index 0, but not a TIFF's bytes: after
  char name[64];
  for (int index = 8; index < 8 + 20000 - 5; ++index) {
    std::snprintf(name, sizeof name, "run_A01_P1_%08d.tiff", index);
    std::ofstream(in / (index < 10000 ? "00000000" : "00010000") / name);
  }
  const fs::path sheet = dir / "sheet.pgm";
  // Index 0 is the lowest: an empty file, which cannot be drawn.
  EXPECT_EQ(run_tool("contact-sheet", "--events 1 '" + in.string() + "' '" + sheet.string() + "'", dir / "log"), 1);
  EXPECT_NE(read_text(dir / "log").find("run_0.tiff"), std::string::npos) << read_text(dir / "log");
  fs::remove(in / "00000000" / "run_0.tiff");

  ASSERT_EQ(run_tool("contact-sheet",
                     "--events 3 --scale 1 --gap 0 --stretch each --no-labels '" + in.string() + "' '" + sheet.string() + "'",
                     dir / "log"),
            0)
      << read_text(dir / "log");
  const Gray g = read_pgm(sheet);
  ASSERT_EQ(g.width, 1u);
  ASSERT_EQ(g.height, 3u * 3);  // three tiles of the tallest page's 3 rows
  // Row k of the sheet holds a page of k + 1 rows, from black to white (the
  // one-pixel page is constant, black), continued by its last row.
  EXPECT_EQ(g.at(0, 0), 0);
  EXPECT_EQ(g.at(0, 1), 0);
  EXPECT_EQ(g.at(0, 2), 0);
  EXPECT_EQ(g.at(0, 3), 0);
  EXPECT_EQ(g.at(0, 4), 255);
  EXPECT_EQ(g.at(0, 5), 255);
  EXPECT_EQ(g.at(0, 6), 0);
  EXPECT_EQ(g.at(0, 7), 128);
  EXPECT_EQ(g.at(0, 8), 255);
}

TEST(ContactSheet, RefusesWhatItCannotDraw) {
  TempDir dir;
  write_pages(dir / "ok" / "a.tiff", {{1, 1, {1}}});
  write_pages(dir / "huge" / "a.tiff", {{300, 300, std::vector<float>(300 * 300, 1.0f)}});
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "int");
  fs::create_directories(dir / "bad");
  {
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen((dir / "int" / "x.tiff").c_str(), "w"),
                                               [](TIFF* x) { TIFFClose(x); });
    ASSERT_TRUE(tif);
    std::uint16_t px = 5;
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif.get(), 0, &px, 2), 2);
  }
  std::ofstream(dir / "bad" / "x.tiff") << "not a tiff";
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"'" + (dir / "empty").string() + "' out.pgm", 1},
      {"'" + (dir / "missing").string() + "' out.pgm", 1},
      {"'" + (dir / "int").string() + "' out.pgm", 1},
      {"'" + (dir / "bad").string() + "' out.pgm", 1},
      {"--scale 0 '" + (dir / "ok").string() + "' out.pgm", 2},
      {"'" + (dir / "ok").string() + "'", 2},
      {"--output x.pgm '" + (dir / "ok").string() + "' y.pgm", 2},
      {"--scale 64 '" + (dir / "huge").string() + "' '" + (dir / "huge.pgm").string() + "'", 1},
      {"--scale 64 --events 1000000 '" + (dir / "ok").string() + "' '" + (dir / "ok.pgm").string() + "'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run_tool("contact-sheet", c.args, dir / "log"), c.status) << read_text(dir / "log");
    if (c.status != 0) {
      EXPECT_NE(read_text(dir / "log"), "");
    }
  }
  EXPECT_FALSE(fs::exists("out.pgm"));
  EXPECT_FALSE(fs::exists("x.pgm"));
  EXPECT_FALSE(fs::exists("y.pgm"));
  EXPECT_FALSE(fs::exists(dir / "huge.pgm"));
}

// --- labelled galleries ------------------------------------------------
// On a generated recording whose channel names, wells and populations are
// known: what is drawn where (from the layout that contact-sheet writes
// with --layout, checked against the picture's pixels), the shared display
// ranges, the pixel aspect, and the same picture from a recording, its
// TIFF files and its containers.

// Whether the rectangle holds text: some pixel as bright as the ink.
bool inked(const Gray& g, const nlohmann::json& r) {
  for (std::size_t y = r["y"]; y < std::size_t{r["y"]} + std::size_t{r["h"]} && y < g.height; ++y)
    for (std::size_t x = r["x"]; x < std::size_t{r["x"]} + std::size_t{r["w"]} && x < g.width; ++x)
      if (g.at(x, y) >= 200) return true;
  return false;
}

class Gallery : public ::testing::Test {
 protected:
  TempDir dir;
  std::string rec = (dir / "rec.wfm").string();
  const std::string sheet = WFX_BUILD_DIR "/contact-sheet";

  void SetUp() override {
    const auto r = fixture::run_tool(WFX_BUILD_DIR "/make-recording",
                            {"--events", "40", "--channels", "4", "--image-channels", "3", "--window", "64", "--band",
                             "4:30", "--windows", "10:20", "--plate", "96", "--populations", "Live:0.5,Dead:0.5",
                             "--seed", "3", "--output", rec});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs contact-sheet; gives the picture and its layout.
  std::pair<Gray, nlohmann::json> draw(std::vector<std::string> args, const std::string& name) {
    const fs::path picture = dir / (name + ".pgm"), layout = dir / (name + ".json");
    args.insert(args.end(), {"--layout", layout.string(), picture.string()});
    const auto r = fixture::run_tool(sheet, args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return {};
    return {read_pgm(picture), nlohmann::json::parse(read_text(layout))};
  }
};

// Channel names over the columns, and on each row the event index, well
// and population, drawn where the layout says; pixels twice as wide as
// high, as the recording's pixel aspect ratio of 0.5 makes them; one
// display range per channel for every event, each tile continued to the
// height of the tallest by its outer rows.
TEST_F(Gallery, LabelsRangesAndAspectOfARecording) {
  std::ostringstream messages;
  const Recording recording(rec, messages);
  const auto wells = fixture::wells_by_index(recording);
  const auto [g, layout] = draw({"--recording", rec, "--events", "5", "--scale", "2"}, "sheet");
  ASSERT_FALSE(layout.is_null());
  ASSERT_EQ(g.width, std::size_t{layout["width"]});

  // The channels, in page order, with their names drawn.
  const std::vector<std::string>& names = recording.settings().img_channel_names;
  ASSERT_EQ(layout["channels"].size(), names.size());
  std::map<std::string, std::vector<nlohmann::json>> labels;  // by text
  for (const auto& l : layout["labels"]) labels[l["text"]].push_back(l);
  for (std::size_t p = 0; p < names.size(); ++p) {
    SCOPED_TRACE(names[p]);
    EXPECT_EQ(layout["channels"][p]["name"], names[p]);
    ASSERT_EQ(labels[names[p]].size(), 1u);
    EXPECT_EQ(labels[names[p]][0]["role"], "channel");
    EXPECT_TRUE(inked(g, labels[names[p]][0]));
    // Over its column.
    EXPECT_GE(std::size_t{labels[names[p]][0]["x"]}, std::size_t{layout["channels"][p]["x"]});
  }

  // The first five events, by event index, each labelled on its row.
  EXPECT_EQ(layout["enlargement"], nlohmann::json::array({4, 2}));
  std::map<std::size_t, std::uint64_t> row_height;
  std::vector<MultipageImage> images;
  for (std::int64_t pos = 0; pos < 5; ++pos) images.push_back(fixture::image_of(recording, fixture::event_at(recording, pos)));
  ASSERT_EQ(layout["tiles"].size(), 5 * names.size());
  for (const auto& t : layout["tiles"]) {
    const std::size_t row = t["row"], page = t["page"];
    SCOPED_TRACE("row " + std::to_string(row) + " page " + std::to_string(page));
    const std::uint32_t index = recording.index_at(row);
    EXPECT_EQ(t["event_index"], index);
    const MultipageImage& img = images[row];
    EXPECT_EQ(std::size_t{t["w"]}, img.cols * 4);
    EXPECT_EQ(std::size_t{t["h"]}, img.rows * 2);
    row_height[std::size_t{t["tile"][3]}] += 1;
    const auto& [well, population] = wells.at(index);
    for (const std::string& text : {"#" + std::to_string(index), well, population}) {
      const auto found = std::find_if(labels[text].begin(), labels[text].end(), [&](const nlohmann::json& l) {
        // On the tile's row: the label and the tile overlap in height.
        return l["role"] == "row" && std::size_t{l["y"]} + std::size_t{l["h"]} > std::size_t{t["tile"][1]} &&
               std::size_t{l["y"]} < std::size_t{t["tile"][1]} + std::size_t{t["tile"][3]};
      });
      ASSERT_NE(found, labels[text].end()) << text;
      EXPECT_TRUE(inked(g, *found)) << text;
    }

    // The channel's shared range: most of its values inside it, and every
    // pixel drawn by it.
    const double lo = layout["channels"][page]["range"][0], hi = layout["channels"][page]["range"][1];
    ASSERT_LT(lo, hi);
    const std::size_t x = t["x"], y = t["y"];
    for (std::size_t r = 0; r < img.rows; ++r)
      for (std::size_t c = 0; c < img.cols; c += 3) {
        const double v = img.at(page, r, c);
        const int expected = static_cast<int>(std::clamp(std::round((v - lo) / (hi - lo) * 255.0), 0.0, 255.0));
        ASSERT_EQ(g.at(x + c * 4 + 3, y + r * 2 + 1), expected) << r << "," << c;
      }
    // Above and below a shorter image, its first and last rows go on.
    const std::size_t top = t["tile"][1], bottom = top + std::size_t{t["tile"][3]};
    for (std::size_t c = 0; c < img.cols; c += 5) {
      if (top < y) {
        EXPECT_EQ(g.at(x + c * 4, top), g.at(x + c * 4, y));
      }
      if (bottom > y + img.rows * 2) {
        EXPECT_EQ(g.at(x + c * 4, bottom - 1), g.at(x + c * 4, y + img.rows * 2 - 1));
      }
    }
  }
  EXPECT_EQ(row_height.size(), 1u) << "every tile as high as the tallest";
  for (std::size_t p = 0; p < names.size(); ++p) {
    std::vector<float> all;
    for (const MultipageImage& img : images) all.insert(all.end(), img.page(p), img.page(p) + img.rows * img.cols);
    const double lo = layout["channels"][p]["range"][0], hi = layout["channels"][p]["range"][1];
    const auto inside = std::count_if(all.begin(), all.end(), [&](float v) { return v >= lo && v <= hi; });
    EXPECT_GE(static_cast<double>(inside), 0.98 * static_cast<double>(all.size()));
    EXPECT_GE(lo, *std::min_element(all.begin(), all.end()));
    EXPECT_LE(hi, *std::max_element(all.begin(), all.end()));
  }

  // --stretch each: every tile from black to white.
  const auto [each, each_layout] = draw({"--recording", rec, "--events", "5", "--stretch", "each"}, "each");
  for (const auto& t : each_layout["tiles"]) {
    int lo = 255, hi = 0;
    for (std::size_t y = t["y"]; y < std::size_t{t["y"]} + std::size_t{t["h"]}; ++y)
      for (std::size_t x = t["x"]; x < std::size_t{t["x"]} + std::size_t{t["w"]}; ++x) {
        lo = std::min(lo, each.at(x, y));
        hi = std::max(hi, each.at(x, y));
      }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 255);
  }
}

// The same sample, per population, from the recording, from its TIFF files
// (wells from the recording) and from its containers: the same picture.
TEST_F(Gallery, SameFromTiffContainersAndRecording) {
  for (const char* output : {"tiff", "hdf5"}) {
    const fs::path props = dir / "run.properties";
    std::ofstream(props, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=100\nIMAGE_DIR="
                                           << (dir / output).string() << "\nOUTPUT=" << output << "\n";
    const auto r = fixture::run_tool(WFX_BINARY, {"--propertiesFile", props.string()});
    ASSERT_EQ(fixture::lines(r.out).back(), "Extraction script completed") << r.out;
  }
  const std::vector<std::string> sample = {"--by-population", "--sample", "3", "--seed", "5"};
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), sample.begin(), sample.end());
    return first;
  };
  const auto [from_rec, rec_layout] = draw(with({"--recording", rec}), "rec");
  const auto [from_tiff, tiff_layout] = draw(with({"--recording", rec, (dir / "tiff").string()}), "tiff");
  const auto [from_h5, h5_layout] = draw(with({(dir / "hdf5").string()}), "h5");
  ASSERT_FALSE(rec_layout.is_null());
  EXPECT_TRUE(from_rec.pix == from_tiff.pix) << "the TIFF files draw otherwise";
  EXPECT_TRUE(from_rec.pix == from_h5.pix) << "the containers draw otherwise";
  EXPECT_EQ(rec_layout, tiff_layout);
  EXPECT_EQ(rec_layout, h5_layout);

  // A block per population, headed, each with 3 of its own events.
  std::ostringstream messages;
  const Recording recording(rec, messages);
  const auto wells = fixture::wells_by_index(recording);
  ASSERT_EQ(rec_layout["blocks"].size(), 2u);
  std::set<std::string> headings;
  for (std::size_t b = 0; b < 2; ++b) {
    const std::string heading = rec_layout["blocks"][b]["heading"];
    headings.insert(heading);
    EXPECT_EQ(rec_layout["blocks"][b]["events"], 3);
    bool drawn = false;
    for (const auto& l : rec_layout["labels"])
      drawn |= l["role"] == "heading" && std::string(l["text"]).starts_with(heading + ": 3 of ");
    EXPECT_TRUE(drawn) << heading;
    for (const auto& t : rec_layout["tiles"])
      if (t["block"] == b) {
        EXPECT_EQ(wells.at(t["event_index"].get<std::uint32_t>()).second, heading);
      }
  }
  EXPECT_EQ(headings, (std::set<std::string>{"Live", "Dead"}));

  // Another seed, another sample; --population keeps one population.
  const auto indexes = [](const nlohmann::json& layout) {
    std::set<std::uint64_t> out;
    for (const auto& t : layout["tiles"]) out.insert(std::uint64_t{t["event_index"]});
    return out;
  };
  const auto [other, other_layout] =
      draw({(dir / "hdf5").string(), "--by-population", "--sample", "3", "--seed", "6"}, "other");
  EXPECT_NE(indexes(other_layout), indexes(rec_layout));
  const auto [dead, dead_layout] = draw({(dir / "hdf5").string(), "--population", "Dead", "--events", "40"}, "dead");
  ASSERT_FALSE(dead_layout["tiles"].empty());
  for (std::uint64_t index : indexes(dead_layout)) EXPECT_EQ(wells.at(static_cast<std::uint32_t>(index)).second, "Dead");
}

// Narrow images (7 columns, drawn at scale 1) and a long population name:
// nothing drawn is cut. Each text has the width it has in a wide picture
// of the same events, lies inside the picture and overlaps no other; a
// channel's name and a row's names that do not fit wrap onto lines that
// give back the whole name; the range's two numbers sit side by side.
TEST(GalleryText, NothingIsCutWhenImagesAreNarrow) {
  TempDir dir;
  const std::string rec = (dir / "narrow.wfm").string();
  const std::string long_name = "Live_cells_gated_on_forward_and_side_scatter_then_singlets";
  const auto made = fixture::run_tool(WFX_BUILD_DIR "/make-recording",
                                      {"--events", "60", "--channels", "4", "--image-channels", "3", "--window", "16",
                                       "--windows", "10:20", "--plate", "96", "--populations",
                                       "Dead:1," + long_name + ":1", "--seed", "5", "--output", rec});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto draw = [&](const std::string& scale, const std::string& name) {
    const fs::path picture = dir / (name + ".pgm"), layout = dir / (name + ".json");
    const auto r = fixture::run_tool(WFX_BUILD_DIR "/contact-sheet",
                                     {"--recording", rec, "--by-population", "--events", "3", "--scale", scale,
                                      "--layout", layout.string(), picture.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::make_pair(read_pgm(picture), nlohmann::json::parse(read_text(layout)));
  };
  const auto [wide, wide_layout] = draw("16", "wide");
  const auto [g, layout] = draw("1", "narrow");
  ASSERT_EQ(g.width, std::size_t{layout["width"]});
  ASSERT_LE(std::size_t{layout["tiles"][0]["w"]}, 7 * std::size_t{layout["enlargement"][0]}) << "narrow images";
  std::map<std::string, std::size_t> whole_width;
  for (const auto& l : wide_layout["labels"]) whole_width[l["text"]] = l["w"];

  const auto& labels = layout["labels"];
  const auto without_spaces = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
    return t;
  };
  std::map<std::size_t, std::string> channel_lines;  // by y, for each channel's x range
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& l = labels[i];
    SCOPED_TRACE(l.dump());
    const std::size_t x = l["x"], y = l["y"], w = l["w"], h = l["h"];
    EXPECT_LE(x + w, g.width);
    EXPECT_LE(y + h, g.height);
    EXPECT_TRUE(inked(g, l));
    if (whole_width.count(l["text"])) {
      EXPECT_EQ(w, whole_width[l["text"]]) << "drawn narrower than its text";
    }
    for (std::size_t k = 0; k < i; ++k) {
      const auto& o = labels[k];
      const bool apart = x + w <= std::size_t{o["x"]} || std::size_t{o["x"]} + std::size_t{o["w"]} <= x ||
                         y + h <= std::size_t{o["y"]} || std::size_t{o["y"]} + std::size_t{o["h"]} <= y;
      EXPECT_TRUE(apart) << "overlaps " << o.dump();
    }
  }
  // Each channel's name, whole, over its column.
  for (const auto& ch : layout["channels"]) {
    std::string joined;
    for (const auto& l : labels)
      if (l["role"] == "channel" && std::size_t{l["x"]} >= std::size_t{ch["x"]} &&
          std::size_t{l["x"]} < std::size_t{ch["x"]} + std::size_t{ch["w"]})
        joined += l["text"].get<std::string>();
    EXPECT_EQ(joined, ch["name"]);
  }
  // Each row's labels give back the event index, the well and the whole
  // population name; each heading its population and its counts.
  // Row labels are drawn row by row, each row's starting with "#".
  std::vector<std::pair<std::string, std::size_t>> rows;  // joined text, lines
  for (const auto& l : labels)
    if (l["role"] == "row") {
      const std::string text = l["text"];
      if (text.starts_with("#")) rows.emplace_back("", 0);
      ASSERT_FALSE(rows.empty());
      rows.back().first += text;
      ++rows.back().second;
    }
  std::vector<std::uint64_t> row_indexes;
  for (const auto& t : layout["tiles"])
    if (t["page"] == 0) row_indexes.push_back(t["event_index"]);
  ASSERT_EQ(rows.size(), row_indexes.size());
  std::size_t wrapped = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string& joined = rows[r].first;
    EXPECT_TRUE(joined.starts_with("#" + std::to_string(row_indexes[r]))) << joined;
    EXPECT_TRUE(joined.ends_with("Dead") || joined.ends_with(long_name)) << joined;
    wrapped += joined.ends_with(long_name) && rows[r].second > 3;
  }
  EXPECT_GT(wrapped, 0u) << "the long name wraps onto more lines";
  std::size_t headings = 0;
  for (const auto& b : layout["blocks"]) {
    std::string joined;
    for (const auto& l : labels)
      if (l["role"] == "heading" && std::size_t{l["y"]} >= std::size_t{b["y"]} &&
          std::size_t{l["y"]} < std::size_t{b["y"]} + 200)
        joined += l["text"].get<std::string>();
    const std::string expected = without_spaces(b["heading"].get<std::string>() + ": 3 of " +
                                                std::to_string(std::uint64_t{b["of"]}) + " events");
    EXPECT_TRUE(without_spaces(joined).starts_with(expected)) << joined;
    ++headings;
  }
  EXPECT_EQ(headings, 2u);
}

}  // namespace
}  // namespace wfx
