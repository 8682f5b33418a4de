#include "formats/tiff_writer.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace wfx::tiff {

namespace {

// libtiff's process-wide handlers print to the error stream; ours drop
// everything. An encoder's own handle reports to the handlers below instead.
void on_error(const char*, const char*, va_list) {}
void on_warning(const char*, const char*, va_list) {}

using Stream = MultipageEncoder::Stream;

// The handlers of an encoder's handle: an error's text is kept in the
// encoder's stream, for the failing call to raise; warnings are dropped.
int on_handle_error(TIFF*, void* stream, const char* module, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  static_cast<Stream*>(stream)->error = module && *module ? std::string(module) + ": " + text : std::string(text);
  return 1;
}
int on_handle_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// --- libtiff client callbacks over MultipageEncoder::Stream -------------
// libtiff writes the header, then each directory, and rewrites earlier
// words in place (the offset of the next directory), so the stream
// supports seeking anywhere and writing beyond its end.

tmsize_t stream_read(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Stream*>(h);
  if (size <= 0 || s->pos >= s->bytes->size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(size), static_cast<std::size_t>(s->bytes->size() - s->pos));
  std::memcpy(buf, s->bytes->data() + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t stream_write(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Stream*>(h);
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  const std::uint64_t end = s->pos + n;
  if (end > std::numeric_limits<std::uint32_t>::max()) return -1;  // past what classic TIFF can address
  try {
    if (end > s->bytes->size()) {
      if (end > s->bytes->capacity()) s->bytes->reserve(std::max<std::size_t>(static_cast<std::size_t>(end), 2 * s->bytes->capacity()));
      s->bytes->resize(static_cast<std::size_t>(end));
    }
  } catch (const std::bad_alloc&) {
    s->out_of_memory = true;
    return -1;
  }
  std::memcpy(s->bytes->data() + s->pos, buf, n);
  s->pos = end;
  return size;
}

toff_t stream_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Stream*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  else if (whence == SEEK_END) base = s->bytes->size();
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  if (off > std::numeric_limits<std::uint32_t>::max() - base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}

int stream_close(thandle_t) { return 0; }
toff_t stream_size(thandle_t h) { return static_cast<Stream*>(h)->bytes->size(); }
int stream_map(thandle_t, void**, toff_t*) { return 0; }
void stream_unmap(thandle_t, void*, toff_t) {}

// --- ImageJ's tags ------------------------------------------------------
// Both are variable-length lists with a 32-bit count. libtiff sets up the
// known fields afresh for every directory and then calls the tag extender,
// which hands on to the extender installed before it. Merging two fields
// re-sorts libtiff's whole field table, a cost worth paying only where the
// tags are written: the first directory of an encoder's file, which is the
// one libtiff sets up when the encoder opens its handle. Other handles read
// the tags as libtiff's anonymous fields, with the same values.

TIFFExtendProc previous_extender = nullptr;

void register_imagej_tags(TIFF* tif) {
  static const TIFFFieldInfo fields[] = {
      {kIJMetadataByteCounts, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("IJMetadataByteCounts")},
      {kIJMetadata, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, const_cast<char*>("IJMetadata")},
  };
  // An encoder's handle reads through our stream, which says whether the
  // handle is being opened.
  if (TIFFGetReadProc(tif) == stream_read && static_cast<Stream*>(TIFFClientdata(tif))->opening)
    TIFFMergeFieldInfo(tif, fields, static_cast<std::uint32_t>(std::size(fields)));
  if (previous_extender) previous_extender(tif);
}

// Appends `text`, UTF-8, as UTF-16 little-endian code units. A byte that
// does not start or continue a valid sequence becomes U+FFFD, so that a
// damaged name still gives a label of the same shape.
void append_utf16le(std::string_view text, std::vector<std::uint8_t>& out) {
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::uint32_t cp : decode_utf8_replacing(text)) {
    if (cp >= 0x10000) {  // a surrogate pair
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

void append_u32le(std::uint32_t v, std::vector<std::uint8_t>& out) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

}  // namespace

// What the first page carries to make the file an ImageJ channel stack.
//
// The description: ImageJ reads "key=value" lines and requires the first to
// be "ImageJ=" with a non-empty version (with an empty one it ignores the
// display mode). images = channels = K makes the K pages one channel each,
// with one slice and one frame. mode=grayscale shows one channel at a time
// with a grey lookup table and the channel's label; the other modes would
// overlay the channels ("composite") or colour each ("color"), which suits
// no measured float values. hyperstack=true opens the file with a channel
// slider rather than as a plain stack. ImageJ 1.53t, which reads our files
// directory by directory because of their Orientation field, takes the
// dimensions, the labels and hyperstack=true but not the mode: it shows a
// channel stack with a slider, one channel at a time in grey, which is
// what the mode asks for.
//
// The metadata blob, in the file's byte order (little-endian here) as ImageJ
// reads it: the 32-bit magic 0x494A494A ("IJIJ", so the bytes "JIJI"),
// then one (type, count) pair of 32-bit words per kind of entry, here the
// single type 0x6C61626C ("labl": the bytes "lbal") with count K, then the
// K labels, each UTF-16 without terminator. The byte-counts tag lists the
// size of the header (4 + 8 = 12) and then the size of each label in
// bytes, which is how a reader splits the blob.
struct ImageJFields {
  std::string description;
  std::vector<std::uint32_t> byte_counts;
  std::vector<std::uint8_t> blob;
};

namespace {

// The page's PageName as it stands on the page, or "" when it has none.
std::string_view page_name(const std::vector<TiffTagEntry>& extra) {
  for (const TiffTagEntry& e : extra)
    if (e.tag == TIFFTAG_PAGENAME && e.type == TIFF_ASCII) return e.ascii_value;
  return {};
}

// The ImageJ fields for these pages, or none when the pages differ in size:
// ImageJ stacks hold planes of one size only.
template <class Pages>
std::optional<ImageJFields> imagej_fields(const Pages& pages) {
  if (pages.empty()) return std::nullopt;
  for (const auto& p : pages)
    if (p.rows != pages.front().rows || p.cols != pages.front().cols) return std::nullopt;
  const std::string k = std::to_string(pages.size());
  ImageJFields f;
  f.description = "ImageJ=1.11a\nimages=" + k + "\nchannels=" + k + "\nmode=grayscale\nhyperstack=true\n";
  f.byte_counts.reserve(pages.size() + 1);
  f.byte_counts.push_back(12);
  append_u32le(0x494A494Au, f.blob);  // "IJIJ"
  append_u32le(0x6C61626Cu, f.blob);  // "labl"
  append_u32le(static_cast<std::uint32_t>(pages.size()), f.blob);
  for (const auto& p : pages) {
    const std::size_t before = f.blob.size();
    append_utf16le(page_name(p.extra), f.blob);
    if (f.blob.size() > std::numeric_limits<std::uint32_t>::max())
      throw FormatError("channel names too long for the ImageJ metadata");
    f.byte_counts.push_back(static_cast<std::uint32_t>(f.blob.size() - before));
  }
  return f;
}

}  // namespace

void install_error_handlers() {
  static const bool installed = [] {
    TIFFSetErrorHandler(on_error);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(on_warning);
    TIFFSetWarningHandlerExt(nullptr);
    previous_extender = TIFFSetTagExtender(register_imagej_tags);
    return true;
  }();
  (void)installed;
}

std::size_t estimated_file_size(std::size_t pages, std::size_t page_bytes, std::size_t text_bytes) {
  // 8-byte header; per page a directory of at most 20 entries of 12 bytes
  // plus two rationals, one label byte count and word alignment, well below
  // 512 bytes; the ImageJ description and metadata header below 128 bytes;
  // each name once as PageName and once as a UTF-16 label, at most twice
  // its UTF-8 length.
  return 8 + 128 + pages * (page_bytes + 512) + 3 * text_bytes;
}

MultipageEncoder::MultipageEncoder(std::vector<std::uint8_t>& out, std::size_t expected_bytes, EncoderMemory& memory)
    : memory_(memory) {
  install_error_handlers();
  out.clear();
  out.reserve(expected_bytes);
  stream_.bytes = &out;
}

MultipageEncoder::~MultipageEncoder() {
  if (tif_) TIFFCleanup(tif_);  // frees without writing anything more
}

// The libtiff handle, opened when first needed: most files are laid out
// from the cached directories and never need one.
void MultipageEncoder::open_handle() {
  if (tif_) return;
  stream_.error.clear();
  const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                             TIFFOpenOptionsFree);
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_handle_error, &stream_);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_handle_warning, &stream_);
  // "w": a new file; "l": little-endian; no "8", so classic TIFF.
  stream_.opening = true;
  tif_ = TIFFClientOpenExt("memory", "wl", &stream_, stream_read, stream_write, stream_seek, stream_close, stream_size,
                           stream_map, stream_unmap, options.get());
  stream_.opening = false;
  if (!tif_) fail("cannot start a TIFF file");
}

void MultipageEncoder::fail(const std::string& what) {
  if (stream_.out_of_memory) throw std::bad_alloc();
  throw InternalError(what + (stream_.error.empty() ? std::string() : ": " + stream_.error));
}

void MultipageEncoder::check_extra(const TiffTagEntry& e) {
  // Whether libtiff knows the tag with this type depends on nothing but the
  // pair, so each pair is asked about once.
  std::vector<std::pair<std::uint16_t, std::uint16_t>>& known = memory_.known_tags_;
  const std::pair<std::uint16_t, std::uint16_t> pair{e.tag, e.type};
  if (std::find(known.begin(), known.end(), pair) == known.end()) {
    open_handle();
    const TIFFField* field = TIFFFindField(tif_, e.tag, TIFF_ANY);
    if (!field)
      throw InternalError({std::to_string(e.tag)}, "TIFF tag " + std::to_string(e.tag) + " is not known to the writer");
    // libtiff takes the value as a C variadic argument of the tag's own
    // type; a value of another type would be read as garbage.
    if (TIFFFieldDataType(field) != static_cast<TIFFDataType>(e.type))
      throw InternalError({std::to_string(e.tag), std::to_string(e.type)}, "TIFF tag " + std::to_string(e.tag) +
                                                                             ": field type " + std::to_string(e.type) +
                                                                             " does not match the tag");
    known.push_back(pair);
  }
  if (e.type == TIFF_SHORT && e.count == 1) return;
  if (e.type == TIFF_ASCII) {
    // An ASCII field holds the text and one terminating NUL. A NUL inside
    // the text would end the field early and silently shorten the value.
    if (e.ascii_value.find('\0') != std::string::npos)
      throw FormatError({e.ascii_value}, "TIFF tag " + std::to_string(e.tag) + ": text contains a NUL character");
    if (e.count != e.ascii_value.size() + 1)
      throw FormatError({std::to_string(e.count)}, "TIFF tag " + std::to_string(e.tag) + ": count does not match the text");
    return;
  }
  throw InternalError({std::to_string(e.tag), std::to_string(e.type)},
                    "TIFF tag " + std::to_string(e.tag) + ": unsupported field type " + std::to_string(e.type));
}

void MultipageEncoder::apply_extra(const TiffTagEntry& e) {
  const int ok = e.type == TIFF_SHORT ? TIFFSetField(tif_, e.tag, static_cast<int>(e.short_value))
                                      : TIFFSetField(tif_, e.tag, e.ascii_value.c_str());
  if (!ok) fail("cannot set TIFF tag " + std::to_string(e.tag));
}

void MultipageEncoder::write_page(const float* pixels, std::uint32_t rows, std::uint32_t cols, const PageFields& f) {
  if (closed_) throw std::logic_error("TIFF encoder already closed");
  const std::uint64_t bytes = std::uint64_t{rows} * cols * sizeof(float);
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max()))
    throw FormatError("page too large for a TIFF strip");
  Page page{pixels, rows, cols, f.x_resolution, f.y_resolution, std::string(f.software), {}};
  page.extra.reserve(f.extra.size());
  for (const TiffTagEntry& e : f.extra) {
    if (e.write_once && !pages_.empty()) continue;
    check_extra(e);
    page.extra.push_back(e);
  }
  pages_.push_back(std::move(page));
}

// One directory with every field of the page, its strip's offset and size
// left open: libtiff writes those two entries as placeholders (type, count
// and value 0; TIFFDeferStrileArrayWriting) for close() to fill in.
void MultipageEncoder::write_directory(const Page& p, const ImageJFields* imagej) {
  bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, p.cols) && TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, p.rows) &&
            TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1) && TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 32) &&
            TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, p.rows) &&
            TIFFSetField(tif_, TIFFTAG_XRESOLUTION, p.x_resolution) &&
            TIFFSetField(tif_, TIFFTAG_YRESOLUTION, p.y_resolution);
  if (!ok) fail("cannot set the TIFF page fields");
  if (!TIFFSetField(tif_, TIFFTAG_SOFTWARE, p.software.c_str())) fail("cannot set the TIFF Software field");
  for (const TiffTagEntry& e : p.extra) apply_extra(e);
  if (imagej) {
    ok = TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, imagej->description.c_str()) &&
         TIFFSetField(tif_, kIJMetadataByteCounts, static_cast<std::uint32_t>(imagej->byte_counts.size()),
                      imagej->byte_counts.data()) &&
         TIFFSetField(tif_, kIJMetadata, static_cast<std::uint32_t>(imagej->blob.size()), imagej->blob.data());
    if (!ok) fail("cannot set the ImageJ fields");
  }
  if (!TIFFDeferStrileArrayWriting(tif_) || !TIFFWriteCheck(tif_, 0, "memory") || !TIFFWriteDirectory(tif_))
    fail("cannot write a TIFF directory");
}

namespace {

std::uint32_t get_le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
void put_le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint16_t get_le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The entries of the first `pages` directories, following the chain from
// the header, which is page order: the offset of each directory's first
// 12-byte entry and the number of entries. None when the chain leaves the
// bytes or does not end after `pages` directories.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> directories(const std::vector<std::uint8_t>& b,
                                                                           std::size_t pages) {
  if (b.size() < 8) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(pages);
  std::uint64_t ifd = get_le32(b, 4);
  for (std::size_t page = 0; page < pages; ++page) {
    if (ifd == 0 || ifd + 2 > b.size()) return std::nullopt;
    const std::size_t n = get_le16(b, static_cast<std::size_t>(ifd));
    const std::uint64_t entries = ifd + 2, next = entries + 12 * std::uint64_t{n};
    if (next + 4 > b.size()) return std::nullopt;
    out.emplace_back(static_cast<std::size_t>(entries), n);
    ifd = get_le32(b, static_cast<std::size_t>(next));
  }
  if (ifd != 0) return std::nullopt;
  return out;
}

// Fills in the StripOffsets and StripByteCounts entries of every directory
// (one strip each: the value stands in the entry itself).
void fill_strip_entries(std::vector<std::uint8_t>& b, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& strips) {
  auto broken = [] { return InternalError("the TIFF directories are not laid out as written"); };
  const auto dirs = directories(b, strips.size());
  if (!dirs) throw broken();
  for (std::size_t page = 0; page < strips.size(); ++page) {
    const auto [offset, bytes] = strips[page];
    const auto [entries, n] = (*dirs)[page];
    int filled = 0;
    for (std::size_t at = entries; at < entries + 12 * n; at += 12) {
      const std::uint16_t tag = get_le16(b, at);
      if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_STRIPBYTECOUNTS) continue;
      put_le16(b, at + 2, TIFF_LONG);
      put_le32(b, at + 4, 1);
      put_le32(b, at + 8, tag == TIFFTAG_STRIPOFFSETS ? offset : bytes);
      ++filled;
    }
    if (filled != 2) throw broken();
  }
}

// Sets ImageLength and RowsPerStrip of each of the `pages` directories to
// `rows`, in the type the entry has: libtiff writes both as SHORT below
// 65536 and as LONG from there. False when the directories are not as
// expected, or rows do not fit the entries' type.
bool set_rows(std::vector<std::uint8_t>& b, std::size_t pages, std::uint32_t rows) {
  const auto dirs = directories(b, pages);
  if (!dirs) return false;
  for (const auto& [entries, n] : *dirs) {
    int set = 0;
    for (std::size_t at = entries; at < entries + 12 * n; at += 12) {
      const std::uint16_t tag = get_le16(b, at);
      if (tag != TIFFTAG_IMAGELENGTH && tag != TIFFTAG_ROWSPERSTRIP) continue;
      const std::uint16_t type = get_le16(b, at + 2);
      if (get_le32(b, at + 4) != 1) return false;
      if (type == TIFF_SHORT && rows <= 0xFFFF) {
        put_le16(b, at + 8, static_cast<std::uint16_t>(rows));
        put_le16(b, at + 10, 0);
      } else if (type == TIFF_LONG && rows > 0xFFFF) {
        put_le32(b, at + 8, rows);
      } else {
        return false;
      }
      ++set;
    }
    if (set != 2) return false;
  }
  return true;
}

}  // namespace

std::string MultipageEncoder::layout_key() const {
  if (pages_.empty()) return {};
  const Page& first = pages_.front();
  std::string k;
  const auto put = [&k](const void* p, std::size_t n) { k.append(static_cast<const char*>(p), n); };
  const auto put_u64 = [&put](std::uint64_t v) { put(&v, sizeof v); };
  const auto put_text = [&](std::string_view t) {
    put_u64(t.size());
    k.append(t);
  };
  put_u64(pages_.size());
  put_u64(first.cols);
  put_u64(first.rows <= 0xFFFF);
  for (const Page& p : pages_) {
    if (p.rows != first.rows || p.cols != first.cols) return {};
    put(&p.x_resolution, sizeof p.x_resolution);  // the bits: equal values, equal directories
    put(&p.y_resolution, sizeof p.y_resolution);
    put_text(p.software);
    put_u64(p.extra.size());
    for (const TiffTagEntry& e : p.extra) {
      put_u64(e.tag);
      put_u64(e.type);
      put_u64(e.count);
      put_u64(e.short_value);
      put_text(e.ascii_value);
    }
  }
  return k;
}

void MultipageEncoder::close() {
  if (closed_) return;
  closed_ = true;
  stream_.error.clear();
  std::vector<std::uint8_t>& b = *stream_.bytes;
  const std::string key = layout_key();
  // Files of one run differ only in their number of rows (one row per
  // window), so nearly every file is laid out from the directories kept:
  // the bytes libtiff would write again, with the rows put in.
  if (!key.empty() && key == memory_.layout_key_) {
    b.assign(memory_.layout_bytes_.begin(), memory_.layout_bytes_.end());
    if (!set_rows(b, pages_.size(), pages_.front().rows))
      throw FormatError("the TIFF directories are not laid out as written");
    reused_layout_ = true;
    if (tif_) {
      TIFFCleanup(tif_);
      tif_ = nullptr;
    }
  } else {
    open_handle();
    // The handle goes on every path. Once the directories are written it
    // has nothing more to write, so it is released without a flush.
    struct Release {
      TIFF*& tif;
      ~Release() {
        TIFFCleanup(tif);
        tif = nullptr;
      }
    } release{tif_};
    const std::optional<ImageJFields> imagej = imagej_fields(pages_);
    for (std::size_t i = 0; i < pages_.size(); ++i) write_directory(pages_[i], i == 0 && imagej ? &*imagej : nullptr);
    if (stream_.out_of_memory) fail("cannot complete the TIFF file");
    if (!key.empty() && set_rows(b, pages_.size(), pages_.front().rows)) {
      memory_.layout_key_ = key;
      memory_.layout_bytes_ = b;
    }
  }
  // Then the pixels, behind the last directory, page after page without a
  // gap, starting on a 16-byte boundary so that a reader mapping the file
  // into memory gets aligned float arrays. The file is little-endian.
  std::uint64_t end = (b.size() + 15) / 16 * 16;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> strips;
  strips.reserve(pages_.size());
  for (const Page& p : pages_) {
    const std::uint64_t bytes = std::uint64_t{p.rows} * p.cols * sizeof(float);
    if (end + bytes > std::numeric_limits<std::uint32_t>::max()) throw FormatError("image too large for a classic TIFF file");
    strips.emplace_back(static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(bytes));
    end += bytes;
  }
  b.reserve(static_cast<std::size_t>(end));  // std::bad_alloc when there is no room
  if (!strips.empty()) b.resize(strips.front().first);
  for (const Page& p : pages_) {
    const std::size_t values = std::size_t{p.rows} * p.cols;
    if constexpr (std::endian::native == std::endian::little) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.pixels);
      b.insert(b.end(), bytes, bytes + values * sizeof(float));
    } else {
      for (std::size_t v = 0; v < values; ++v) {
        std::uint32_t bits;
        std::memcpy(&bits, p.pixels + v, 4);
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
      }
    }
  }
  fill_strip_entries(b, strips);
}

}  // namespace wfx::tiff

namespace wfx {

namespace {

constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kPageName = 285;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;

// Checks the image's shape against the recording and against its own data
// before anything is handed to the encoder, so that no page reads past the
// end of the data. The reconstruction makes every image this way; another
// shape is a fault of the tool.
void check_shape(const std::vector<std::string>& names, const MultipageImage& image) {
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (image.pages != names.size())
    throw InternalError({std::to_string(image.pages), std::to_string(names.size())},
                        "the image has " + std::to_string(image.pages) + " pages but the recording has " +
                            std::to_string(names.size()) + " image channels");
  if (image.rows == 0 || image.cols == 0)
    throw InternalError({std::to_string(image.rows), std::to_string(image.cols)},
                        "an image of " + std::to_string(image.rows) + " x " + std::to_string(image.cols) +
                            " pixels cannot be stored as a TIFF page");
  if (image.rows > u32_max || image.cols > u32_max)
    throw FormatError({std::to_string(image.rows), std::to_string(image.cols)}, "image too large for a TIFF page");
  // rows and cols both fit 32 bits, so their product fits 64 bits.
  const std::uint64_t page_values = std::uint64_t{image.rows} * image.cols;
  const std::uint64_t max_values = (u32_max - 4096) / sizeof(float);  // classic TIFF: offsets below 4 GiB
  if (page_values > max_values / image.pages)
    throw FormatError({std::to_string(image.pages), std::to_string(image.rows), std::to_string(image.cols)},
                      "image too large for a classic TIFF file");
  if (image.data.size() != page_values * image.pages)
    throw InternalError({std::to_string(image.data.size())}, "image data do not match its pages, rows and columns");
}

}  // namespace

std::vector<TiffTagEntry> page_tags(const std::vector<std::string>& channel_names, std::size_t page) {
  if (page >= channel_names.size())
    throw InternalError({std::to_string(page)}, "no image channel at page " + std::to_string(page));
  const std::string& name = channel_names[page];
  if (name.size() >= std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(page)}, "image channel name too long for a TIFF field");
  // The count of an ASCII field includes the terminating NUL: an empty name
  // is the NUL alone, count 1.
  return {
      TiffTagEntry{kOrientation, kShort, 1, 1, {}, false},
      TiffTagEntry{kPageName, kAscii, static_cast<std::uint32_t>(name.size() + 1), 0, name, false},
  };
}

namespace tiff {

void encode_pages(const MultipageImage& image, const std::vector<std::string>& channel_names,
                  std::pair<double, double> resolution, std::string_view software, std::vector<std::uint8_t>& bytes,
                  EncoderMemory& memory) {
  check_shape(channel_names, image);
  const std::size_t page_bytes = image.rows * image.cols * sizeof(float);
  std::size_t text_bytes = 0;
  for (const std::string& name : channel_names) text_bytes += name.size() + 1;

  PageFields fields;
  fields.x_resolution = resolution.first;
  fields.y_resolution = resolution.second;
  fields.software = software;
  MultipageEncoder encoder(bytes, estimated_file_size(image.pages, page_bytes, text_bytes), memory);
  for (std::size_t p = 0; p < image.pages; ++p) {
    fields.extra = page_tags(channel_names, p);
    encoder.write_page(image.page(p), static_cast<std::uint32_t>(image.rows), static_cast<std::uint32_t>(image.cols),
                       fields);
  }
  encoder.close();
}

}  // namespace tiff

}  // namespace wfx
