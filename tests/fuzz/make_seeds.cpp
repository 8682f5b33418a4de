// Writes the seed corpora of the fuzz targets into tests/fuzz/seeds/<target>/
// from the same recording builder that the tests use:
//   fuzz_make_seeds <seeds folder>
// The seeds are kept in the repository; rerun this after a format change.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/recording_builder.h"
#include "fuzz/fuzz_entries.h"
#include "formats/tiff_writer.h"
#include "reader/format.h"

namespace fs = std::filesystem;
using wfx::Json;
using wfx::fixture::Bytes;
using wfx::fixture::RecordingBuilder;

namespace {

// Creates the folder with any missing parents first, so the program also works on an empty or
// absent seeds folder. The text overload below ends here too.
void put(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  wfx::fixture::write_file(dir / name, bytes);
}
void put(const fs::path& dir, const std::string& name, const std::string& text) {
  put(dir, name, Bytes(text.begin(), text.end()));
}

// Makes samples that differ by channel and row: channel c stays within 1000 * (c + 1) and 899
// above it, since the % applies to 37 * r * r alone. Row 5 of channel 0 is 1000 + 925 % 900 =
// 1025.
std::vector<std::vector<std::uint16_t>> ramp(std::size_t rows, std::size_t channels) {
  std::vector<std::vector<std::uint16_t>> out(rows, std::vector<std::uint16_t>(channels));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < channels; ++c) out[r][c] = static_cast<std::uint16_t>(1000 * (c + 1) + 37 * r * r % 900);
  return out;
}

// Small payloads keep the inputs short: 4 rows of 2 channels, a short trailer
// is enough for the reader (only imaging looks at the trailer's length).
Bytes tiny_payload() { return Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0}; }

// Each block has a builder of its own, so metadata edits in one seed can't reach the next.
void reader_seeds(const fs::path& dir) {
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload());
    put(dir, "one-event", rb.bytes());
  }
  {
    // The event table example: ids 7, 9 (empty), 5, 7.
    RecordingBuilder rb;
    rb.add_event(7, tiny_payload()).add_empty_entry(9).add_event(5, tiny_payload()).add_event(7, tiny_payload());
    put(dir, "table-7-9-5-7", rb.bytes());
  }
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload());
    Json& m = rb.metadata();
    // "01" and "1" are different keys for the same number, and the keys are not listed in numeric
    // order.
    m["namesForImageChannels"] = Json{{"3", "C3"}, {"0", "BF"}, {"01", "C1"}, {"1", "C1b"}};
    Json& laser = m["lasers"][0];
    // Three shapes of phasor list: two whole pairs, null, and an odd count whose last part has no
    // partner.
    laser["intrinsicPhasors"] = Json{{"0", Json::array({1, 2, 3, 4})}, {"1", nullptr}, {"2", Json::array({5, 6, 7})}};
    // Position 3 is listed by two wells, and the middle well has neither an id nor events.
    m["wells"] = Json::array({Json{{"wellId", "A01"}, {"populationName", "P"}, {"events", Json::array({0, 3})}},
                              Json{{"events", Json::array()}},
                              Json{{"wellId", "B02"}, {"populationName", "Q"}, {"events", Json::array({3})}}});
    put(dir, "channels-wells-intrinsic", rb.bytes());
  }
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload()).add_raw_entry(2, 1u << 20, 100).add_raw_entry(3, 200, ~0ull);
    rb.metadata()["wells"] = nullptr;
    rb.metadata()["lasers"][0]["pixelAspectRatio"] = 0.3;
    put(dir, "raw-entries-null-wells", rb.bytes());
  }
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload());
    Bytes b = rb.bytes();
    wfx::fixture::truncate(b, 100);
    put(dir, "short-100", b);
  }
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload());
    rb.metadata_text("\xEF\xBB\xBF{}");
    put(dir, "bom", rb.bytes());
  }
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload());
    rb.metadata_text(rb.metadata().dump(1) + "\r\n  \t");
    put(dir, "trailing-space", rb.bytes());
  }
  {
    RecordingBuilder rb;
    rb.add_event(1, tiny_payload());
    Bytes b = rb.bytes();
    // Patched into the finished bytes, so the count claims 4294967295 entries while the recording
    // still holds one event.
    wfx::fixture::set_u32(b, wfx::format::kEventCount, 0xFFFFFFFFu);
    put(dir, "huge-event-count", b);
  }
}

// Image target inputs, in the layout that image_input (fuzz_entries.h)
// reads: flags, channels - 1, window - 4, minFreq, maxFreq - minFreq - 1,
// light-loss channel, number of further image channels and their numbers,
// intrinsic mask, phasor parts (one byte each, eighths), then samples.
void image_seeds(const fs::path& dir) {
  // Holds plain values; the loop below encodes them. It needs channels >= 1, window >= 4 and
  // max_freq > min_freq, or the unsigned subtractions wrap before the cast to a byte.
  struct Seed {
    const char* name;
    std::uint8_t flags;
    std::size_t channels, window, min_freq, max_freq, light_loss;
    std::vector<std::uint8_t> more_channels;
    std::uint8_t intrinsic_mask;
    std::size_t rows;
  };
  // Every seed has at least two windows of rows, such as 70 rows for a window of 32. The third
  // repeats its light-loss channel 1 among the further channels.
  const Seed seeds[] = {
      {"two-channels", 0, 2, 8, 1, 4, 0, {1}, 0x02, 16},
      {"one-channel", 0, 1, 16, 0, 9, 0, {}, 0x00, 40},
      {"second-event-duplicate-channel", wfx::fuzz::kSecondEvent, 3, 8, 2, 4, 1, {0, 1}, 0x05, 20},
      {"long-window", 0, 2, 32, 3, 17, 1, {0}, 0x01, 70},
  };
  for (const Seed& s : seeds) {
    Bytes b{s.flags,
            static_cast<std::uint8_t>(s.channels - 1),
            static_cast<std::uint8_t>(s.window - 4),
            static_cast<std::uint8_t>(s.min_freq),
            static_cast<std::uint8_t>(s.max_freq - s.min_freq - 1),
            static_cast<std::uint8_t>(s.light_loss),
            static_cast<std::uint8_t>(s.more_channels.size())};
    b.insert(b.end(), s.more_channels.begin(), s.more_channels.end());
    b.push_back(s.intrinsic_mask);
    std::size_t lists = 1;  // the reference phasors
    // Bit k of the mask adds one phasor list for image channel k. The bound is inclusive because
    // the light-loss channel comes before the further ones: mask 0x05 with two further channels
    // gives 1 + 2 = 3 lists.
    for (std::size_t k = 0; k <= s.more_channels.size(); ++k) lists += (s.intrinsic_mask >> k) & 1u;
    const std::size_t width = s.max_freq - s.min_freq;
    // Each list has one pair per band bin. For "two-channels" that is 2 lists * 3 bins * 2 bytes =
    // 12 bytes, between 9 header bytes and 64 sample bytes.
    for (std::size_t i = 0; i < lists * width; ++i) {
      b.push_back(static_cast<std::uint8_t>(8 + (i % 3)));   // real part about 1
      b.push_back(static_cast<std::uint8_t>(i % 5));         // small imaginary part
    }
    for (const auto& row : ramp(s.rows, s.channels))
      for (std::uint16_t v : row) {
        // Low byte first: 1037 is written as 0x0D, 0x04.
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    put(dir, s.name, b);
  }
}

void properties_seeds(const fs::path& dir) {
  put(dir, "basic", "KPX_FILE=/data/run.wfm\nIMAGE_DIR=/data/images\nNUM_EVENTS=3\nIS_SORT=True\n");
  // Mixes lone CR, CRLF and LF, repeats NUM_EVENTS, puts a second = inside a value and leaves the
  // last line unterminated.
  put(dir, "line-ends", "IS_SORT = True \rNUM_EVENTS=1_000\r\nKPX_FILE=a=b\n=empty key\n# comment\nNUM_EVENTS=007");
  // A byte order mark, then ideographic, no-break and narrow no-break spaces around key and value,
  // and a next-line character (U+0085) at the end.
  put(dir, "unicode-space", "\xEF\xBB\xBFKPX_FILE=x\n\xE3\x80\x80IMAGE_DIR\xC2\xA0=\xE2\x80\xAF/tmp/\xC3\xA9t\xC3\xA9\xC2\x85\n");
}

void decimal_seeds(const fs::path& dir) {
  // Includes non-ASCII digits, the lowest signed 64-bit value and one past the highest. The last
  // literal is split because a hex escape would otherwise take the digit 5 into itself.
  const char* texts[] = {"+3", "007", "1_000", " -42\t", "\xD9\xA3", "\xEF\xBC\x91\xEF\xBC\x92",
                         "-9223372036854775808", "9223372036854775808", "123456789012345678901234567890",
                         "3.0", "1e3", "0x10", "1__0", "_1", "+-1", ("\xE3\x80\x80" "5\xC2\x85")};
  int i = 0;
  // Names follow the position in the list, d0 to d15, so append new texts at the end to keep the
  // existing names.
  for (const char* t : texts) put(dir, "d" + std::to_string(i++), std::string(t));
}

}  // namespace

// Event images as the extraction writes them: one page, and three pages
// with names.
void tiff_seeds(const fs::path& dir) {
  for (const std::size_t pages : {1, 3}) {
    wfx::MultipageImage img;
    img.pages = pages;
    img.rows = 3;
    img.cols = 2;
    for (std::size_t i = 0; i < pages * 6; ++i) img.data.push_back(static_cast<float>(i) - 2.5f);
    std::vector<std::string> names;
    for (std::size_t p = 0; p < pages; ++p) names.push_back("C" + std::to_string(p));
    Bytes bytes;
    wfx::tiff::EncoderMemory memory;
    wfx::tiff::encode_pages(img, names, {44.0, 88.0}, "seed", bytes, memory);
    put(dir, std::to_string(pages) + "-pages", bytes);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seeds folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  reader_seeds(root / "reader");
  image_seeds(root / "image");
  properties_seeds(root / "properties");
  decimal_seeds(root / "decimal");
  tiff_seeds(root / "tiff");
  return 0;
}
