#include "gallery/gallery.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "store/whole_file.h"
#include "imaging/reconstructor.h"
#include "reader/choice.h"
#include "reader/recording.h"
#include "formats/container.h"
#include "formats/naming.h"
#include "formats/tiff_reader.h"

namespace wfx::gallery {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kBackground = 64;                      // gaps and margins
constexpr std::uint8_t kInk = 240;                            // text
// One byte per pixel, so this bounds the picture's buffer at 256 MiB.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;  // largest picture we agree to draw
// Counted in floats: 2^26 values of four bytes are 256 MiB. draw() adds up the events as it reads
// them and gives up once the sum passes this.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 26;  // pixels of the events drawn, held at once
// Quantiles that become black and white of a shared range, so that a few extreme pixels do not
// flatten the contrast of all others.
constexpr double kLowPercentile = 0.005, kHighPercentile = 0.995;
constexpr std::uint32_t kBarHeight = 6;

// A pixel's aspect that a picture can show: finite and within 1/16 .. 16,
// else square.
double usable_aspect(double a) { return std::isfinite(a) && a >= 1.0 / 16 && a <= 16 ? a : 1.0; }

// A recording's wells as labels; a name that is not text shows as "?".
std::vector<WellLabel> wells_of(const Recording& recording) {
  // Entry i describes well i of the recording, so a well number can be used directly as a position
  // in this list. Wells without a readable name are kept for that reason.
  std::vector<WellLabel> out;
  for (const WellName& w : recording.wells())
    out.push_back({w.wellId.kind == NameText::Kind::text ? w.wellId.value : "?",
                   w.populationName.kind == NameText::Kind::text ? w.populationName.value : "?"});
  return out;
}

// ---------------------------------------------------------------------------
// Sources.

class FolderSource : public Source {
 public:
  FolderSource(const fs::path& folder, const std::string& recording) : folder_(folder) {
    if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
    std::vector<tiff::FoundImage> found = tiff::find_event_images(folder);
    if (found.empty()) throw std::runtime_error("no TIFF files under " + folder.string());
    for (tiff::FoundImage& f : found) {
      files_.push_back(std::move(f.path));
      indexes_.push_back(f.index);
    }
    wells_of_files_.assign(files_.size(), -1);
    if (!recording.empty()) {
      const Recording rec(recording, std::cerr);
      wells_ = wells_of(rec);
      const auto& listed = rec.listed_wells();
      for (std::size_t k = 0; k < files_.size(); ++k) {
        if (!indexes_[k] || *indexes_[k] > std::numeric_limits<std::uint32_t>::max()) continue;
        const auto index = static_cast<std::uint32_t>(*indexes_[k]);
        const auto it = std::lower_bound(listed.begin(), listed.end(), std::make_pair(index, std::uint32_t{0}));
        if (it != listed.end() && it->first == index) wells_of_files_[k] = it->second;
      }
    }
  }
  std::size_t size() const override { return files_.size(); }
  std::optional<std::uint64_t> event_index(std::size_t k) const override { return indexes_[k]; }
  std::string name(std::size_t k) const override { return files_[k].filename().string(); }
  std::int64_t well(std::size_t k) const override { return wells_of_files_[k]; }
  const std::vector<WellLabel>& wells() const override { return wells_; }

  EventPages pages(std::size_t k) override {
    tiff::ReadImage read = tiff::read_event_image(files_[k].string());
    const MultipageImage& img = read.image;
    if (!first_read_) {
      first_read_ = true;
      names_ = std::move(read.page_names);
      if (read.resolution && read.resolution->first > 0 && read.resolution->second > 0)
        aspect_ = usable_aspect(read.resolution->second / read.resolution->first);
    }
    return {static_cast<std::uint32_t>(img.pages), static_cast<std::uint32_t>(img.rows),
            static_cast<std::uint32_t>(img.cols), std::move(read.image.data)};
  }
  std::vector<std::string> channel_names() override { return names_; }
  double pixel_aspect() override { return aspect_; }
  std::string what() const override { return "the images " + folder_.string(); }

 private:
  fs::path folder_;
  std::vector<fs::path> files_;
  std::vector<std::optional<std::uint64_t>> indexes_;
  std::vector<std::int64_t> wells_of_files_;
  std::vector<WellLabel> wells_;
  bool first_read_ = false;
  std::vector<std::string> names_;
  double aspect_ = 1.0;
};

class ContainerSource : public Source {
 public:
  // Opens all containers and joins them into one list of events and one list of wells. A well is
  // the same well if its id and population both match, wherever each container lists it.
  ContainerSource(const fs::path& path, const std::vector<std::string>& paths) : path_(path) {
    std::map<std::pair<std::string, std::string>, std::int64_t> merged;  // the same wells in every container
    for (const std::string& file : paths) {
      formats::Container& c = containers_.emplace_back(file);
      // The first container is also compared with itself. After this check it can answer for all
      // of them, as channel_names() and pixel_aspect() let it.
      formats::check_same_recording(containers_.front(), c);
      std::vector<std::int64_t> remap;
      for (std::size_t w = 0; w < c.well_ids().size(); ++w) {
        const auto key = std::make_pair(c.well_ids()[w], c.populations()[w]);
        // The size of wells_ is the position the well gets if it is new. If the first container
        // has A01, B01 and the second only B01, the second's well 0 finds position 1, so its remap
        // is {1}.
        auto [it, fresh] = merged.emplace(key, static_cast<std::int64_t>(wells_.size()));
        if (fresh) wells_.push_back({key.first, key.second});
        remap.push_back(it->second);
      }
      const std::vector<formats::EventRow>& rows = c.events();
      for (std::size_t k = 0; k < rows.size(); ++k) {
        // A well number that is negative or beyond the container's own table becomes -1, no well,
        // so remap is only read within its bounds.
        const std::int32_t w = rows[k].well;
        events_.push_back({containers_.size() - 1, k, rows[k].event_index,
                           w >= 0 && static_cast<std::size_t>(w) < remap.size() ? remap[static_cast<std::size_t>(w)] : -1});
      }
    }
    // Stable, so events with equal index keep the order of their containers, and within a
    // container the order of its rows.
    std::stable_sort(events_.begin(), events_.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
  }
  std::size_t size() const override { return events_.size(); }
  std::optional<std::uint64_t> event_index(std::size_t k) const override { return events_[k].index; }
  std::int64_t well(std::size_t k) const override { return events_[k].well; }
  const std::vector<WellLabel>& wells() const override { return wells_; }
  EventPages pages(std::size_t k) override {
    formats::EventImage img = containers_[events_[k].container].image(events_[k].row);
    // Tested on the container's own sizes before the casts below narrow them to 32 bits;
    // afterwards a huge size could look like a small one.
    if (img.pages > 1024 || img.rows > 65535 || img.cols > 65535)
      throw std::runtime_error(containers_[events_[k].container].path() + ": event " +
                               std::to_string(events_[k].index) + " is too large to draw");
    return {static_cast<std::uint32_t>(img.pages), static_cast<std::uint32_t>(img.rows),
            static_cast<std::uint32_t>(img.cols), std::move(img.data)};
  }
  std::vector<std::string> channel_names() override { return containers_.front().channel_names(); }
  double pixel_aspect() override {
    const auto [x, y] = containers_.front().resolution();
    return x > 0 && y > 0 ? usable_aspect(y / x) : 1.0;
  }
  std::string what() const override { return "the containers " + path_.string(); }

 private:
  fs::path path_;
  // One event: the position of its container in containers_, its row there, its event index, and
  // its well as a position in the merged wells_, or -1.
  struct Row {
    std::size_t container, row;
    std::uint64_t index;
    std::int64_t well;
  };
  std::vector<formats::Container> containers_;
  std::vector<Row> events_;
  std::vector<WellLabel> wells_;
};

class RecordingSource : public Source {
 public:
  // recording_ is declared before reconstructor_ and wells_ because both are built from it, and
  // members are initialised in the order of declaration, not of this list.
  explicit RecordingSource(const std::string& path)
      : recording_(path, std::cerr), reconstructor_(recording_.settings()), wells_(wells_of(recording_)) {}
  std::size_t size() const override { return recording_.num_events(); }
  std::optional<std::uint64_t> event_index(std::size_t k) const override { return recording_.index_at(k); }
  std::int64_t well(std::size_t k) const override {
    const std::optional<Event> e = recording_.at_position(static_cast<std::int64_t>(k));
    return e && e->well != kNoWell ? std::int64_t{e->well} : -1;
  }
  const std::vector<WellLabel>& wells() const override { return wells_; }
  EventPages pages(std::size_t k) override {
    // k must be below size(), since the lookup's result is used without a test; well() answers -1
    // for a position that gives no event.
    const Event e = *recording_.at_position(static_cast<std::int64_t>(k));
    // The project's own errors do not say here which event failed, so they are raised again with
    // its position and id in front.
    try {
      reconstructor_.reconstruct(recording_.read_payload(e), image_);
    } catch (const Error& error) {
      throw std::runtime_error("event at position " + std::to_string(e.position) + " (id " + std::to_string(e.id) +
                               "): " + error.kind() + ": " + error.what());
    }
    if (image_.rows > 65535 || image_.cols > 65535 || image_.pages > 1024)
      throw std::runtime_error("event at position " + std::to_string(e.position) + ": image of " +
                               std::to_string(image_.pages) + " pages of " + std::to_string(image_.rows) + " x " +
                               std::to_string(image_.cols) + " is out of range");
    // The pixels are copied out, since image_ stays behind as the working image for the next
    // event.
    return {static_cast<std::uint32_t>(image_.pages), static_cast<std::uint32_t>(image_.rows),
            static_cast<std::uint32_t>(image_.cols), image_.data};
  }
  std::vector<std::string> channel_names() override { return recording_.settings().img_channel_names; }
  double pixel_aspect() override { return usable_aspect(4.0 * recording_.settings().pixel_aspect_ratio); }
  std::string what() const override { return "the recording " + recording_.path(); }
  // As POPULATIONS and WELLS refuse them, with the same message.
  void check_names(const std::vector<std::string>& populations, const std::vector<std::string>& wells) const override {
    // Built only for the checks of its constructor; the choice itself is dropped at once.
    const EventChoice choice(recording_, populations, wells, "--population", "--well");
  }

 private:
  Recording recording_;
  Reconstructor reconstructor_;
  std::vector<WellLabel> wells_;
  MultipageImage image_;
};

// ---------------------------------------------------------------------------
// Text, with FreeType.

// The code points of UTF-8 text; a byte that is not well-formed UTF-8
// shows as "?".
std::u32string decode(std::string_view text) {
  // A damaged sequence costs one "?" for its first byte and decoding goes on at the next byte, so
  // the readable text after it survives.
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The leading bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
    // 4. Anything else, such as a lone continuation byte, gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back(U'?');
      ++i;
      continue;
    }
    // The mask drops the length bits of the first byte; each further byte adds six bits. For C3
    // A9, len is 2 and the mask 1F: C3 leaves 3, then 3 << 6 | 29 is E9, the letter é.
    char32_t c = len == 1 ? b : b & (0xFFu >> (len + 1));
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(text[i + k]);
      ok &= (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3Fu);
    }
    out.push_back(ok ? c : U'?');
    // After a bad continuation byte only the first byte is passed over, because one of the others
    // may start a good character.
    i += ok ? len : 1;
  }
  return out;
}

class Font {
 public:
  static constexpr std::uint32_t kPixels = 12;

  // Takes the first font file that opens. A constructor that throws gets no destructor call, so
  // the library is released by hand before the missing font is reported.
  Font() {
    static const char* const kPaths[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/TTF/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    };
    if (FT_Init_FreeType(&library_) != 0) throw std::runtime_error("FreeType could not be initialised");
    for (const char* path : kPaths)
      if (FT_New_Face(library_, path, 0, &face_) == 0) break;
    if (!face_) {
      FT_Done_FreeType(library_);
      throw std::runtime_error(
          "no DejaVu Sans font for the labels (Debian's fonts-dejavu-core installs it); --no-labels draws without");
    }
    FT_Set_Pixel_Sizes(face_, 0, kPixels);
    // FreeType gives these metrics in 1/64 pixel; the shift turns them into whole pixels. The line
    // height gets one pixel more to keep lines apart.
    ascender_ = static_cast<std::int32_t>(face_->size->metrics.ascender >> 6);
    line_height_ = static_cast<std::uint32_t>((face_->size->metrics.height >> 6) + 1);
  }
  ~Font() {
    // The face belongs to the library and must go first.
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  std::uint32_t line_height() const { return line_height_; }
  // Adds up the same whole-pixel advances by which draw() moves, so a measured width is how far
  // drawing gets. Layout depends on the two agreeing.
  std::uint32_t width(std::string_view text) {
    std::int64_t w = 0;
    for (char32_t c : decode(text)) w += glyph(c).advance;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(w, 0));
  }
  // Draws `text` with its top at y (the line's top), left end at x,
  // clipped to the picture and to `max_width` pixels.
  void draw(std::vector<std::uint8_t>& pix, std::uint32_t width, std::uint32_t height, std::int64_t x, std::int64_t y,
            std::string_view text, std::uint32_t max_width = std::numeric_limits<std::uint32_t>::max()) {
    const std::int64_t right = x + max_width;
    const std::int64_t baseline = y + ascender_;
    for (char32_t c : decode(text)) {
      const Glyph& g = glyph(c);
      for (std::int64_t gy = 0; gy < g.rows; ++gy)
        for (std::int64_t gx = 0; gx < g.cols; ++gx) {
          // FreeType measures a bitmap's left edge from the pen and its top upwards from the
          // baseline, hence the plus for x and the minus for y. Signed 64-bit coordinates let a
          // glyph hang over the left or top edge and be clipped rather than wrap.
          const std::int64_t px = x + g.left + gx, py = baseline - g.top + gy;
          if (px < 0 || py < 0 || px >= static_cast<std::int64_t>(width) || py >= static_cast<std::int64_t>(height) ||
              px >= right)
            continue;
          const unsigned a = g.alpha[static_cast<std::size_t>(gy * g.cols + gx)];
          std::uint8_t& d = pix[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
          // Mixes ink over the old pixel by the glyph's coverage, with 127 added to round. At half
          // coverage on the background, (64 x 127 + 240 x 128 + 127) / 255 is 152. Coverage 0
          // keeps the pixel and 255 gives plain ink.
          d = static_cast<std::uint8_t>((d * (255 - a) + kInk * a + 127) / 255);
        }
      x += g.advance;
    }
  }

 private:
  struct Glyph {
    std::int64_t left = 0, top = 0, rows = 0, cols = 0, advance = 0;
    std::vector<std::uint8_t> alpha;
  };
  // Each character is rendered once and then served from the map. The reference stays valid while
  // more glyphs are added, since unordered_map does not move its elements when it grows.
  const Glyph& glyph(char32_t c) {
    auto it = glyphs_.find(c);
    if (it != glyphs_.end()) return it->second;
    Glyph g;
    // If neither the character nor "?" loads, an empty glyph with no advance is stored, and the
    // character simply takes no room.
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER) == 0 || FT_Load_Char(face_, U'?', FT_LOAD_RENDER) == 0) {
      const FT_GlyphSlot s = face_->glyph;
      g.left = s->bitmap_left;
      g.top = s->bitmap_top;
      g.rows = s->bitmap.rows;
      g.cols = s->bitmap.width;
      g.advance = s->advance.x >> 6;
      // Only 8-bit coverage can be blended. A bitmap of another kind keeps its advance but gets no
      // rows, so draw() leaves a blank of the right width and does not touch alpha.
      if (s->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)
        for (unsigned r = 0; r < s->bitmap.rows; ++r) {
          // pitch is the distance between rows in the buffer and may exceed the width, so rows are
          // copied one by one into a tight array.
          const unsigned char* row = s->bitmap.buffer + static_cast<std::ptrdiff_t>(r) * s->bitmap.pitch;
          g.alpha.insert(g.alpha.end(), row, row + s->bitmap.width);
        }
      else
        g.rows = g.cols = 0;
    }
    return glyphs_.emplace(c, std::move(g)).first->second;
  }

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  std::int32_t ascender_ = 0;
  std::uint32_t line_height_ = 0;
  std::unordered_map<char32_t, Glyph> glyphs_;
};

// ---------------------------------------------------------------------------
// Text that does not fit. Nothing drawn is ever cut at an edge: a name
// wider than its place wraps onto more lines, breaking after a space, "_",
// "-", "/", ":" or "." where it can and between characters where it must;
// numbers are given the room they need.

constexpr std::uint32_t kMaxLabelWidth = 240;  // wider names wrap
constexpr std::size_t kMaxLabelLines = 8;      // a longer name ends in "..." after its 8th line

// The length of the UTF-8 sequence that starts at text[i] (1 for a byte
// that starts none, as decode() shows it).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  // Counts the continuation bytes after i, up to four bytes in all, so wrap() does not cut between
  // the bytes of one character.
  std::size_t n = 1;
  while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80 && n < 4) ++n;
  return n;
}

// The length of the UTF-8 sequence that ends `text`.
std::size_t sequence_length_back(std::string_view text) {
  // Walks back over continuation bytes to the byte that starts the character. For "aé" the last
  // byte is a continuation, the one before it is not, and the answer is 2.
  std::size_t n = 1;
  while (n < text.size() && n < 4 && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Breaks text greedily into lines of at most max_width pixels. There is at least one line, even
// for empty text, and at most kMaxLabelLines. A break character stays at the end of its piece:
// "CD3_high-A" gives "CD3_", "high-" and "A".
std::vector<std::string> wrap(Font& font, std::string_view text, std::uint32_t max_width) {
  // Pieces that end after a break opportunity.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::string_view(" _-/:.").find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  // The rest after the last break. Empty text adds one empty piece, so later steps have something
  // to work on.
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
  std::vector<std::string> lines(1);
  const auto fits = [&](const std::string& line) {
    std::string_view shown = line;
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);  // a space at the end takes no room
    return font.width(shown) <= max_width;
  };
  for (std::string_view piece : pieces) {
    if (fits(lines.back() + std::string(piece))) {
      lines.back() += piece;
      continue;
    }
    // Starts a new line only if the current one holds something, so an over-wide first piece does
    // not leave an empty line above it.
    if (!lines.back().empty()) lines.emplace_back();
    // Character by character when the piece alone is too wide.
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t n = sequence_length(piece, i);
      const std::string ch(piece.substr(i, n));
      // A character goes onto an empty line even if it alone is wider than max_width; the loop
      // advances on every turn, however narrow the column.
      if (!lines.back().empty() && !fits(lines.back() + ch)) lines.emplace_back();
      lines.back() += ch;
      i += n;
    }
  }
  for (std::string& l : lines)
    while (l.size() > 1 && l.back() == ' ') l.pop_back();
  if (lines.size() > kMaxLabelLines) {
    lines.resize(kMaxLabelLines);
    // Whole characters are taken off the end until the ellipsis fits as well. If even the ellipsis
    // alone is too wide, the line is just the ellipsis.
    std::string& last = lines.back();
    while (!last.empty() && !fits(last + "\u2026")) last.erase(last.size() - sequence_length_back(last));
    last += "\u2026";
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Display ranges.

struct Range {
  // The values shown as black and white. lo equal to hi, as in the default, means there is no
  // range, and finite values then show as black.
  double lo = 0, hi = 0;
  std::uint8_t gray(float v) const {
    if (std::isnan(v) || v == -std::numeric_limits<float>::infinity()) return 0;
    if (v == std::numeric_limits<float>::infinity()) return 255;
    if (!(hi > lo)) return 0;
    // Worked in double and clamped before the cast, as converting an out-of-range double to a byte
    // is undefined. With lo 0 and hi 10, the value 5 gives 127.5 and rounds to 128; 12 gives 306
    // and is clamped to 255.
    const double g = std::round((static_cast<double>(v) - lo) / (hi - lo) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(g, 0.0, 255.0));
  }
};

// The finite range of one page.
Range own_range(const float* v, std::size_t n) {
  // Starts with the bounds reversed. If no value is finite they stay so, lo <= hi fails, and the
  // empty range is returned.
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) {
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
  return lo <= hi ? Range{lo, hi} : Range{};
}

// The q-quantile of `values` (nearest rank); reorders them.
double quantile(std::vector<float>& values, double q) {
  // values must not be empty, or size() - 1 would wrap. For 1000 values, q = 0.005 gives
  // floor(4.995 + 0.5) = 5 and q = 0.995 gives floor(994.005 + 0.5) = 994. nth_element puts only
  // that one value in its sorted place, which is cheaper than a full sort.
  const auto k = static_cast<std::size_t>(std::floor(q * static_cast<double>(values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

std::string number_text(double v) {
  char buf[32];
  // Two significant digits keep the labels short: 0.1234 becomes 0.12, and 1234 becomes 1.2e+03.
  std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

// Unbiased whole number in [0, n) from a 64-bit generator that the C++
// standard specifies, so that a seed picks the same events everywhere.
std::uint64_t below(std::mt19937_64& gen, std::uint64_t n) {
  // The largest multiple of n that the generator's maximum reaches. Draws from there up are thrown
  // away, since taking them modulo n would favour small results. For n = 10 the maximum ends in
  // ...615 and the limit in ...610. n must not be 0.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  std::uint64_t x;
  do x = gen();
  while (x >= limit);
  return x % n;
}

}  // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<Source> folder_source(const fs::path& folder, const std::string& recording) {
  return std::make_unique<FolderSource>(folder, recording);
}

std::unique_ptr<Source> container_source(const fs::path& path) {
  const std::vector<std::string> paths = formats::find_containers(path.string());
  if (paths.empty()) throw std::runtime_error("no containers at " + path.string());
  return std::make_unique<ContainerSource>(path, paths);
}

std::unique_ptr<Source> recording_source(const std::string& path) { return std::make_unique<RecordingSource>(path); }

std::unique_ptr<Source> images_source(const fs::path& path, const std::string& recording) {
  // The overloads with an error code do not throw for a path that cannot be examined. Such a path
  // counts as neither file nor folder and goes to folder_source(), which refuses it with its own
  // message.
  std::error_code ec;
  if (fs::is_regular_file(path, ec) || (fs::is_directory(path, ec) && !formats::find_containers(path.string()).empty())) {
    // A single file must be a container. The signature is looked at first, so any other file gets
    // a plain message and not an error from opening it as HDF5.
    if (fs::is_regular_file(path, ec) && !formats::has_hdf5_signature(path.string()))
      throw std::runtime_error(path.string() + " is neither a folder nor a container");
    return container_source(path);
  }
  return folder_source(path, recording);
}

// A name that no well has is refused, as POPULATIONS and WELLS refuse it.
void Source::check_names(const std::vector<std::string>& populations, const std::vector<std::string>& wells) const {
  // One check serves both lists; the member pointer says which half of a well's label to compare.
  const auto check = [&](const std::vector<std::string>& wanted, std::string WellLabel::*part, const char* what) {
    for (const std::string& name : wanted)
      if (std::none_of(this->wells().begin(), this->wells().end(), [&](const WellLabel& w) { return w.*part == name; })) {
        std::string known;
        std::set<std::string> seen;
        // Lists each known name once and stops after 20, so the message stays readable for a plate
        // with hundreds of wells.
        for (const WellLabel& w : this->wells())
          if (seen.insert(w.*part).second && seen.size() <= 20) known += (known.empty() ? "\"" : ", \"") + w.*part + "\"";
        throw std::runtime_error(std::string("no well of ") + this->what() + " has the " + what + " \"" + name +
                                 "\"; its " + what + "s: " + known);
      }
  };
  check(populations, &WellLabel::population, "population");
  check(wells, &WellLabel::id, "well");
}

// Works in three steps: decide which wells count, sort the events into blocks, then cut each block
// to the number wanted. Blocks that no event falls into are left out, and a selection without any
// block is an error.
std::vector<Block> select(const Source& source, const Selection& sel) {
  const std::vector<WellLabel>& wells = source.wells();
  // Without wells no event could match a name or belong to a population, so this is explained
  // before check_names() would complain about the name itself.
  if ((!sel.populations.empty() || !sel.wells.empty() || sel.by_population) && wells.empty())
    throw std::runtime_error(
        "the events have no wells to choose or group by (TIFF files name them only with --recording)");
  source.check_names(sel.populations, sel.wells);
  // Starts with every well chosen. Each filter that is given strikes wells out, so with both a
  // well must match a population and a well id.
  std::vector<char> chosen_well(wells.size(), 1);
  for (std::size_t w = 0; w < wells.size(); ++w) {
    if (!sel.populations.empty() &&
        std::find(sel.populations.begin(), sel.populations.end(), wells[w].population) == sel.populations.end())
      chosen_well[w] = 0;
    if (!sel.wells.empty() && std::find(sel.wells.begin(), sel.wells.end(), wells[w].id) == sel.wells.end())
      chosen_well[w] = 0;
  }
  // Matters for events without a well: they stay when nothing was asked for and drop out once a
  // population or well is named.
  const bool choosing = !sel.populations.empty() || !sel.wells.empty();

  // Blocks: one, or one per population in the order of the wells.
  std::vector<std::string> headings;
  std::map<std::string, std::size_t> block_of_population;
  std::vector<std::size_t> block_of_well(wells.size(), 0);
  if (sel.by_population) {
    for (std::size_t w = 0; w < wells.size(); ++w) {
      // headings.size() is the position the population gets if it is new, so blocks follow the
      // order in which populations first appear among the wells.
      auto [it, fresh] = block_of_population.emplace(wells[w].population, headings.size());
      if (fresh) headings.push_back(wells[w].population);
      block_of_well[w] = it->second;
    }
  } else {
    headings.push_back("");
  }
  // The position of the extra block for events without a well, after those of all populations.
  // Without grouping it is not used, as everything goes to block 0.
  const std::size_t no_population = headings.size();
  if (sel.by_population) headings.push_back("(no well)");

  std::vector<std::vector<std::size_t>> members(headings.size());
  for (std::size_t k = 0; k < source.size(); ++k) {
    const std::int64_t w = source.well(k);
    if (choosing && (w < 0 || !chosen_well[static_cast<std::size_t>(w)])) continue;
    members[!sel.by_population ? 0 : w < 0 ? no_population : block_of_well[static_cast<std::size_t>(w)]].push_back(k);
  }
  // Event index order (files without one after, as the source orders them).
  const auto order = [&](std::size_t a, std::size_t b) {
    // Compares index first and position last, so no two events tie and the unstable std::sort
    // gives one fixed result.
    const auto ia = source.event_index(a), ib = source.event_index(b);
    if (ia.has_value() != ib.has_value()) return ia.has_value();
    if (ia && *ia != *ib) return *ia < *ib;
    return a < b;
  };
  std::vector<Block> blocks;
  for (std::size_t b = 0; b < headings.size(); ++b) {
    std::vector<std::size_t>& m = members[b];
    if (m.empty()) continue;
    std::sort(m.begin(), m.end(), order);
    // The full count is stored before the list is cut; the heading later shows it as "n of count".
    Block block{headings[b], {}, m.size()};
    if (sel.sample) {
      // Seeded afresh for each block, so a population's sample does not change when other blocks
      // come or go. The list was sorted just above because the swaps depend on its starting order.
      std::mt19937_64 gen(sel.seed);
      const std::size_t n = std::min<std::uint64_t>(*sel.sample, m.size());
      // The first n steps of a Fisher-Yates shuffle: place i gets a random pick from places i to
      // the end, so no event is taken twice. At the last place below() is asked for a number under
      // 1 and returns 0.
      for (std::size_t i = 0; i < n; ++i) std::swap(m[i], m[i + below(gen, m.size() - i)]);
      m.resize(n);
      // The sample stands in the order it was drawn; it is shown in event order.
      std::sort(m.begin(), m.end(), order);
    } else {
      m.resize(std::min<std::uint64_t>(sel.events, m.size()));
    }
    block.rows = std::move(m);
    blocks.push_back(std::move(block));
  }
  if (blocks.empty())
    throw std::runtime_error(source.size() == 0 ? source.what() + " holds no events"
                                                : "no event of " + source.what() + " is of the wells chosen");
  return blocks;
}

// Reads all events, settles every size, and only then allocates and paints, so a picture that is
// too large is refused before its buffer exists. With shared_range one range per channel is used
// for all events; otherwise each page gets its own.
Picture draw(Source& source, const std::vector<Block>& blocks, const Style& style) {
  // The events' pages, read once and held while the picture is drawn.
  std::vector<EventPages> events;
  std::uint64_t values = 0;
  std::uint32_t max_rows = 0, max_cols = 0, max_pages = 0;
  for (const Block& b : blocks)
    for (std::size_t k : b.rows) {
      EventPages e = source.pages(k);
      values += e.data.size();
      if (values > kMaxValues) throw std::runtime_error("too many pixels to draw at once; draw fewer events");
      max_rows = std::max(max_rows, e.rows);
      max_cols = std::max(max_cols, e.cols);
      max_pages = std::max(max_pages, e.pages);
      events.push_back(std::move(e));
    }
  // Asked after the pages are read, because a folder learns its channel names and aspect from the
  // first file it reads.
  std::vector<std::string> names = source.channel_names();
  // Pads with empty names or drops surplus ones, so each page column has exactly one name.
  names.resize(max_pages);

  // Tile geometry: whole enlargements in the pixel's aspect.
  const double aspect = source.pixel_aspect();
  // Only one side is enlarged beyond the scale, so the smaller side keeps it. Scale 3 with aspect
  // 1.5 gives sx = round(4.5) = 5 and sy = 3; with aspect 0.5, sx = 3 and sy = 6.
  std::uint32_t sx = style.scale, sy = style.scale;
  if (aspect >= 1)
    sx = static_cast<std::uint32_t>(std::max(1.0, std::round(style.scale * aspect)));
  else
    sy = static_cast<std::uint32_t>(std::max(1.0, std::round(style.scale / aspect)));
  const std::uint64_t tile_w = std::uint64_t{max_cols} * sx, tile_h = std::uint64_t{max_rows} * sy;

  // Display ranges shared per channel.
  std::vector<Range> shared(max_pages);
  if (style.shared_range)
    for (std::uint32_t p = 0; p < max_pages; ++p) {
      std::vector<float> v;
      for (const EventPages& e : events)
        if (p < e.pages)
          for (std::size_t i = 0, n = std::size_t{e.rows} * e.cols; i < n; ++i)
            if (std::isfinite(e.page(p)[i])) v.push_back(e.page(p)[i]);
      // A channel without a single finite value keeps the empty range; quantile() must not be
      // called on an empty list.
      if (!v.empty()) {
        const double lo = quantile(v, kLowPercentile), hi = quantile(v, kHighPercentile);
        shared[p] = {lo, hi};
      }
    }

  // Layout. A column is as wide as its tiles, or as the channel's name
  // (up to kMaxLabelWidth, then the name wraps) and its range's two numbers
  // if those are wider; its tiles are centred in it.
  std::optional<Font> font;
  if (style.labels) font.emplace();
  // 0 without labels, which makes every height computed from it vanish as well.
  const std::uint32_t line = font ? font->line_height() : 0;
  const std::uint64_t gap = style.gap;
  const bool bars = font && style.shared_range;
  std::vector<std::string> lo_text(max_pages), hi_text(max_pages);
  std::vector<std::vector<std::string>> name_lines(max_pages);
  std::vector<std::uint64_t> col_w(max_pages, tile_w);
  std::size_t name_rows = 1;
  if (font)
    for (std::uint32_t p = 0; p < max_pages; ++p) {
      col_w[p] = std::max<std::uint64_t>(tile_w, std::min(font->width(names[p]), kMaxLabelWidth));
      if (bars) {
        lo_text[p] = number_text(shared[p].lo);
        hi_text[p] = number_text(shared[p].hi);
        // Room for both numbers, and two gaps more, so that the next
        // column's numbers do not read as this column's.
        col_w[p] = std::max<std::uint64_t>(col_w[p], font->width(lo_text[p]) + font->width(hi_text[p]) + 6 + 2 * gap);
      }
      name_lines[p] = wrap(*font, names[p], static_cast<std::uint32_t>(col_w[p]));
      name_rows = std::max(name_rows, name_lines[p].size());
    }
  // Each row's label: the event index (or the file's name), the well and
  // the population, each wrapped to the label column.
  const auto row_lines = [&](std::size_t k, std::uint32_t max_w) {
    // Runs twice per event: once with unlimited width to measure the label column, then with the
    // width found, to get the lines that are drawn.
    std::vector<std::string> out;
    const auto index = source.event_index(k);
    std::vector<std::string> parts{index ? "#" + std::to_string(*index) : source.name(k)};
    const std::int64_t w = source.well(k);
    if (w >= 0) {
      parts.push_back(source.wells()[static_cast<std::size_t>(w)].id);
      parts.push_back(source.wells()[static_cast<std::size_t>(w)].population);
    }
    for (const std::string& part : parts)
      for (std::string& l : wrap(*font, part, max_w)) out.push_back(std::move(l));
    return out;
  };
  std::uint64_t label_w = 0;
  std::uint32_t label_text_w = 0;
  if (font) {
    for (const Block& b : blocks)
      for (std::size_t k : b.rows)
        for (const std::string& l : row_lines(k, std::numeric_limits<std::uint32_t>::max()))
          label_text_w = std::max(label_text_w, font->width(l));
    label_text_w = std::min(label_text_w, kMaxLabelWidth);
    label_w = label_text_w + gap;
  }
  std::vector<std::vector<std::vector<std::string>>> labels_of(blocks.size());  // [block][row]
  std::vector<std::uint64_t> row_h_of;  // of each row drawn, in order
  for (std::size_t bi = 0; bi < blocks.size(); ++bi)
    for (std::size_t k : blocks[bi].rows) {
      labels_of[bi].push_back(font ? row_lines(k, label_text_w) : std::vector<std::string>{});
      // A row is as high as its tiles or its label, whichever needs more. Three label lines of 15
      // pixels beside a tile of 30 make a row of 45, with the tiles centred in it.
      row_h_of.push_back(std::max<std::uint64_t>(tile_h, labels_of[bi].back().size() * line));
    }
  const std::uint64_t x0 = gap + label_w;
  std::vector<std::uint64_t> col_x(max_pages);
  std::uint64_t width = x0;
  for (std::uint32_t p = 0; p < max_pages; ++p) {
    col_x[p] = width;
    width += col_w[p] + gap;
  }
  // A block's heading, its population with its counts, wraps to the
  // picture's width, which it widens up to 2 x kMaxLabelWidth.
  std::vector<std::string> heading_text(blocks.size());
  if (font)
    for (std::size_t bi = 0; bi < blocks.size(); ++bi)
      if (!blocks[bi].heading.empty()) {
        heading_text[bi] = blocks[bi].heading + ": " + std::to_string(blocks[bi].rows.size()) + " of " +
                           std::to_string(blocks[bi].of) + " events";
        // The width must be final before any heading is wrapped, so all headings widen it in this
        // loop and the next one wraps them.
        width = std::max<std::uint64_t>(width, 2 * gap + std::min(font->width(heading_text[bi]), 2 * kMaxLabelWidth));
      }
  std::vector<std::vector<std::string>> heading_lines(blocks.size());
  for (std::size_t bi = 0; bi < blocks.size(); ++bi)
    if (!heading_text[bi].empty())
      heading_lines[bi] = wrap(*font, heading_text[bi], static_cast<std::uint32_t>(width - 2 * gap));
  // Top to bottom: the channel names, all given the height of the tallest one, then two pixels,
  // the bar and the line with its numbers if ranges are shown, then a gap.
  const std::uint64_t header_h = font ? name_rows * line + (bars ? 2 + kBarHeight + line : 0) + gap : 0;
  std::uint64_t height = gap + header_h;
  for (std::size_t bi = 0; bi < blocks.size(); ++bi)
    height += (heading_lines[bi].empty() ? 0 : heading_lines[bi].size() * line + gap);
  for (std::uint64_t h : row_h_of) height += h + gap;
  // Each side is tested first, so by the time the product is formed both are at most 2^28 and it
  // cannot overflow 64 bits.
  if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels)
    throw std::runtime_error("the picture would be " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels; draw fewer events or use a smaller --scale");

  Picture pic;
  pic.width = static_cast<std::uint32_t>(width);
  pic.height = static_cast<std::uint32_t>(height);
  pic.pages = max_pages;
  pic.pix.assign(width * height, kBackground);
  nlohmann::json layout = {{"width", width}, {"height", height}, {"pixel_aspect", aspect},
                           {"enlargement", {sx, sy}}, {"shared_range", style.shared_range}};
  nlohmann::json channels = nlohmann::json::array(), tiles = nlohmann::json::array(), labels = nlohmann::json::array();
  // Every text fits where it is drawn; the layout says where, with its
  // whole width.
  const auto text = [&](std::uint64_t x, std::uint64_t y, const std::string& t, const char* role) {
    font->draw(pic.pix, pic.width, pic.height, static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), t);
    labels.push_back({{"text", t}, {"role", role}, {"x", x}, {"y", y}, {"w", font->width(t)}, {"h", line}});
  };

  // Header: the channel names, and under each the bar of its range.
  for (std::uint32_t p = 0; p < max_pages; ++p) {
    const std::uint64_t x = col_x[p];
    nlohmann::json ch = {{"page", p}, {"name", names[p]}, {"x", x}, {"w", col_w[p]}};
    if (style.shared_range) ch["range"] = {shared[p].lo, shared[p].hi};
    if (font) {
      for (std::size_t i = 0; i < name_lines[p].size(); ++i) {
        const std::uint32_t w = font->width(name_lines[p][i]);
        text(x + (w < col_w[p] ? (col_w[p] - w) / 2 : 0), gap + i * line, name_lines[p][i], "channel");
      }
      if (bars) {
        const std::uint32_t lw = font->width(lo_text[p]), hw = font->width(hi_text[p]);
        // The bar follows the tile's width up to 96 pixels, but is at least wide enough for both
        // numbers with 6 pixels between them. Numbers of 20 and 25 pixels over a tile of 30 give
        // max(30, 51) = 51.
        const std::uint64_t bar_w = std::min<std::uint64_t>(
            col_w[p], std::max<std::uint64_t>(std::min<std::uint64_t>(tile_w, 96), lw + hw + 6));
        const std::uint64_t by = gap + name_rows * line + 2;
        for (std::uint64_t bx = 0; bx < bar_w; ++bx) {
          // A ramp from 0 at the left end to 255 at the right, rounded to nearest. At width 96 the
          // last step is (95 x 255 + 47) / 95 = 255. A bar of one pixel would divide by zero and
          // is white.
          const auto g = static_cast<std::uint8_t>(bar_w > 1 ? (bx * 255 + (bar_w - 1) / 2) / (bar_w - 1) : 255);
          for (std::uint64_t yy = 0; yy < kBarHeight; ++yy) pic.pix[(by + yy) * width + x + bx] = g;
        }
        ch["bar"] = {{"x", x}, {"y", by}, {"w", bar_w}, {"h", kBarHeight}};
        text(x, by + kBarHeight, lo_text[p], "range");
        text(x + bar_w - hw, by + kBarHeight, hi_text[p], "range");
      }
    }
    channels.push_back(std::move(ch));
  }

  std::uint64_t y = gap + header_h;
  pic.header_end = static_cast<std::uint32_t>(y);
  // Counts rows across all blocks. events and row_h_of were filled by the same nested loops over
  // blocks and rows, so one counter finds both; a change to either order must be made in all of
  // them.
  std::size_t drawn = 0;
  nlohmann::json block_layout = nlohmann::json::array();
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    const Block& b = blocks[bi];
    nlohmann::json bl = {{"heading", b.heading}, {"events", b.rows.size()}, {"of", b.of}, {"y", y}};
    const std::uint64_t block_y = y;
    if (!heading_lines[bi].empty()) {
      for (const std::string& l : heading_lines[bi]) {
        text(gap, y, l, "heading");
        y += line;
      }
      y += gap;
    }
    for (std::size_t r = 0; r < b.rows.size(); ++r, ++drawn) {
      const std::size_t k = b.rows[r];
      const EventPages& e = events[drawn];
      const std::uint64_t row_h = row_h_of[drawn];
      std::uint64_t ly = y;
      for (const std::string& l : labels_of[bi][r]) {
        text(gap, ly, l, "row");
        ly += line;
      }
      // An event with fewer pages than the widest one leaves its last columns as background.
      for (std::uint32_t p = 0; p < e.pages; ++p) {
        const float* v = e.page(p);
        const std::size_t n = std::size_t{e.rows} * e.cols;
        const Range range = style.shared_range ? shared[p] : own_range(v, n);
        const std::uint64_t tx = col_x[p] + (col_w[p] - tile_w) / 2, ty = y + (row_h - tile_h) / 2;
        // The image centred in its tile; a smaller image is continued to
        // the tile's edges by repeating its outer rows and columns, which
        // hold its background, so no band of another grey shows.
        const std::uint64_t ox = (tile_w - std::uint64_t{e.cols} * sx) / 2, oy = (tile_h - std::uint64_t{e.rows} * sy) / 2;
        std::vector<std::uint8_t> gray_row(tile_w);
        // No source row has been turned into greys yet; -1 differs from every real row, so the
        // first pass fills gray_row.
        std::int64_t last_r = -1;
        for (std::uint64_t yy = 0; yy < tile_h; ++yy) {
          // The source row under output row yy, held within the image at both ends. For an image
          // of 2 rows in a tile of 4 at sy = 3, oy is 3: rows 0 to 5 show source row 0 and rows 6
          // to 11 show source row 1.
          const auto src = static_cast<std::int64_t>(
              std::min<std::uint64_t>(yy < oy ? 0 : (yy - oy) / sy, std::uint64_t{e.rows} - 1));
          // The sy output rows of one source row are identical, so the greys are computed once and
          // then copied.
          if (src != last_r) {
            for (std::uint64_t xx = 0; xx < tile_w; ++xx) {
              const std::uint64_t c = std::min<std::uint64_t>(xx < ox ? 0 : (xx - ox) / sx, std::uint64_t{e.cols} - 1);
              gray_row[xx] = range.gray(v[static_cast<std::size_t>(src) * e.cols + c]);
            }
            last_r = src;
          }
          std::copy(gray_row.begin(), gray_row.end(), &pic.pix[(ty + yy) * width + tx]);
        }
        const auto index = source.event_index(k);
        // x, y, w and h frame the image itself, while "tile" frames the whole cell with the
        // repeated edges around it.
        tiles.push_back({{"block", bi}, {"row", r}, {"page", p}, {"x", tx + ox}, {"y", ty + oy},
                         {"w", std::uint64_t{e.cols} * sx}, {"h", std::uint64_t{e.rows} * sy},
                         {"tile", {tx, ty, tile_w, tile_h}},
                         {"event_index", index ? nlohmann::json(*index) : nlohmann::json(nullptr)}});
      }
      y += row_h + gap;
    }
    // From the top of the block's heading to the gap after its last row. The next block starts
    // where this one ends, which lets block_picture() cut out whole rows.
    pic.block_rows.emplace_back(static_cast<std::uint32_t>(block_y), static_cast<std::uint32_t>(y));
    block_layout.push_back(std::move(bl));
  }
  layout["channels"] = std::move(channels);
  layout["blocks"] = std::move(block_layout);
  layout["tiles"] = std::move(tiles);
  layout["labels"] = std::move(labels);
  pic.layout_json = layout.dump(1);
  return pic;
}

// Makes a picture of the shared header and one block by copying pixel rows, without drawing again.
// A block number out of range throws from at(). layout_json is not filled, as its positions hold
// for the whole sheet.
Picture block_picture(const Picture& picture, std::size_t b) {
  const auto [first, end] = picture.block_rows.at(b);
  Picture out;
  out.width = picture.width;
  out.height = picture.header_end + (end - first);
  out.pages = picture.pages;
  out.header_end = picture.header_end;
  out.block_rows = {{picture.header_end, out.height}};
  // Widened before the multiplication, so the offset of a row is not computed in 32 bits.
  const auto row = [&](std::uint32_t y) { return picture.pix.begin() + std::ptrdiff_t{y} * picture.width; };
  out.pix.assign(row(0), row(picture.header_end));
  out.pix.insert(out.pix.end(), row(first), row(end));
  return out;
}

// ---------------------------------------------------------------------------
// Encoders.

namespace {

// libpng reports errors by longjmp back to the setjmp below. Only plain
// values live in this function's frame between the two, so nothing that
// needs a destructor is skipped.
void on_png_error(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  // The message is copied before the jump, into a string owned by png_bytes(), so it is still
  // there after the jump. This handler must not return: libpng expects control to leave it.
  err->assign(msg);
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}
void on_png_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Nothing to flush, as the output goes to a string in memory. A function is given so that libpng
// does not fall back on its own, which expects a stdio file.
void on_png_flush(png_structp) {}

bool encode_png(std::string* out, const std::uint8_t* pix, std::uint32_t w, std::uint32_t h, std::string* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, on_png_error, on_png_warning);
  // No error callback has run at this point, so err keeps the text that png_bytes() put there
  // beforehand.
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // setjmp returns 0 on the first pass; a libpng error later returns here with 1. png and info are
  // set before it and not changed until they are destroyed, so their values are still defined
  // after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, on_png_write, on_png_flush);
  // Fast over small: a sheet of a hundred events has tens of millions of
  // pixels, and trying every filter on every row at the default level
  // takes seconds. One filter (the row above: tiles repeat their rows) and
  // the fastest deflate level take a fraction of that, for files about a
  // fifth larger.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, pix + std::size_t{y} * w);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string png_bytes(const Picture& picture) {
  // The preset text covers failures that libpng reports only by a null pointer; a reported error
  // overwrites it.
  std::string out, err = "out of memory";
  if (!encode_png(&out, picture.pix.data(), picture.width, picture.height, &err))
    throw std::runtime_error("cannot encode PNG: " + err);
  return out;
}

void write_picture(const fs::path& path, const Picture& picture) {
  std::string bytes;
  if (path.extension() == ".pgm") {
    bytes = "P5\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    bytes.append(reinterpret_cast<const char*>(picture.pix.data()), picture.pix.size());
  } else {
    bytes = png_bytes(picture);
  }
  store::write_whole_file(path, bytes);
}

}  // namespace wfx::gallery
