// Multi-page TIFF encoding on top of libtiff, into memory.
//
// The whole file is built in a byte buffer and handed to the caller, who
// writes it with one system call (store/store.h). libtiff itself would
// write a file in many small pieces (header, directory, header again) and
// seek back and forth; building in memory keeps the file system out of it
// until the file is complete.
//
// Layout of what is produced: classic (32-bit offset) little-endian TIFF,
// one image file directory per page in page order, every page one
// uncompressed strip of 32-bit IEEE floats, one sample per pixel,
// PlanarConfiguration contiguous, PhotometricInterpretation MinIsBlack.
// libtiff writes all directories first; the pixels of every page follow,
// back to back in page order, from a 16-byte boundary to the end of the
// file:
//
//   header | IFD 0 (+ its values) | IFD 1 | ... | pad | pixels 0 | pixels 1 | ...
//
// When all pages have the same size, the file is also an ImageJ channel
// stack: the first page carries an ImageDescription
//
//   ImageJ=1.11a\nimages=K\nchannels=K\nmode=grayscale\nhyperstack=true\n
//
// and the ImageJ metadata tags with one channel label per page, the page's
// PageName. ImageJ takes a file described like this as K planes back to
// back from the first page's strip. Where it reads the directories one by
// one instead (ImageJ 1.53t does when the first page has an Orientation
// field, as ours have), it keeps the labels only if the pixels are
// contiguous. Either way the pixels must be contiguous and in page order.
// Other readers (tifffile, napari) take the same description to present the
// pages as one (channels, rows, columns) array with named channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/image.h"

typedef struct tiff TIFF;

namespace wfx {

// One tag that the writer adds to a page beyond the fixed ones.
struct TiffTagEntry {
  std::uint16_t tag;        // tag number
  std::uint16_t type;       // TIFF field type: 2 = ASCII, 3 = SHORT
  std::uint32_t count;      // number of values of that type
  std::uint16_t short_value = 0;  // the value for SHORT
  std::string ascii_value;        // the value for ASCII, without its NUL
  bool write_once = false;
};

}  // namespace wfx

namespace wfx::tiff {

// ImageJ's private TIFF tags: a list of byte counts, and the metadata blob
// those counts divide into a header and entries (here, channel labels).
inline constexpr std::uint16_t kIJMetadataByteCounts = 50838;
inline constexpr std::uint16_t kIJMetadata = 50839;

// libtiff reports through process-wide handlers that print to the error
// stream by default. This installs ours, once per process, which drop
// everything (an encoder's handle has handlers of its own, which keep the
// text of an error in the encoder for the failing call to raise). It also
// installs the tag extender (chained to any extender installed before) that
// registers the ImageJ tags with libtiff for the encoder's handles. Safe to
// call repeatedly.
void install_error_handlers();

// Fields of one page besides its pixels.
struct PageFields {
  double x_resolution = 0;
  double y_resolution = 0;
  std::string_view software;
  std::vector<TiffTagEntry> extra;  // applied with TIFFSetField by tag number
};

struct ImageJFields;  // the first page's ImageJ fields, built by close()

// What one encoder leaves for the next: the extra tags libtiff was found
// to know with their types (asked once each), and the directories of the
// last file that libtiff laid out. Files whose pages have the same fields
// and sizes, rows aside, have the same directories but for the rows, so
// the next such file is laid out from them without libtiff; the bytes are
// the same. Owned by the encoders' user, one for each thread that encodes:
// the encoders of one thread share it, threads never do.
class EncoderMemory {
 public:
  // Drops the directories, so that the next file is laid out by libtiff
  // afresh.
  void forget_layout() {
    layout_key_.clear();
    layout_bytes_.clear();
  }

 private:
  friend class MultipageEncoder;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> known_tags_;
  // Every input of the directories except the rows, and on which side of
  // 65536 they lie (that decides the entries' type); empty: none kept.
  std::string layout_key_;
  std::vector<std::uint8_t> layout_bytes_;
};

// Collects pages and builds the file in `out` (cleared first; its capacity
// is kept, so one buffer serves a whole batch). `write_page` records a page
// and checks its fields; `close` lays out the file: every directory first,
// then all pixels. Destroying an encoder that was not closed abandons the
// buffer's content. Errors are InternalError with libtiff's message; running
// out of memory is std::bad_alloc.
class MultipageEncoder {
 public:
  // `expected_bytes` is a hint for the buffer's size; `memory` must
  // outlive the encoder.
  MultipageEncoder(std::vector<std::uint8_t>& out, std::size_t expected_bytes, EncoderMemory& memory);
  ~MultipageEncoder();
  MultipageEncoder(const MultipageEncoder&) = delete;
  MultipageEncoder& operator=(const MultipageEncoder&) = delete;

  // Appends one page of rows x cols floats, row by row from the top. The
  // pixels are copied into the file by `close`, not here: they must stay
  // valid and unchanged until then. Fields libtiff does not know, of the
  // wrong type or malformed are refused here; a value libtiff itself
  // refuses is reported by `close`.
  void write_page(const float* pixels, std::uint32_t rows, std::uint32_t cols, const PageFields& fields);
  // Completes the file. The TIFF handle is released on every path.
  void close();
  // Whether close laid the file out from the directories of an earlier
  // file (see EncoderMemory) rather than through libtiff.
  bool reused_layout() const { return reused_layout_; }

  // Backing store of the in-memory file; public only for libtiff's callbacks.
  struct Stream {
    std::vector<std::uint8_t>* bytes = nullptr;
    std::uint64_t pos = 0;
    bool out_of_memory = false;
    bool opening = false;  // while the handle is opened (its first directory is set up)
    std::string error;     // libtiff's last error on the handle
  };

 private:
  struct Page {
    const float* pixels;
    std::uint32_t rows, cols;
    double x_resolution, y_resolution;
    std::string software;
    std::vector<TiffTagEntry> extra;  // only the entries that stand on this page
  };

  void open_handle();
  void check_extra(const TiffTagEntry& entry);
  void apply_extra(const TiffTagEntry& entry);
  std::string layout_key() const;
  void write_directory(const Page& page, const ImageJFields* imagej);
  [[noreturn]] void fail(const std::string& what);

  Stream stream_;
  EncoderMemory& memory_;
  TIFF* tif_ = nullptr;
  bool closed_ = false;
  bool reused_layout_ = false;
  std::vector<Page> pages_;
};

// Bytes a file of these pages takes, header, directories and the channel
// labels included, as a generous estimate for reserving the buffer.
// `text_bytes` is the length of all page names together.
std::size_t estimated_file_size(std::size_t pages, std::size_t page_bytes, std::size_t text_bytes);

// The file of one event's image: page p is the image's page p, named after
// channel p, with the resolution and software given, as the TIFF sink
// writes it (and make-recording its ground truth). Raises InternalError or
// FormatError for an image whose shape does not fit the channels or a
// classic TIFF file, before anything is encoded.
void encode_pages(const MultipageImage& image, const std::vector<std::string>& channel_names,
                  std::pair<double, double> resolution, std::string_view software, std::vector<std::uint8_t>& bytes,
                  EncoderMemory& memory);

}  // namespace wfx::tiff

namespace wfx {

// The two extra tags of page `page`: Orientation 1, then PageName.
std::vector<TiffTagEntry> page_tags(const std::vector<std::string>& channel_names, std::size_t page);

}  // namespace wfx
