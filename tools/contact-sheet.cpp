// contact-sheet: one picture of the first events of an images folder, or
// of a recording (--recording, imaged on the spot with the extraction's own
// reconstruction, so the picture is the one its TIFF files would give).
//
// Reads the multi-page float32 TIFF files under a folder (recursively; the
// K with the lowest event indexes, the number that ends an extracted file's
// name, then files without one in the order of their paths) and lays
// them out as one grayscale image: one row per file (event), one column per
// page (image channel), a gap between tiles. Each page is stretched to its
// own range: its smallest finite value becomes black, its largest white.
// NaN shows as black, +inf as white, -inf as black; a page whose finite
// values are all equal shows black. Tiles are enlarged by a whole factor,
// since the images are small (tens of rows by about a hundred columns).
//
// The picture is written as PNG, or as binary PGM when the output name ends
// in ".pgm" (handy for scripts and tests that want the pixels back).
#include <getopt.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "imaging/reconstructor.h"
#include "reader/choice.h"
#include "reader/recording.h"
#include "tools/command_line.h"

namespace fs = std::filesystem;

namespace {

using wfx::tools::parse_uint;
using wfx::tools::UsageError;

constexpr std::uint8_t kBackground = 64;                  // gaps and unused parts of tiles
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;  // largest sheet we agree to draw

struct Options {
  std::uint64_t events = 10;
  std::uint32_t scale = 2;
  std::uint32_t gap = 4;
  fs::path input, output;
  // --recording: the events of a recording instead of a folder's files.
  std::optional<std::string> recording;
  std::string population, well;  // comma-separated names; empty: no choice
};

constexpr const char* kUsage = R"(Usage: contact-sheet [options] IMAGES_DIR OUTPUT.png
       contact-sheet [options] --output OUTPUT.png IMAGES_DIR
       contact-sheet [options] --recording REC [--population P] [--well W] OUTPUT.png

Draws the first events of an images folder as one grayscale picture: one row
per TIFF file, one column per page, each page stretched to its own value
range; NaN shows black. The first events are those with the lowest event
indexes, the number at the end of a file name (name_00000042.tiff), taken
from every folder below IMAGES_DIR; files whose names end in no number come
after them, in the order of their paths. Writes PNG, or binary PGM when
OUTPUT ends in .pgm.

With --recording, the events are taken from the recording itself, in
position order, and imaged as the extraction images them (no TIFF files in
between): the same picture as from a folder the extraction wrote. Of those,
--population and --well keep the events of the wells with these population
names and well ids (comma-separated lists, as POPULATIONS and WELLS of the
properties file).

Options:
  --output P   the picture to write (instead of the second argument)
  --events K   files to draw (default 10)
  --scale F    enlarge every tile F times in both directions (default 2)
  --gap G      pixels between tiles (default 4)
  --recording REC   draw the events of this recording
  --population P    with --recording: only events of population(s) P
  --well W          with --recording: only events of well(s) W
  --help       show this help
)";

std::optional<Options> parse_options(int argc, char** argv) {
  enum Id { kEvents = 1000, kScale, kGap, kOutput, kHelp, kRecording, kPopulation, kWell };
  static const option longopts[] = {
      {"events", required_argument, nullptr, kEvents},         {"scale", required_argument, nullptr, kScale},
      {"gap", required_argument, nullptr, kGap},               {"output", required_argument, nullptr, kOutput},
      {"help", no_argument, nullptr, kHelp},                   {"recording", required_argument, nullptr, kRecording},
      {"population", required_argument, nullptr, kPopulation}, {"well", required_argument, nullptr, kWell},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  int id;
  while ((id = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    const std::string_view arg = optarg ? optarg : "";
    switch (id) {
      case kEvents: o.events = parse_uint(arg, "--events", 1, 1'000'000); break;
      case kScale: o.scale = static_cast<std::uint32_t>(parse_uint(arg, "--scale", 1, 64)); break;
      case kGap: o.gap = static_cast<std::uint32_t>(parse_uint(arg, "--gap", 0, 1000)); break;
      case kOutput: o.output = std::string(arg); break;
      case kRecording: o.recording = std::string(arg); break;
      case kPopulation: o.population = std::string(arg); break;
      case kWell: o.well = std::string(arg); break;
      case kHelp: std::cout << kUsage; return std::nullopt;
      default: throw UsageError(std::string("unknown option or missing value: ") + argv[optind - 1]);
    }
  }
  if (o.recording) {
    if (o.recording->empty()) throw UsageError("--recording: the recording's name is empty");
    const int wanted = o.output.empty() ? 1 : 0;
    if (argc - optind != wanted)
      throw UsageError(wanted == 1 ? "expected OUTPUT (and no IMAGES_DIR with --recording)"
                                   : "no IMAGES_DIR with --recording");
    if (wanted == 1) o.output = argv[optind];
    if (o.output.empty()) throw UsageError("the output name is empty");
    return o;
  }
  if (!o.population.empty() || !o.well.empty()) throw UsageError("--population and --well need --recording");
  const int wanted = o.output.empty() ? 2 : 1;
  if (argc - optind != wanted) throw UsageError(wanted == 2 ? "expected IMAGES_DIR and OUTPUT" : "expected IMAGES_DIR");
  o.input = argv[optind];
  if (wanted == 2) o.output = argv[optind + 1];
  if (o.output.empty()) throw UsageError("the output name is empty");
  return o;
}

// ---------------------------------------------------------------------------
// TIFF reading. libtiff reports problems through process-wide handlers; we
// keep the last error message and stay quiet otherwise.

std::string g_tiff_error;

void on_tiff_error(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  g_tiff_error = (module ? std::string(module) + ": " : std::string()) + buf;
}
void on_tiff_warning(const char*, const char*, va_list) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr open_tiff(const fs::path& p) {
  g_tiff_error.clear();
  TiffPtr t(TIFFOpen(p.c_str(), "r"));
  if (!t) throw std::runtime_error("cannot read " + p.string() + (g_tiff_error.empty() ? "" : ": " + g_tiff_error));
  return t;
}

struct PageSize {
  std::uint32_t rows, cols;
};

// The current page's size, after checking that it holds one float32 sample
// per pixel in strips.
PageSize check_page(TIFF* t, const fs::path& p) {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 0, spp = 1, fmt = SAMPLEFORMAT_UINT;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
  if (bps != 32 || spp != 1 || fmt != SAMPLEFORMAT_IEEEFP || TIFFIsTiled(t))
    throw std::runtime_error(p.string() + ": page " + std::to_string(TIFFCurrentDirectory(t)) +
                             " is not a single-channel float32 image in strips");
  if (w == 0 || h == 0 || w > 65535 || h > 65535)
    throw std::runtime_error(p.string() + ": page size " + std::to_string(w) + " x " + std::to_string(h) +
                             " is out of range");
  return {h, w};
}

std::vector<float> read_page(TIFF* t, const fs::path& p, PageSize size) {
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) != std::uint64_t{size.cols} * sizeof(float))
    throw std::runtime_error(p.string() + ": unexpected scanline size");
  std::vector<float> page(std::size_t{size.rows} * size.cols);
  for (std::uint32_t r = 0; r < size.rows; ++r)
    if (TIFFReadScanline(t, page.data() + std::size_t{r} * size.cols, r) != 1)
      throw std::runtime_error("cannot read " + p.string() + ": " + g_tiff_error);
  return page;
}

bool is_tiff_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tif" || ext == ".tiff";
}

// The event index that ends an extracted file's name (run_A01_P1_00000042.tiff
// gives 42), or none when the name ends in no number after an underscore.
std::optional<std::uint64_t> event_index_of(const fs::path& p) {
  const std::string stem = p.stem().string();
  const auto underscore = stem.rfind('_');
  const std::string_view digits = underscore == std::string::npos ? std::string_view(stem)
                                                                   : std::string_view(stem).substr(underscore + 1);
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(digits));
}

// A file found under the folder: files with an event index first, by index,
// then by path relative to the folder.
struct Candidate {
  std::optional<std::uint64_t> index;
  std::string relative;
  fs::path path;
  bool operator<(const Candidate& o) const {
    if (index.has_value() != o.index.has_value()) return index.has_value();
    if (index != o.index) return *index < *o.index;
    return relative < o.relative;
  }
};

// ---------------------------------------------------------------------------
// Encoders.

void write_pgm(const fs::path& path, const std::vector<std::uint8_t>& pix, std::uint32_t w, std::uint32_t h) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  if (std::fwrite(head.data(), 1, head.size(), f.get()) != head.size() ||
      std::fwrite(pix.data(), 1, pix.size(), f.get()) != pix.size() || std::fclose(f.release()) != 0)
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// libpng reports errors by longjmp back to the setjmp below. Only plain
// values live in this function's frame between the two, so nothing that
// needs a destructor is skipped.
void on_png_error(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  err->assign(msg);
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

bool encode_png(std::FILE* f, const std::uint8_t* pix, std::uint32_t w, std::uint32_t h, std::string* err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, on_png_error, on_png_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, pix + std::size_t{y} * w);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void write_png(const fs::path& path, const std::vector<std::uint8_t>& pix, std::uint32_t w, std::uint32_t h) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  std::string err = "out of memory";
  const bool ok = encode_png(f, pix.data(), w, h, &err);
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    std::error_code ec;
    fs::remove(path, ec);
    throw std::runtime_error("cannot write " + path.string() + ": " + (ok ? std::strerror(errno) : err));
  }
}

// ---------------------------------------------------------------------------

// Draws one page into its tile: stretched to the page's finite range and
// enlarged `scale` times.
void draw_page(const std::vector<float>& page, PageSize size, std::uint32_t scale, std::uint8_t* tile,
               std::size_t stride) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (float v : page)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  const double range = hi > lo ? static_cast<double>(hi) - lo : 0.0;
  for (std::uint32_t r = 0; r < size.rows; ++r)
    for (std::uint32_t c = 0; c < size.cols; ++c) {
      const float v = page[std::size_t{r} * size.cols + c];
      std::uint8_t g = 0;
      if (std::isnan(v) || v == -std::numeric_limits<float>::infinity()) {
        g = 0;
      } else if (v == std::numeric_limits<float>::infinity()) {
        g = 255;
      } else if (range > 0) {
        g = static_cast<std::uint8_t>(std::lround((static_cast<double>(v) - lo) / range * 255.0));
      }
      for (std::uint32_t dy = 0; dy < scale; ++dy) {
        std::uint8_t* row = tile + (std::size_t{r} * scale + dy) * stride + std::size_t{c} * scale;
        std::fill(row, row + scale, g);
      }
    }
}

// Where the sheet's events come from: a folder's TIFF files or a
// recording's events. Each event is visited twice, once for the sizes of
// its pages (which decide the grid) and once to draw them, so that no more
// than one event's pages are held at a time.
class Events {
 public:
  virtual ~Events() = default;
  virtual std::size_t size() const = 0;
  virtual std::vector<PageSize> sizes(std::size_t event) = 0;
  // Calls `draw` for each page of the event, in page order.
  virtual void pages(std::size_t event, const std::function<void(const std::vector<float>&, PageSize)>& draw) = 0;
};

// The first K files under a folder (see the usage).
class FolderEvents : public Events {
 public:
  FolderEvents(const fs::path& folder, std::uint64_t k) {
    if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
    // Each file's sort key is made once, without asking the file system:
    // comparing paths with fs::relative resolved both paths in every
    // comparison (readlink and getcwd calls by the million for a run's folder).
    std::vector<Candidate> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && is_tiff_name(e.path()))
        found.push_back({event_index_of(e.path()), e.path().lexically_relative(folder).generic_string(), e.path()});
    if (found.empty()) throw std::runtime_error("no TIFF files under " + folder.string());
    const auto first = found.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, found.size()));
    std::partial_sort(found.begin(), first, found.end());
    for (auto it = found.begin(); it != first; ++it) files_.push_back(std::move(it->path));
  }
  std::size_t size() const override { return files_.size(); }
  std::vector<PageSize> sizes(std::size_t event) override {
    const fs::path& p = files_[event];
    TiffPtr t = open_tiff(p);
    std::vector<PageSize> out;
    do {
      out.push_back(check_page(t.get(), p));
      if (out.size() > 1024) throw std::runtime_error(p.string() + ": more than 1024 pages");
    } while (TIFFReadDirectory(t.get()));
    return out;
  }
  void pages(std::size_t event, const std::function<void(const std::vector<float>&, PageSize)>& draw) override {
    const fs::path& p = files_[event];
    TiffPtr t = open_tiff(p);
    do {
      const PageSize s = check_page(t.get(), p);
      draw(read_page(t.get(), p, s), s);
    } while (TIFFReadDirectory(t.get()));
  }

 private:
  std::vector<fs::path> files_;
};

// The first K chosen events of a recording, in position order, imaged as
// the extraction images them.
class RecordingEvents : public Events {
 public:
  RecordingEvents(const std::string& path, std::uint64_t k, const std::string& population, const std::string& well)
      : recording_(path, std::cerr), reconstructor_(recording_.settings()) {
    const wfx::EventChoice choice(recording_, wfx::split_names(population), wfx::split_names(well), "--population",
                                  "--well");
    for (std::uint64_t p = 0; p < recording_.num_events() && events_.size() < k; ++p) {
      const wfx::Event e = *recording_.at_position(static_cast<std::int64_t>(p));
      if (choice.chosen(e)) events_.push_back(e);
    }
    if (events_.empty())
      throw std::runtime_error(choice.all() ? "the recording " + path + " holds no events"
                                            : "no event of the recording " + path + " is of the wells chosen");
  }
  std::size_t size() const override { return events_.size(); }
  std::vector<PageSize> sizes(std::size_t event) override {
    image(event);
    if (image_.rows > 65535 || image_.cols > 65535 || image_.pages > 1024)
      throw std::runtime_error("event at position " + std::to_string(events_[event].position) + ": image of " +
                               std::to_string(image_.pages) + " pages of " + std::to_string(image_.rows) + " x " +
                               std::to_string(image_.cols) + " is out of range");
    return std::vector<PageSize>(image_.pages, page_size());
  }
  void pages(std::size_t event, const std::function<void(const std::vector<float>&, PageSize)>& draw) override {
    image(event);
    for (std::size_t p = 0; p < image_.pages; ++p) {
      const float* first = image_.page(p);
      draw(std::vector<float>(first, first + image_.rows * image_.cols), page_size());
    }
  }

 private:
  void image(std::size_t event) {
    const wfx::Event& e = events_[event];
    try {
      reconstructor_.reconstruct(recording_.read_payload(e), image_);
    } catch (const wfx::Error& error) {
      throw std::runtime_error("event at position " + std::to_string(e.position) + " (id " + std::to_string(e.id) +
                               "): " + error.kind() + ": " + error.what());
    }
  }
  PageSize page_size() const {
    return {static_cast<std::uint32_t>(image_.rows), static_cast<std::uint32_t>(image_.cols)};
  }

  wfx::Recording recording_;
  wfx::Reconstructor reconstructor_;
  std::vector<wfx::Event> events_;
  wfx::MultipageImage image_;
};

int run(const Options& o) {
  TIFFSetErrorHandler(on_tiff_error);
  TIFFSetWarningHandler(on_tiff_warning);

  std::unique_ptr<Events> events;
  if (o.recording)
    events = std::make_unique<RecordingEvents>(*o.recording, o.events, o.population, o.well);
  else
    events = std::make_unique<FolderEvents>(o.input, o.events);

  // First pass: the largest page and the most pages decide the grid.
  std::uint32_t max_rows = 0, max_cols = 0, max_pages = 0;
  for (std::size_t e = 0; e < events->size(); ++e) {
    const std::vector<PageSize> sizes = events->sizes(e);
    for (const PageSize& s : sizes) {
      max_rows = std::max(max_rows, s.rows);
      max_cols = std::max(max_cols, s.cols);
    }
    max_pages = std::max(max_pages, static_cast<std::uint32_t>(sizes.size()));
  }
  const std::uint64_t tile_w = std::uint64_t{max_cols} * o.scale, tile_h = std::uint64_t{max_rows} * o.scale;
  const std::uint64_t width = max_pages * tile_w + (max_pages + 1) * std::uint64_t{o.gap};
  const std::uint64_t height = events->size() * tile_h + (events->size() + 1) * std::uint64_t{o.gap};
  if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels)
    throw std::runtime_error("the sheet would be " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels; use fewer --events or a smaller --scale");

  // Second pass: draw every page into its tile.
  std::vector<std::uint8_t> pix(width * height, kBackground);
  for (std::size_t row = 0; row < events->size(); ++row) {
    std::uint32_t col = 0;
    events->pages(row, [&](const std::vector<float>& page, PageSize s) {
      const std::size_t x = o.gap + col * (tile_w + o.gap), y = o.gap + row * (tile_h + o.gap);
      draw_page(page, s, o.scale, &pix[y * width + x], width);
      ++col;
    });
  }

  const auto w32 = static_cast<std::uint32_t>(width), h32 = static_cast<std::uint32_t>(height);
  if (o.output.extension() == ".pgm")
    write_pgm(o.output, pix, w32, h32);
  else
    write_png(o.output, pix, w32, h32);
  std::cout << "Wrote a contact sheet of " << events->size() << " events x " << max_pages << " pages (" << width
            << " x " << height << " pixels) to " << o.output.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<Options> o = parse_options(argc, argv);
    if (!o) return 0;
    return run(*o);
  } catch (const UsageError& e) {
    std::cerr << "contact-sheet: " << e.what() << "\n(see contact-sheet --help)\n";
    return 2;
  } catch (const wfx::Error& e) {
    // A recording that does not open, or a name it does not have: the kind
    // and message that the extraction's report would show.
    std::cerr << "contact-sheet: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "contact-sheet: " << e.what() << "\n";
    return 1;
  }
}
