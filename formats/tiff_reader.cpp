#include "formats/tiff_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "common/errors.h"
#include "formats/naming.h"

namespace wfx::tiff {

namespace {

// libtiff reports problems through a handler; each open file has its own,
// which keeps the first error (the cause; later ones follow from it), so
// that reads on several threads do not mix their messages. Warnings (an
// unknown tag, say) are not failures.
struct Messages {
  std::string error;
};

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = (module && *module ? std::string(module) + ": " : std::string()) + buf;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// The largest single block libtiff may allocate for one file: far above
// what a strip of an event image needs, far below what a damaged count in
// a directory would ask for.
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t{256} << 20;

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {
    // The file's size, and whether it opens at all: a file that is not
    // there is an IOError, one that is not a TIFF a FormatError.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IOError(path, "cannot open \"" + path + "\"", errno);
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw IOError(path, "cannot read \"" + path + "\"", err);
    size_ = static_cast<std::uint64_t>(st.st_size);

    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                               TIFFOpenOptionsFree);
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &messages_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &messages_);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibraryAllocation);
    // "m": read, not map: a file cut short while it is read gives a short
    // read, not a signal.
    tif_.reset(TIFFOpenExt(path.c_str(), "rm", options.get()));
    if (!tif_) fail("is not a TIFF file that can be read");
  }

  ReadImage read() {
    ReadImage out;
    MultipageImage& img = out.image;
    float xres = 0, yres = 0;
    if (TIFFGetField(tif_.get(), TIFFTAG_XRESOLUTION, &xres) == 1 &&
        TIFFGetField(tif_.get(), TIFFTAG_YRESOLUTION, &yres) == 1)
      out.resolution = std::make_pair(static_cast<double>(xres), static_cast<double>(yres));
    do {
      if (img.pages == kMaxPages) fail("has more than " + std::to_string(kMaxPages) + " pages");
      const auto [rows, cols] = check_page(img.pages);
      if (img.pages == 0) {
        img.rows = rows;
        img.cols = cols;
      } else if (rows != img.rows || cols != img.cols) {
        fail("its pages differ in size (page " + std::to_string(img.pages) + " is " + std::to_string(cols) + " x " +
             std::to_string(rows) + ", page 0 " + std::to_string(img.cols) + " x " + std::to_string(img.rows) + ")");
      }
      const std::size_t at = img.data.size();
      img.data.resize(at + rows * cols);
      for (std::uint32_t r = 0; r < rows; ++r)
        if (TIFFReadScanline(tif_.get(), img.data.data() + at + r * cols, r) != 1)
          fail("page " + std::to_string(img.pages) + " cannot be read");
      char* name = nullptr;
      out.page_names.push_back(TIFFGetField(tif_.get(), TIFFTAG_PAGENAME, &name) == 1 && name ? name : "");
      ++img.pages;
      // The last page is the one whose directory names no next one. A next
      // one that cannot be read (beyond the end, damaged, or one read
      // before: a loop) is an error, not the end of the pages.
      if (TIFFLastDirectory(tif_.get())) break;
      if (!TIFFReadDirectory(tif_.get())) fail("page " + std::to_string(img.pages) + " cannot be read");
    } while (true);
    return out;
  }

 private:
  // The current page's rows and columns, after checking that it holds one
  // float32 sample per pixel in strips that the file holds.
  std::pair<std::size_t, std::size_t> check_page(std::size_t page) {
    TIFF* t = tif_.get();
    const std::string which = "page " + std::to_string(page);
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 0, spp = 1, fmt = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    if (bps != 32 || spp != 1 || fmt != SAMPLEFORMAT_IEEEFP || TIFFIsTiled(t))
      fail(which + " is not a single-channel float32 image in strips");
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
      fail(which + " has a size of " + std::to_string(w) + " x " + std::to_string(h) + ", outside 1.." +
           std::to_string(kMaxSide));
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) != std::uint64_t{w} * sizeof(float))
      fail(which + " has rows of an unexpected size");
    // What its strips hold in the file, before memory is set aside for it.
    const std::uint64_t needed = std::uint64_t{w} * h * sizeof(float);
    std::uint64_t held = 0;
    const std::uint32_t strips = TIFFNumberOfStrips(t);
    for (std::uint32_t s = 0; s < strips; ++s) {
      int err = 0;
      const std::uint64_t offset = TIFFGetStrileOffsetWithErr(t, s, &err);
      const std::uint64_t bytes = err ? 0 : TIFFGetStrileByteCountWithErr(t, s, &err);
      if (err || offset > size_ || bytes > size_ - offset)
        fail(which + " is cut short: its strip " + std::to_string(s) + " lies beyond the file's " +
             std::to_string(size_) + " bytes");
      held += bytes;
    }
    if (compression == COMPRESSION_NONE ? held < needed : held == 0 || needed / kMaxUnpacking > held)
      fail(which + " is cut short: its " + std::to_string(w) + " x " + std::to_string(h) +
           " pixels need more than the " + std::to_string(held) + " bytes its strips hold");
    return {h, w};
  }

  [[noreturn]] void fail(const std::string& what) {
    throw FormatError({path_}, "\"" + path_ + "\": " + what + (messages_.error.empty() ? "" : " (" + messages_.error + ")"));
  }

  std::string path_;
  std::uint64_t size_ = 0;
  Messages messages_;
  std::unique_ptr<TIFF, TiffCloser> tif_;
};

}  // namespace

ReadImage read_event_image(const std::string& path) { return Reader(path).read(); }

std::vector<FoundImage> find_event_images(const std::filesystem::path& folder) {
  std::vector<FoundImage> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && naming::is_tiff_name(name))
      found.push_back({naming::event_index_of_name(name), e.path().lexically_relative(folder).generic_string(), e.path()});
  }
  std::sort(found.begin(), found.end(), [](const FoundImage& a, const FoundImage& b) {
    if (a.index.has_value() != b.index.has_value()) return a.index.has_value();
    if (a.index != b.index) return *a.index < *b.index;
    return a.relative < b.relative;
  });
  return found;
}

}  // namespace wfx::tiff
