// The event files as the programs our users open them with see them:
// ImageJ (what Fiji is built on) must open a file as one stack of K
// channels labelled with the channel names, and tifffile (Python, napari)
// as one (channels, rows, columns) float32 series; both must give back
// exactly the values the tool computed.
//
// ImageJ runs headless from Debian's imagej package through a small Java
// program (tests/imagej/ReadStack.java, compiled once per run), tifffile
// from Debian's python3-tifffile through tests/read_tiff.py.
// ./scripts/install-deps installs both, so a reader that is missing fails
// its tests. Only ImageJ may be left out, on purpose: with WFX_SKIP_IMAGEJ=1
// in the environment install-deps does not install it and its tests skip
// (ctest lists them as skipped).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/recording_builder.h"
#include "fixture/events.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::RecordingBuilder;
using fixture::TempDir;

const fs::path kImageJJar = "/usr/share/java/ij.jar";
// Debian's interpreter, which has Debian's python3-tifffile, whatever other
// python3 comes first on the PATH.
const fs::path kPython = "/usr/bin/python3";

struct Command {
  int status = -1;
  std::string out;
};

// Runs `cmd` through the shell and collects its standard output; its
// error stream goes into the output too, for the failure messages.
Command run(const std::string& cmd) {
  Command r;
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) r.out.append(buf, n);
  r.status = pclose(pipe);
  return r;
}

std::string quoted(const fs::path& p) {
  std::string q = "'";
  for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An event file as the tool writes it: a recording whose image channels
// carry `names`, and a multipage image whose values are all different and
// include negative zero, a subnormal, the infinities and a NaN with a
// payload, which must come back bit for bit.
struct EventFile {
  fs::path path;
  MultipageImage image;
};

EventFile write_event_file(const TempDir& dir, const std::vector<std::string>& names, std::size_t rows,
                           std::size_t cols) {
  RecordingBuilder rb;
  Json channel_names = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) channel_names[std::to_string(i)] = names[i];
  rb.metadata()["namesForImageChannels"] = channel_names;
  const fs::path recording = dir / "rec.wfm";
  rb.write(recording);
  std::ostringstream out;
  const Recording reader(recording.string(), out);

  MultipageImage img{names.size(), rows, cols, {}};
  img.data.resize(names.size() * rows * cols);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i) * -0.61f + 17.0f;
  const float special[] = {-0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
  for (std::size_t i = 0; i < std::size(special) && i < img.data.size(); ++i) img.data[i] = special[i];
  if (img.data.size() > 4) {
    const std::uint32_t nan_bits = 0x7FC01234u;
    std::memcpy(&img.data[4], &nan_bits, 4);
  }
  const fs::path path = dir / "event.tiff";
  fixture::write_tiff(reader, img, path.string());
  return {path, std::move(img)};
}

void expect_same_pixels(const std::vector<std::uint8_t>& read, const MultipageImage& img) {
  ASSERT_EQ(read.size(), img.data.size() * sizeof(float));
  const std::size_t page_values = img.rows * img.cols;
  for (std::size_t p = 0; p < img.pages; ++p) {
    SCOPED_TRACE("channel " + std::to_string(p));
    EXPECT_EQ(0, std::memcmp(read.data() + p * page_values * 4, img.page(p), page_values * 4))
        << "values differ from the computed page";
  }
}

struct ReaderCase {
  const char* label;
  std::vector<std::string> names;
  std::size_t rows, cols;
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

// One channel; awkward names (empty, non-ASCII); and a file of the size of
// a real event.
const ReaderCase kCases[] = {
    {"OneChannel", {"BF"}, 3, 4},
    {"AwkwardNames", {"BF", "", "Gr\xC3\xBCn \xCE\xB2", "\xCE\xBB-FL"}, 5, 7},
    {"SixChannelsOfAnEvent", {"BF", "SSC", "FL1", "FL2", "FL3", "FL4"}, 65, 104},
};

// A name with a character beyond the Basic Multilingual Plane, which UTF-16
// stores as a surrogate pair. tifffile reads it back; ImageJ 1.53t does not,
// not even from a file ImageJ wrote itself (it writes the same bytes as we
// do), so this case is for tifffile only.
const ReaderCase kBeyondTheBasicPlane[] = {
    {"BeyondTheBasicPlane", {"BF", "\xF0\x9D\x9B\xBC-FL"}, 2, 3},
};

// --- ImageJ -------------------------------------------------------------

class ImageJReads : public ::testing::TestWithParam<ReaderCase> {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kImageJJar) || run("command -v javac").status != 0) return;
    classes_ = std::make_unique<TempDir>();
    const Command r = run("javac -encoding UTF-8 -cp " + quoted(kImageJJar) + " -d " + quoted(classes_->path()) + " " +
                      quoted(fs::path(WFX_SOURCE_DIR) / "tests/imagej/ReadStack.java"));
    compile_output_ = r.out;
    compiled_ = r.status == 0;
  }
  static void TearDownTestSuite() { classes_.reset(); }

  void SetUp() override {
    if (!classes_) {
      const char* skip = std::getenv("WFX_SKIP_IMAGEJ");
      if (skip && std::string(skip) == "1") GTEST_SKIP() << "WFX_SKIP_IMAGEJ=1: the ImageJ tests are left out";
      FAIL() << "ImageJ is not installed (" << kImageJJar.string()
             << " or javac missing): ./scripts/install-deps installs the Debian packages imagej and "
                "default-jdk-headless (WFX_SKIP_IMAGEJ=1 leaves them and these tests out)";
    }
    ASSERT_TRUE(compiled_) << compile_output_;
  }

  static inline std::unique_ptr<TempDir> classes_;
  static inline bool compiled_ = false;
  static inline std::string compile_output_;
};

// ReadStack's "key value" lines; labels by slice number.
struct ImageJView {
  std::map<std::string, std::string> facts;
  std::map<int, std::string> labels;
};

std::string from_hex(const std::string& hex) {
  std::string s;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

ImageJView parse_imagej(const std::string& out) {
  ImageJView v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space), rest = line.substr(space + 1);
    if (key == "label") {
      const std::size_t sep = rest.find(' ');
      v.labels[std::stoi(rest.substr(0, sep))] = sep == std::string::npos ? "" : from_hex(rest.substr(sep + 1));
    } else {
      v.facts[key] = rest;
    }
  }
  return v;
}

TEST_P(ImageJReads, ChannelStackWithTheChannelNamesAndExactValues) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const EventFile file = write_event_file(dir, c.names, c.rows, c.cols);
  const fs::path pixels = dir / "imagej.pixels";
  const Command r = run("java -Djava.awt.headless=true -cp " + quoted(kImageJJar) + ":" + quoted(classes_->path()) +
                    " ReadStack " + quoted(file.path) + " " + quoted(pixels));
  ASSERT_EQ(r.status, 0) << r.out;
  const ImageJView v = parse_imagej(r.out);
  ASSERT_EQ(v.facts.count("opened"), 1u) << r.out;
  ASSERT_EQ(v.facts.at("opened"), "true") << r.out;

  const std::string k = std::to_string(c.names.size());
  EXPECT_EQ(v.facts.at("channels"), k) << "one channel per page";
  EXPECT_EQ(v.facts.at("slices"), "1");
  EXPECT_EQ(v.facts.at("frames"), "1");
  EXPECT_EQ(v.facts.at("stack"), k);
  EXPECT_EQ(v.facts.at("width"), std::to_string(c.cols));
  EXPECT_EQ(v.facts.at("height"), std::to_string(c.rows));
  EXPECT_EQ(v.facts.at("bitdepth"), "32");
  if (c.names.size() > 1) {
    EXPECT_EQ(v.facts.at("hyperstack"), "true") << "opens with a channel slider";
  }
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    SCOPED_TRACE("channel " + std::to_string(i));
    ASSERT_EQ(v.labels.count(static_cast<int>(i + 1)), 1u) << r.out;
    EXPECT_EQ(v.labels.at(static_cast<int>(i + 1)), c.names[i]);
  }
  EXPECT_EQ(v.facts.count("pixeltype"), 0u) << "not read as float32";
  expect_same_pixels(read_file(pixels), file.image);
}

INSTANTIATE_TEST_SUITE_P(Files, ImageJReads, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// --- tifffile -----------------------------------------------------------

class TifffileReads : public ::testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override {
    const Command r = run(quoted(kPython) + " -c 'import numpy, tifffile'");
    ASSERT_EQ(r.status, 0) << "tifffile is not installed for " << kPython.string()
                           << ": ./scripts/install-deps installs the Debian packages python3-tifffile and python3-numpy\n"
                           << r.out;
  }
};

TEST_P(TifffileReads, OneChannelSeriesWithNamesAndExactValues) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const EventFile file = write_event_file(dir, c.names, c.rows, c.cols);
  const fs::path pixels = dir / "tifffile.pixels";
  const Command r = run(quoted(kPython) + " " + quoted(fs::path(WFX_SOURCE_DIR) / "tests/read_tiff.py") + " " +
                    quoted(file.path) + " " + quoted(pixels));
  ASSERT_EQ(r.status, 0) << r.out;
  Json v;
  try {
    v = Json::parse(r.out);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << r.out;
  }
  const auto k = static_cast<int>(c.names.size());
  const auto rows = static_cast<int>(c.rows), cols = static_cast<int>(c.cols);
  EXPECT_EQ(v["series"], 1) << "all pages are one series";
  EXPECT_EQ(v["kind"], "imagej");
  EXPECT_TRUE(v["is_imagej"].get<bool>());
  // tifffile drops axes of length 1 from `shape`, so a one-channel file is
  // (rows, columns); the full shape keeps every ImageJ axis.
  EXPECT_EQ(v["full_axes"], "TZCYXS");
  EXPECT_EQ(v["full_shape"], Json::array({1, 1, k, rows, cols, 1}));
  if (k > 1) {
    EXPECT_EQ(v["axes"], "CYX");
    EXPECT_EQ(v["shape"], Json::array({k, rows, cols}));
  }
  EXPECT_EQ(v["dtype"], "<f4");
  EXPECT_EQ(v["page_names"], Json(c.names)) << "PageName on every page, in page order";
  EXPECT_EQ(v["labels"], Json(c.names)) << "channel labels in the ImageJ metadata";
  EXPECT_EQ(v["imagej"]["channels"], k);
  EXPECT_EQ(v["imagej"]["images"], k);
  EXPECT_EQ(v["imagej"]["mode"], "grayscale");
  expect_same_pixels(read_file(pixels), file.image);
}

INSTANTIATE_TEST_SUITE_P(Files, TifffileReads, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.label); });
INSTANTIATE_TEST_SUITE_P(Names, TifffileReads, ::testing::ValuesIn(kBeyondTheBasicPlane),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace wfx
