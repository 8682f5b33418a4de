// Labelled galleries of events, for contact-sheet and waveform-report: one
// row per event, one column per image channel, the channel names over the
// columns, the event index, well and population at the start of each row,
// and a block with a heading per population when asked.
//
// Events come from an images folder (TIFF files), from containers
// (OUTPUT=hdf5) or from a recording, imaged on the spot as the extraction
// images it; the three give the same picture of the same events.
//
// How a picture is drawn:
//  - Pixel aspect. A pixel of the images is 4 x pixelAspectRatio times as
//    wide as it is high (the pages' resolution pair says so), so tiles are
//    enlarged by whole factors that keep that ratio as closely as they can.
//  - Rows of one height. Events have different numbers of rows; every tile
//    is as high as the tallest, and a shorter image is centred in it and
//    continued to its edges by repeating its outer rows (and columns), which
//    hold its background, so that no band of another grey shows.
//  - Display ranges. By default every channel has one range for all the
//    events drawn: from the 0.5th to the 99.5th percentile of its finite
//    values, so that a few hot pixels do not darken the rest and the
//    brightness of two cells can be compared. A small bar under the
//    channel's name shows the range. With `each`, each tile is stretched to
//    its own finite range instead (NaN and -inf black, +inf white).
//  - Text is drawn with FreeType from the DejaVu Sans font that Debian's
//    fonts-dejavu-core installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wfx::gallery {

// A well: its id and population name, as the metadata writes them.
struct WellLabel {
  std::string id, population;
};

// One event's pages: float32, page after page, each rows x cols.
struct EventPages {
  std::uint32_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;
  const float* page(std::size_t p) const { return data.data() + p * std::size_t{rows} * cols; }
};

// Where a gallery's events come from. The candidates are every event the
// source holds (their labels only); pages are read for the events drawn.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t size() const = 0;
  // The event index of candidate k: the number that ends a file's name, or
  // none for a file whose name ends in no number.
  virtual std::optional<std::uint64_t> event_index(std::size_t k) const = 0;
  // What names candidate k without an event index (the file's path).
  virtual std::string name(std::size_t) const { return ""; }
  // The well of candidate k in wells(), or -1 when no well lists it.
  virtual std::int64_t well(std::size_t k) const = 0;
  virtual const std::vector<WellLabel>& wells() const = 0;
  virtual EventPages pages(std::size_t k) = 0;
  // The image channels' names in page order (of the first event drawn, for
  // files that carry their own).
  virtual std::vector<std::string> channel_names() = 0;
  // How many times as wide as high a pixel is.
  virtual double pixel_aspect() = 0;
  // "the recording R", "the images I", for messages.
  virtual std::string what() const = 0;
  // Raises for a population or well name that none of the wells has.
  virtual void check_names(const std::vector<std::string>& populations, const std::vector<std::string>& wells) const;
};

// The TIFF files under a folder (recursively). With `recording`, each
// file's well and population are those the recording gives its event index.
std::unique_ptr<Source> folder_source(const std::filesystem::path& folder, const std::string& recording = "");
// The containers that `path` names (a container, or a folder of them).
std::unique_ptr<Source> container_source(const std::filesystem::path& path);
// The events of a recording, imaged on the spot.
std::unique_ptr<Source> recording_source(const std::string& path);
// A folder of containers, a container, or else a folder of TIFF files.
std::unique_ptr<Source> images_source(const std::filesystem::path& path, const std::string& recording = "");

// Which events a gallery draws.
struct Selection {
  std::vector<std::string> populations, wells;  // empty: any
  bool by_population = false;  // a block per population, in the order of first appearance
  std::uint64_t events = 10;   // the first K by event index (per block)
  std::optional<std::uint64_t> sample;  // or a random sample of N (per block)
  std::uint64_t seed = 1;
};

struct Block {
  std::string heading;            // empty: no heading
  std::vector<std::size_t> rows;  // candidates of the source, in event index order
  std::uint64_t of = 0;           // candidates of the block before the sample
};

// The blocks of events to draw. Raises std::runtime_error when a name of
// the selection is not one of the source's or nothing is left.
std::vector<Block> select(const Source& source, const Selection& selection);

struct Style {
  std::uint32_t scale = 2;  // enlargement of the narrower pixel side
  std::uint32_t gap = 4;
  bool shared_range = true;  // false: each tile stretched to its own range
  bool labels = true;
};

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pix;  // grayscale, row by row
  std::uint32_t pages = 0;        // columns of tiles
  std::string layout_json;        // where everything was drawn
  // The rows of the picture above the first block (the channels' names and
  // bars), and those of each block, its heading included.
  std::uint32_t header_end = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> block_rows;  // [first, end)
};

// The picture of block b alone: the header and that block's rows, with the
// ranges of the whole picture, so that blocks drawn together compare.
Picture block_picture(const Picture& picture, std::size_t b);

// Draws the blocks. Raises std::runtime_error when the picture would
// exceed 2^28 pixels.
Picture draw(Source& source, const std::vector<Block>& blocks, const Style& style);

std::string png_bytes(const Picture& picture);
// Writes PNG, or binary PGM when the name ends in ".pgm".
void write_picture(const std::filesystem::path& path, const Picture& picture);

}  // namespace wfx::gallery
