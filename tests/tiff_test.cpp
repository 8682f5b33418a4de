// Multi-page TIFF writing: every page's fields and pixels as an independent
// reader (libtiff reading, tiffdump) sees them, and the refusals around it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "formats/tiff_writer.h"
#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "fixture/events.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::RecordingBuilder;
using fixture::TempDir;

// A recording whose image channels carry `names` (channel 0, the light-loss
// channel, first) and whose pixel aspect ratio is `aspect`.
std::unique_ptr<Recording> reader_with(const TempDir& dir, const std::vector<std::string>& names,
                                                double aspect, std::ostream& out) {
  RecordingBuilder rb;
  Json channel_names = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) channel_names[std::to_string(i)] = names[i];
  rb.metadata()["namesForImageChannels"] = channel_names;
  rb.metadata()["lasers"][0]["pixelAspectRatio"] = aspect;
  const fs::path file = dir / "rec.wfm";
  rb.write(file);
  return std::make_unique<Recording>(file.string(), out);
}

// A pages x rows x cols image whose values are all different and include
// the awkward ones: negative zero, subnormals, infinities and a NaN with a
// payload, which must come back bit for bit.
MultipageImage sample_image(std::size_t pages, std::size_t rows, std::size_t cols) {
  MultipageImage img{pages, rows, cols, {}};
  img.data.resize(pages * rows * cols);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i) * 0.37f - 5.0f;
  const float special[] = {-0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()};
  for (std::size_t i = 0; i < std::size(special) && i < img.data.size(); ++i) img.data[i] = special[i];
  if (img.data.size() > 5) {
    const std::uint32_t nan_bits = 0x7FC01234u;
    std::memcpy(&img.data[5], &nan_bits, 4);
  }
  return img;
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Where the parts of a classic little-endian TIFF lie, read from its bytes
// alone: the end of the last byte any directory or its out-of-line values
// occupy, and each page's one strip.
struct Layout {
  std::uint64_t directories_end = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> strips;  // offset, byte count
};

Layout layout_of(const std::vector<std::uint8_t>& b) {
  static const std::size_t type_size[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  Layout l;
  std::uint32_t ifd = le32(b, 4);
  for (int guard = 0; ifd != 0 && guard < 1000; ++guard) {
    if (ifd + 2u > b.size()) throw std::runtime_error("directory past the end");
    const std::uint16_t n = le16(b, ifd);
    if (ifd + 2u + 12u * n + 4u > b.size()) throw std::runtime_error("directory past the end");
    l.directories_end = std::max<std::uint64_t>(l.directories_end, ifd + 2u + 12u * n + 4u);
    std::uint32_t offset = 0, count = 0;
    for (std::uint16_t e = 0; e < n; ++e) {
      const std::size_t at = ifd + 2u + 12u * e;
      const std::uint16_t tag = le16(b, at), type = le16(b, at + 2);
      const std::uint32_t n_values = le32(b, at + 4), value = le32(b, at + 8);
      const std::uint64_t bytes = std::uint64_t{n_values} * (type < std::size(type_size) ? type_size[type] : 1);
      if (bytes > 4) l.directories_end = std::max<std::uint64_t>(l.directories_end, value + bytes);
      if (tag == 273) offset = value;  // one strip: the value itself
      if (tag == 279) count = value;
    }
    l.strips.emplace_back(offset, count);
    ifd = le32(b, ifd + 2u + 12u * n);
  }
  return l;
}

// The file's pixels follow all directories, page after page without a gap,
// and end the file: what ImageJ, reading K planes from the first page's
// strip, needs to show every channel's own values.
void expect_directories_then_contiguous_pixels(const std::vector<std::uint8_t>& bytes, std::size_t pages) {
  const Layout l = layout_of(bytes);
  ASSERT_EQ(l.strips.size(), pages);
  EXPECT_LE(l.directories_end, l.strips[0].first) << "pixels before the end of the directories";
  EXPECT_EQ(l.strips[0].first % 16, 0u) << "pixels not aligned for a reader mapping the file";
  for (std::size_t p = 1; p < pages; ++p)
    EXPECT_EQ(l.strips[p].first, std::uint64_t{l.strips[p - 1].first} + l.strips[p - 1].second)
        << "page " << p << " does not follow page " << p - 1;
  EXPECT_EQ(std::uint64_t{l.strips.back().first} + l.strips.back().second, bytes.size());
}

std::string imagej_description(std::size_t channels) {
  const std::string k = std::to_string(channels);
  return "ImageJ=1.11a\nimages=" + k + "\nchannels=" + k + "\nmode=grayscale\nhyperstack=true\n";
}

// Reads `path` with libtiff and checks every field of every page and the
// pixels against `img`, page by page.
void expect_tiff_matches(const fs::path& path, const MultipageImage& img, const std::vector<std::string>& names,
                         std::pair<double, double> res) {
  const auto bytes = read_file(path);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "II*\0", 4)) << "classic little-endian TIFF";

  // "c": no strip chopping, so that libtiff shows the strips the file holds
  // instead of splitting a large uncompressed strip into pieces.
  TiffPtr tif(TIFFOpen(path.c_str(), "rc"));
  ASSERT_TRUE(tif);
  EXPECT_FALSE(TIFFIsBigEndian(tif.get()));
  EXPECT_FALSE(TIFFIsBigTIFF(tif.get()));
  EXPECT_EQ(TIFFNumberOfDirectories(tif.get()), img.pages);
  for (std::size_t p = 0; p < img.pages; ++p) {
    SCOPED_TRACE("page " + std::to_string(p));
    ASSERT_TRUE(TIFFSetDirectory(tif.get(), static_cast<tdir_t>(p)));
    TIFF* t = tif.get();
    std::uint32_t width = 0, length = 0, rows_per_strip = 0;
    std::uint16_t spp = 0, bps = 0, fmt = 0, orient = 0, comp = 0, planar = 0, photo = 0;
    float xres = 0, yres = 0;
    char* page_name = nullptr;
    char* software = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &fmt));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_ORIENTATION, &orient));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PAGENAME, &page_name));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SOFTWARE, &software));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_COMPRESSION, &comp));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip));
    // The ImageJ fields stand on the first page only.
    char* description = nullptr;
    std::uint32_t ij_counts_n = 0, ij_blob_n = 0;
    void* ij_data = nullptr;
    const bool has_description = TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description);
    const bool has_counts = TIFFGetField(t, tiff::kIJMetadataByteCounts, &ij_counts_n, &ij_data);
    const bool has_blob = TIFFGetField(t, tiff::kIJMetadata, &ij_blob_n, &ij_data);
    EXPECT_EQ(has_description, p == 0);
    EXPECT_EQ(has_counts, p == 0);
    EXPECT_EQ(has_blob, p == 0);
    if (p == 0 && has_description) {
      EXPECT_EQ(std::string(description), imagej_description(img.pages));
    }
    if (p == 0 && has_counts) {
      EXPECT_EQ(ij_counts_n, img.pages + 1) << "header size, then one byte count per label";
    }
    EXPECT_EQ(width, img.cols);
    EXPECT_EQ(length, img.rows);
    EXPECT_EQ(spp, 1);
    EXPECT_EQ(bps, 32);
    EXPECT_EQ(fmt, SAMPLEFORMAT_IEEEFP);
    EXPECT_EQ(orient, ORIENTATION_TOPLEFT);
    EXPECT_EQ(std::string(page_name), names[p]);
    EXPECT_FLOAT_EQ(xres, static_cast<float>(res.first));
    EXPECT_FLOAT_EQ(yres, static_cast<float>(res.second));
    EXPECT_STREQ(software, "NOLU");
    EXPECT_EQ(comp, COMPRESSION_NONE);
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    EXPECT_EQ(photo, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(TIFFNumberOfStrips(t), 1u);
    EXPECT_GE(rows_per_strip, img.rows);

    const std::size_t n = img.rows * img.cols;
    std::vector<float> pixels(n);
    ASSERT_EQ(TIFFReadEncodedStrip(t, 0, pixels.data(), static_cast<tmsize_t>(n * 4)), static_cast<tmsize_t>(n * 4));
    EXPECT_EQ(0, std::memcmp(pixels.data(), img.page(p), n * 4)) << "pixels differ from the image's page";
  }
  expect_directories_then_contiguous_pixels(bytes, img.pages);
}

struct PagesCase {
  const char* label;
  std::vector<std::string> names;
  double aspect;
  double x_resolution;
  std::size_t rows, cols;
};

class TiffPagesTest : public ::testing::TestWithParam<PagesCase> {};

TEST_P(TiffPagesTest, EveryPageCarriesItsFieldsAndExactPixels) {
  const PagesCase& c = GetParam();
  TempDir dir;
  std::ostringstream out;
  auto reader = reader_with(dir, c.names, c.aspect, out);
  ASSERT_EQ(reader->settings().img_channel_names, c.names);
  EXPECT_DOUBLE_EQ(reader->settings().resolutions.first, c.x_resolution);

  const MultipageImage img = sample_image(c.names.size(), c.rows, c.cols);
  const fs::path out_path = dir / "event.tiff";
  fixture::write_tiff(*reader, img, out_path.string());
  expect_tiff_matches(out_path, img, c.names, {c.x_resolution, 88.0});
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"event.tiff", "rec.wfm"})) << "no temporaries left";
}

// Printed by GoogleTest instead of the value's bytes.
void PrintTo(const PagesCase& c, std::ostream* os) { *os << c.label; }
INSTANTIATE_TEST_SUITE_P(
    Pages, TiffPagesTest,
    ::testing::Values(PagesCase{"OneChannel", {"BF"}, 1.0, 22.0, 3, 4},
                      PagesCase{"ThreeChannels", {"A", "B", "C"}, 0.25, 88.0, 5, 7},
                      PagesCase{"EmptyAndNonAsciiNames", {"", "Grün β"}, 0.3, 73.33333333333334, 1, 1},
                      PagesCase{"LargerPages", {"BF", "SSC"}, 2.0, 11.0, 200, 104}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// tiffdump prints each field raw, with its type and count, as the file
// holds it: the independent check of counts, NULs and byte order.
TEST(TiffTags, TiffdumpSeesTheRawFields) {
  TempDir dir;
  std::ostringstream out;
  auto reader = reader_with(dir, {"BF", ""}, 1.0, out);
  const fs::path path = dir / "e.tiff";
  ASSERT_TRUE(fixture::write_tiff(*reader, sample_image(2, 2, 3), path.string()));

  const std::string cmd = "tiffdump '" + path.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string dump;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) dump.append(buf, n);

  EXPECT_NE(dump.find("Magic: 0x4949 <little-endian> Version: 0x2a <ClassicTIFF>"), std::string::npos) << dump;
  const std::string per_page[] = {
      "ImageWidth (256) SHORT (3) 1<3>",      "ImageLength (257) SHORT (3) 1<2>",
      "BitsPerSample (258) SHORT (3) 1<32>",  "Compression (259) SHORT (3) 1<1>",
      "Photometric (262) SHORT (3) 1<1>",     "Orientation (274) SHORT (3) 1<1>",
      "SamplesPerPixel (277) SHORT (3) 1<1>", "StripByteCounts (279) LONG (4) 1<24>",
      "XResolution (282) RATIONAL (5) 1<22>", "YResolution (283) RATIONAL (5) 1<88>",
      "PlanarConfig (284) SHORT (3) 1<1>",    "Software (305) ASCII (2) 5<NOLU\\0>",
      "SampleFormat (339) SHORT (3) 1<3>"};
  for (const std::string& field : per_page) {
    SCOPED_TRACE(field);
    const std::size_t first = dump.find(field);
    ASSERT_NE(first, std::string::npos) << dump;
    EXPECT_NE(dump.find(field, first + 1), std::string::npos) << "on the second page too";
  }
  // The ImageJ fields, once, on the first page: the description, the byte
  // counts (12-byte header, "BF" as 4 bytes of UTF-16, "" as none) and the
  // blob in the file's byte order: "IJIJ" and "labl" as little-endian
  // words, the label count 2, then "BF" in UTF-16LE.
  const std::string imagej[] = {
      "ImageDescription (270) ASCII (2) 65<ImageJ=1.11a\\nimages=2\\nch",
      "50838 (0xc696) LONG (4) 3<12 4 0>",
      "50839 (0xc697) BYTE (1) 16<0x4a 0x49 0x4a 0x49 0x6c 0x62 0x61 0x6c 0x2 00 00 00 0x42 00 0x46 00>"};
  for (const std::string& field : imagej) {
    SCOPED_TRACE(field);
    const std::size_t first = dump.find(field);
    ASSERT_NE(first, std::string::npos) << dump;
    EXPECT_LT(first, dump.find("Directory 1")) << "on the first page";
    EXPECT_EQ(dump.find(field.substr(0, 20), first + 1), std::string::npos) << "on the first page only";
  }
  const std::size_t bf = dump.find("PageName (285) ASCII (2) 3<BF\\0>");
  const std::size_t empty = dump.find("PageName (285) ASCII (2) 1<\\0>");
  ASSERT_NE(bf, std::string::npos) << dump;
  ASSERT_NE(empty, std::string::npos) << dump;
  EXPECT_LT(bf, empty) << "pages in page order";
}

// (Something at the name, through the sink:
// ExportTest.AnythingAtThePathCountsAsExistingAndIsNotFollowed.)
TEST(TiffWrite, MissingFolderIsAnIOErrorNamingThePath) {
  TempDir dir;
  std::ostringstream out;
  auto reader = reader_with(dir, {"BF"}, 1.0, out);
  const fs::path path = dir / "missing" / "e.tiff";
  try {
    fixture::write_tiff(*reader, sample_image(1, 2, 2), path.string());
    FAIL() << "no error";
  } catch (const IOError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.args(), std::vector<std::string>{path.string()});
  }
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"rec.wfm"});
}

// Shapes that do not fit the recording or their own data are refused before
// any byte is read or written.
TEST(TiffWrite, RefusesImagesThatDoNotFit) {
  TempDir dir;
  std::ostringstream out;
  auto reader = reader_with(dir, {"BF", "SSC"}, 1.0, out);
  MultipageImage short_data = sample_image(2, 3, 3);
  short_data.data.pop_back();
  MultipageImage long_data = sample_image(2, 3, 3);
  long_data.data.push_back(1.0f);
  const struct {
    const char* label;
    MultipageImage img;
    const char* kind;  // a fault of the tool, or a size the format does not allow
  } cases[] = {
      {"fewer pages than channels", sample_image(1, 3, 3), "Internal"},
      {"more pages than channels", sample_image(3, 3, 3), "Internal"},
      {"data shorter than its shape", short_data, "Internal"},
      {"data longer than its shape", long_data, "Internal"},
      {"no rows", MultipageImage{2, 0, 3, {}}, "Internal"},
      {"no columns", MultipageImage{2, 3, 0, {}}, "Internal"},
      {"rows beyond 32 bits", MultipageImage{2, std::size_t{1} << 32, 1, {}}, "Format"},
      {"classic TIFF size exceeded", MultipageImage{2, 1u << 15, 1u << 15, {}}, "Format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      fixture::write_tiff(*reader, c.img, (dir / "e.tiff").string());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"rec.wfm"});
}

TEST(TiffWrite, NulInAChannelNameIsRefused) {
  TempDir dir;
  std::ostringstream out;
  auto reader = reader_with(dir, {"BF", std::string("S\0C", 3)}, 1.0, out);
  EXPECT_THROW(fixture::write_tiff(*reader, sample_image(2, 2, 2), (dir / "e.tiff").string()), FormatError);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"rec.wfm"});
}

// libtiff's own refusals become exceptions carrying its message, and
// nothing reaches the error stream.
TEST(TiffEncoder, LibtiffErrorsBecomeExceptionsSilently) {
  std::vector<std::uint8_t> buffer;
  const float pixels[4] = {1, 2, 3, 4};
  // What the tool hands the encoder is its own doing (Internal), except a
  // text that comes from the recording (Format).
  const struct {
    const char* label;
    TiffTagEntry entry;
    const char* message_part;
    const char* kind;
  } cases[] = {
      {"value libtiff refuses", {274, 3, 1, 9, {}, false}, "Bad value 9", "Internal"},
      {"unknown tag", {60000, 3, 1, 1, {}, false}, "not known", "Internal"},
      {"type of another tag", {305, 3, 1, 1, {}, false}, "does not match", "Internal"},
      {"count not text plus NUL", {285, 2, 2, 0, "BF", false}, "count", "Format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tiff::EncoderMemory memory;
    tiff::MultipageEncoder encoder(buffer, 0, memory);
    tiff::PageFields fields{22.0, 88.0, "NOLU", {c.entry}};
    ::testing::internal::CaptureStderr();
    try {
      // Malformed entries are refused by write_page, values that libtiff
      // refuses when the file is laid out, by close.
      encoder.write_page(pixels, 2, 2, fields);
      encoder.close();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), c.kind);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Files of the same fields and sizes, rows aside, are laid out from the
// directories of the previous one; the bytes must be those libtiff lays out
// afresh, across the change of entry type at 65536 rows too. A change of
// any other field makes libtiff lay the file out again.
TEST(TiffEncoder, FilesLaidOutFromEarlierDirectoriesAreLibtiffsOwnBytes) {
  struct File {
    const char* label;
    std::uint32_t rows, cols;
    std::vector<std::string> names;  // one page each
    double x_resolution;
    bool same_sizes = true;  // false: the last page has one row more
    bool reused;             // expected: laid out from the previous file's directories
  };
  const std::vector<std::string> two = {"BF", "SSC"}, renamed = {"BF", "SSc"}, three = {"BF", "SSC", "FL1"};
  const File files[] = {
      {"first file", 65, 4, two, 22.0, true, false},
      {"fewer rows", 40, 4, two, 22.0, true, true},
      {"more rows", 90, 4, two, 22.0, true, true},
      {"one row", 1, 4, two, 22.0, true, true},
      {"largest SHORT row count", 65535, 4, two, 22.0, true, true},
      {"first LONG row count", 65536, 4, two, 22.0, true, false},
      {"LONG again", 70000, 4, two, 22.0, true, true},
      {"SHORT again", 3, 4, two, 22.0, true, false},
      {"another column count", 3, 5, two, 22.0, true, false},
      {"a renamed page", 7, 5, renamed, 22.0, true, false},
      {"another resolution", 7, 5, renamed, 22.5, true, false},
      {"another page count", 7, 5, three, 22.5, true, false},
      {"pages of two sizes", 7, 5, three, 22.5, false, false},
      {"after pages of two sizes, which leave nothing", 8, 5, three, 22.5, true, false},
  };
  std::vector<float> pixels(3 * 70001 * 5);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 1000) * 0.5f;
  tiff::EncoderMemory memory;
  const auto encode = [&](const File& f, bool& reused) {
    std::vector<std::uint8_t> buffer;
    tiff::MultipageEncoder encoder(buffer, 0, memory);
    for (std::size_t p = 0; p < f.names.size(); ++p) {
      const std::uint32_t rows = f.rows + (!f.same_sizes && p + 1 == f.names.size() ? 1 : 0);
      tiff::PageFields fields{f.x_resolution, 88.0, "NOLU",
                              {TiffTagEntry{274, 3, 1, 1, {}, false},
                               TiffTagEntry{285, 2, static_cast<std::uint32_t>(f.names[p].size() + 1), 0, f.names[p],
                                            false}}};
      encoder.write_page(pixels.data() + p * 70001 * 5, rows, f.cols, fields);
    }
    encoder.close();
    reused = encoder.reused_layout();
    return buffer;
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.label);
    bool reused = false, fresh_reused = true;
    const std::vector<std::uint8_t> got = encode(f, reused);
    EXPECT_EQ(reused, f.reused);
    memory.forget_layout();
    const std::vector<std::uint8_t> fresh = encode(f, fresh_reused);
    ASSERT_FALSE(fresh_reused);
    ASSERT_EQ(got.size(), fresh.size());
    EXPECT_TRUE(got == fresh) << "first differing byte at " << (std::mismatch(got.begin(), got.end(), fresh.begin()).first - got.begin());
  }
}

TEST(TiffEncoder, WriteOnceEntriesStandOnTheFirstPageOnly) {
  std::vector<std::uint8_t> buffer;
  const float pixels[2] = {1, 2};
  {
    tiff::EncoderMemory memory;
    tiff::MultipageEncoder encoder(buffer, 0, memory);
    tiff::PageFields fields{22.0, 88.0, "NOLU", {TiffTagEntry{285, 2, 3, 0, "P0", true}}};
    encoder.write_page(pixels, 1, 2, fields);
    encoder.write_page(pixels, 1, 2, fields);
    encoder.close();
  }
  TempDir dir;
  const fs::path p = dir / "w.tiff";
  fixture::write_file(p, buffer);
  TiffPtr tif(TIFFOpen(p.c_str(), "r"));
  ASSERT_TRUE(tif);
  ASSERT_EQ(TIFFNumberOfDirectories(tif.get()), 2u);
  char* name = nullptr;
  ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_PAGENAME, &name));
  EXPECT_STREQ(name, "P0");
  ASSERT_TRUE(TIFFSetDirectory(tif.get(), 1));
  EXPECT_FALSE(TIFFGetField(tif.get(), TIFFTAG_PAGENAME, &name));
}

// Builds a file of one 1 x 2 page per name (PageName = name) through the
// encoder alone and opens it with libtiff.
TiffPtr encode_named_pages(const TempDir& dir, const std::vector<std::string>& names,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& shapes = {}) {
  static const float pixels[4] = {1, 2, 3, 4};
  std::vector<std::uint8_t> buffer;
  tiff::EncoderMemory memory;
  tiff::MultipageEncoder encoder(buffer, 0, memory);
  for (std::size_t p = 0; p < names.size(); ++p) {
    const auto [rows, cols] = shapes.empty() ? std::pair<std::uint32_t, std::uint32_t>{1, 2} : shapes[p];
    tiff::PageFields fields{22.0, 88.0, "NOLU",
                            {TiffTagEntry{285, 2, static_cast<std::uint32_t>(names[p].size() + 1), 0, names[p], false}}};
    encoder.write_page(pixels, rows, cols, fields);
  }
  encoder.close();
  const fs::path path = dir / ("named" + std::to_string(names.size()) + ".tiff");
  fixture::write_file(path, buffer);
  return TiffPtr(TIFFOpen(path.c_str(), "r"));
}

// Channel labels are the page names as UTF-16 little-endian, surrogate
// pairs for characters beyond the Basic Multilingual Plane; bytes that are
// not UTF-8 become U+FFFD each instead of being read past.
TEST(TiffEncoder, ChannelLabelsAreThePageNamesInUtf16) {
  TempDir dir;
  const struct {
    const char* label;
    std::string name;
    std::vector<std::uint8_t> utf16le;
  } cases[] = {
      {"ASCII", "BF", {0x42, 0, 0x46, 0}},
      {"empty", "", {}},
      {"two-byte form", "\xC3\xBC", {0xFC, 0}},                        // U+00FC
      {"three-byte form", "\xE2\x82\xAC", {0xAC, 0x20}},               // U+20AC
      {"beyond the BMP", "\xF0\x9D\x9B\xBC", {0x35, 0xD8, 0xFC, 0xDE}},  // U+1D6FC
      {"stray byte", "\xFF", {0xFD, 0xFF}},
      {"cut sequence at the end", "a\xE2\x82", {0x61, 0, 0xFD, 0xFF, 0xFD, 0xFF}},
      {"overlong form", "\xC0\xAF", {0xFD, 0xFF, 0xFD, 0xFF}},
      {"surrogate half", "\xED\xA0\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TiffPtr tif = encode_named_pages(dir, {"x", c.name});
    ASSERT_TRUE(tif);
    std::uint32_t n_counts = 0, n_blob = 0;
    std::uint32_t* counts = nullptr;
    std::uint8_t* blob = nullptr;
    ASSERT_TRUE(TIFFGetField(tif.get(), tiff::kIJMetadataByteCounts, &n_counts, &counts));
    ASSERT_TRUE(TIFFGetField(tif.get(), tiff::kIJMetadata, &n_blob, &blob));
    ASSERT_EQ(n_counts, 3u);
    EXPECT_EQ(counts[0], 12u);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(counts[2], c.utf16le.size());
    const std::vector<std::uint8_t> header = {'J', 'I', 'J', 'I', 'l', 'b', 'a', 'l', 2, 0, 0, 0, 'x', 0};
    ASSERT_EQ(n_blob, header.size() + c.utf16le.size());
    EXPECT_EQ(std::vector<std::uint8_t>(blob, blob + header.size()), header);
    EXPECT_EQ(std::vector<std::uint8_t>(blob + header.size(), blob + n_blob), c.utf16le);
  }
}

// An ImageJ stack holds planes of one size: pages of different sizes make
// a plain multi-page file, still laid out directories first.
TEST(TiffEncoder, PagesOfDifferentSizesGetNoImageJFields) {
  TempDir dir;
  TiffPtr tif = encode_named_pages(dir, {"A", "B"}, {{1, 2}, {2, 1}});
  ASSERT_TRUE(tif);
  ASSERT_EQ(TIFFNumberOfDirectories(tif.get()), 2u);
  char* description = nullptr;
  std::uint32_t n = 0;
  void* data = nullptr;
  EXPECT_FALSE(TIFFGetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, &description));
  EXPECT_FALSE(TIFFGetField(tif.get(), tiff::kIJMetadata, &n, &data));
  const auto bytes = read_file(dir / "named2.tiff");
  expect_directories_then_contiguous_pixels(bytes, 2);
  for (tdir_t p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(TIFFSetDirectory(tif.get(), p));
    float pixels[2] = {};
    ASSERT_EQ(TIFFReadEncodedStrip(tif.get(), 0, pixels, 8), 8);
    EXPECT_EQ(pixels[0], 1.0f);
    EXPECT_EQ(pixels[1], 2.0f);
  }
}

}  // namespace
}  // namespace wfx
