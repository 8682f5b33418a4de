// The pages of an event's TIFF file: one per image channel, each carrying
// the channel's name as PageName, Orientation 1 (row 0 at the top, column 0
// at the left), the recording's X and Y resolution and Software "NOLU".
// The encoder adds, of its own, what makes the file an ImageJ channel stack
// labelled with the page names (export/tiff_writer.h).
#include <cerrno>
#include <limits>
#include <string>

#include "export/export_state.h"
#include "export/tiff_writer.h"

namespace wfx {

namespace {

constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kPageName = 285;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;

// Checks the image's shape against the recording and against its own data
// before anything is handed to the encoder, so that no page reads past the
// end of the data.
void check_shape(const WaveformFileReader& reader, const MultipageImage& image) {
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (image.pages != reader.img_channel_names.size())
    throw FormatError({std::to_string(image.pages), std::to_string(reader.img_channel_names.size())},
                      "the image has " + std::to_string(image.pages) + " pages but the recording has " +
                          std::to_string(reader.img_channel_names.size()) + " image channels");
  if (image.rows == 0 || image.cols == 0)
    throw FormatError({std::to_string(image.rows), std::to_string(image.cols)},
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
    throw FormatError({std::to_string(image.data.size())}, "image data do not match its pages, rows and columns");
}

}  // namespace

std::vector<TiffTagEntry> WaveformFileReader::get_tiff_tag(std::size_t rel_ch_idx) const {
  if (rel_ch_idx >= img_channel_names.size())
    throw FormatError({std::to_string(rel_ch_idx)}, "no image channel at page " + std::to_string(rel_ch_idx));
  const std::string& name = img_channel_names[rel_ch_idx];
  if (name.size() >= std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(rel_ch_idx)}, "image channel name too long for a TIFF field");
  // The count of an ASCII field includes the terminating NUL: an empty name
  // is the NUL alone, count 1.
  return {
      TiffTagEntry{kOrientation, kShort, 1, 1, {}, false},
      TiffTagEntry{kPageName, kAscii, static_cast<std::uint32_t>(name.size() + 1), 0, name, false},
  };
}

publish::Outcome write_tiff_file(const WaveformFileReader& reader, WaveformFileReader::ExportState& state,
                                 const MultipageImage& image, const std::filesystem::path& path) {
  check_shape(reader, image);
  const std::size_t page_bytes = image.rows * image.cols * sizeof(float);
  std::size_t text_bytes = 0;
  for (const std::string& name : reader.img_channel_names) text_bytes += name.size() + 1;

  tiff::PageFields fields;
  fields.x_resolution = reader.resolutions.first;
  fields.y_resolution = reader.resolutions.second;
  fields.software = WaveformFileReader::software;
  tiff::MultipageEncoder encoder(state.file_bytes, tiff::estimated_file_size(image.pages, page_bytes, text_bytes));
  for (std::size_t p = 0; p < image.pages; ++p) {
    fields.extra = reader.get_tiff_tag(p);
    encoder.write_page(image.page(p), static_cast<std::uint32_t>(image.rows), static_cast<std::uint32_t>(image.cols),
                       fields);
  }
  encoder.close();
  return state.publisher.publish(path, state.file_bytes);
}

void WaveformFileReader::write_multipage_tiff(const MultipageImage& multipage_image,
                                              const std::string& fpath_out) const {
  if (write_tiff_file(*this, export_state(), multipage_image, fpath_out) == publish::Outcome::existing)
    throw IOError(fpath_out, "cannot write", EEXIST);
}

}  // namespace wfx
