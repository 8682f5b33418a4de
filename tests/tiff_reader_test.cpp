// Reading event images back (formats/tiff_reader.h): a clean file gives its
// pixels, page names and resolution exactly; a damaged, cut or foreign one
// is an error naming the file, from the reader and from contact-sheet,
// which draws through it. The damage is made on the file's structure (its
// directories and their entries, found by walking them), not at fixed
// byte offsets.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"
#include "formats/tiff_reader.h"
#include "formats/tiff_writer.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::TempDir;

// Three pages of 5 rows x 4 columns, every pixel its own value.
MultipageImage clean_image() {
  MultipageImage img;
  img.pages = 3;
  img.rows = 5;
  img.cols = 4;
  for (std::size_t i = 0; i < img.pages * img.rows * img.cols; ++i)
    img.data.push_back(static_cast<float>(i) * 0.25f - 3.0f);
  return img;
}
const std::vector<std::string> kNames = {"BF", "FITC-0", "PE-1"};

Bytes clean_bytes() {
  Bytes bytes;
  tiff::EncoderMemory memory;
  tiff::encode_pages(clean_image(), kNames, {44.0, 88.0}, "test", bytes, memory);
  return bytes;
}

// The classic little-endian TIFF's structure, as the writer lays it out.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b.at(at + 3) - 3, 4);
  return v;
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, &b.at(at + 1) - 1, 2);
  return v;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b.at(at + 3) - 3, &v, 4); }

// Where the directory of page `page` starts.
std::size_t directory(const Bytes& b, std::size_t page) {
  std::size_t at = u32(b, 4);
  for (std::size_t p = 0; p < page; ++p) at = u32(b, at + 2 + 12 * std::size_t{u16(b, at)});
  return at;
}
// Where the entry of `tag` in page `page`'s directory starts.
std::size_t entry(const Bytes& b, std::size_t page, std::uint16_t tag) {
  const std::size_t dir = directory(b, page);
  for (std::size_t k = 0; k < u16(b, dir); ++k)
    if (u16(b, dir + 2 + 12 * k) == tag) return dir + 2 + 12 * k;
  ADD_FAILURE() << "no tag " << tag << " on page " << page;
  return 0;
}
// Sets a one-value SHORT or LONG entry.
void set_value(Bytes& b, std::size_t page, std::uint16_t tag, std::uint32_t value) {
  const std::size_t e = entry(b, page, tag);
  ASSERT_EQ(u32(b, e + 4), 1u) << "tag " << tag << " holds more than one value";
  if (u16(b, e + 2) == TIFF_SHORT) {
    ASSERT_LE(value, 0xFFFFu);
    put32(b, e + 8, value);  // the value in the first two bytes, zeros after
  } else {
    put32(b, e + 8, value);
  }
}
std::uint32_t value(const Bytes& b, std::size_t page, std::uint16_t tag) {
  const std::size_t e = entry(b, page, tag);
  return u16(b, e + 2) == TIFF_SHORT ? u16(b, e + 8) : u32(b, e + 8);
}
// The offset of the directory after page `page` (0: the last).
void set_next(Bytes& b, std::size_t page, std::uint32_t offset) {
  const std::size_t dir = directory(b, page);
  put32(b, dir + 2 + 12 * std::size_t{u16(b, dir)}, offset);
}

TEST(TiffReader, GivesTheWritersPixelsNamesAndResolution) {
  TempDir dir;
  const fs::path p = dir / "run_00000007.tiff";
  fixture::write_file(p, clean_bytes());
  const tiff::ReadImage r = tiff::read_event_image(p.string());
  const MultipageImage want = clean_image();
  EXPECT_EQ(r.image.pages, want.pages);
  EXPECT_EQ(r.image.rows, want.rows);
  EXPECT_EQ(r.image.cols, want.cols);
  EXPECT_EQ(r.image.data, want.data);
  EXPECT_EQ(r.page_names, kNames);
  ASSERT_TRUE(r.resolution);
  EXPECT_EQ(*r.resolution, std::make_pair(44.0, 88.0));
  EXPECT_TRUE(tiff::has_tiff_signature(p.string()));
}

TEST(TiffReader, ADamagedFileIsAnErrorNamingIt) {
  const Bytes clean = clean_bytes();
  const std::size_t size = clean.size();
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* says;  // in the message, beside the file's name
  } cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "not a TIFF file"},
      {"not a TIFF", [](Bytes& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "not a TIFF file"},
      {"cut inside the first directory", [](Bytes& b) { b.resize(directory(b, 0) + 20); }, ""},
      {"cut inside the last page's pixels",
       [](Bytes& b) { b.resize(value(b, 2, TIFFTAG_STRIPOFFSETS) + 10); }, "cut short"},
      // A page that says it is 65535 x 65535 (16 GiB of pixels) in the
      // strip of a 5 x 4 one: refused before memory is set aside for it.
      {"a page far larger than its strip",
       [](Bytes& b) {
         set_value(b, 0, TIFFTAG_IMAGEWIDTH, 65535);
         set_value(b, 0, TIFFTAG_IMAGELENGTH, 65535);
         set_value(b, 0, TIFFTAG_ROWSPERSTRIP, 65535);
       },
       "cut short"},
      {"a strip beyond the end", [size](Bytes& b) { set_value(b, 1, TIFFTAG_STRIPOFFSETS, size + 100); }, "cut short"},
      {"the next directory beyond the end", [size](Bytes& b) { set_next(b, 0, size + 1000); }, "page 1"},
      {"directories in a loop", [](Bytes& b) { set_next(b, 1, static_cast<std::uint32_t>(directory(b, 0))); }, "page 2"},
      {"pages of two sizes",
       [](Bytes& b) {
         set_value(b, 2, TIFFTAG_IMAGEWIDTH, 2);
       },
       "differ in size"},
      {"16-bit samples", [](Bytes& b) { set_value(b, 1, TIFFTAG_BITSPERSAMPLE, 16); }, "float32"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = clean;
    c.damage(bytes);
    const fs::path folder = dir / (std::string("case ") + c.what);
    const fs::path p = folder / "run_00000007.tiff";
    fs::create_directories(folder);
    fixture::write_file(p, bytes);
    try {
      const tiff::ReadImage r = tiff::read_event_image(p.string());
      ADD_FAILURE() << "read " << r.image.pages << " pages of " << r.image.rows << " x " << r.image.cols;
    } catch (const FormatError& e) {
      EXPECT_NE(e.message().find("\"" + p.string() + "\""), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
      ASSERT_FALSE(e.args().empty());
      EXPECT_EQ(e.args()[0], p.string());
    }
    // contact-sheet, which draws through the reader, refuses the folder
    // and draws nothing.
    fs::remove(dir / "sheet.pgm");
    const fixture::ToolRun sheet =
        fixture::run_tool(WFX_BUILD_DIR "/contact-sheet", {folder.string(), (dir / "sheet.pgm").string()});
    EXPECT_EQ(sheet.status, 1) << sheet.err;
    EXPECT_NE(sheet.err.find("contact-sheet: Format: \"" + p.string() + "\""), std::string::npos) << sheet.err;
    EXPECT_FALSE(fs::exists(dir / "sheet.pgm"));
  }
}

TEST(TiffReader, AFileThatIsNotThereIsAnIOError) {
  TempDir dir;
  const fs::path p = dir / "missing.tiff";
  try {
    tiff::read_event_image(p.string());
    ADD_FAILURE() << "read a file that is not there";
  } catch (const IOError& e) {
    EXPECT_NE(e.message().find(p.string()), std::string::npos) << e.message();
  }
  EXPECT_FALSE(tiff::has_tiff_signature(p.string()));
}

}  // namespace
}  // namespace wfx
