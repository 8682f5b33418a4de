// Reading event images back: the multi-page float32 TIFF files that the
// extraction writes (formats/tiff_writer.h), one page per image channel,
// each page one float32 sample per pixel in strips, all pages of one size.
//
// Every read is checked, because the file may be damaged, cut short or not
// one of ours at all: what is not such an image, or cannot be read whole,
// raises an error that names the file, never reads out of bounds, and never
// allocates for pixels that the file does not hold (the strips of an
// uncompressed page must lie in the file and hold the page; a compressed
// page may unpack to at most kMaxUnpacking times its strips' bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.h"

namespace wfx::tiff {

// Whether the file starts as a TIFF file does: its byte order ("II" or
// "MM"), then 42 in that order. False for a file that cannot be read.
bool has_tiff_signature(const std::string& path);

// An event image read back.
struct ReadImage {
  MultipageImage image;                 // pages x rows x cols float32 values
  std::vector<std::string> page_names;  // each page's PageName, "" when it has none
  // The first page's XResolution and YResolution, when it has both.
  std::optional<std::pair<double, double>> resolution;
};

// The most pages, and the longest side of a page, that a file may have.
inline constexpr std::size_t kMaxPages = 1024;
inline constexpr std::uint32_t kMaxSide = 65535;
// How many times its compressed bytes a page may unpack to (deflate's most
// is 1032).
inline constexpr std::uint64_t kMaxUnpacking = 2048;

// An event image file found under a folder.
struct FoundImage {
  std::optional<std::uint64_t> index;  // the event index its name carries, if any
  std::string relative;                // its path below the folder, with '/'
  std::filesystem::path path;
};

// Every regular file with a TIFF name anywhere under `folder`, those whose
// name carries an event index first, by index, then by relative path: the
// order in which the galleries and the measurements take a folder's files.
// Empty when there is none; std::filesystem errors as they come.
std::vector<FoundImage> find_event_images(const std::filesystem::path& folder);

// Reads the event image at `path`. Raises IOError when the file cannot be
// opened, FormatError (naming the file and, where it applies, the page) for
// anything that is not such an image or is damaged or cut short.
ReadImage read_event_image(const std::string& path);

}  // namespace wfx::tiff
