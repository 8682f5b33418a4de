// The export's working state for one reader: the buffer in which each TIFF
// file is built and the publisher that puts finished files in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "export/publish.h"
#include "reader/waveform_file_reader.h"

namespace wfx {

struct WaveformFileReader::ExportState {
  std::vector<std::uint8_t> file_bytes;  // reused from file to file
  publish::FilePublisher publisher;
};

// Builds the TIFF file of `image` (one page per image channel, tags from
// get_tiff_tag) and publishes it at `path`. `existing` when something
// already stands there, in which case nothing is touched.
publish::Outcome write_tiff_file(const WaveformFileReader& reader, WaveformFileReader::ExportState& state,
                                 const MultipageImage& image, const std::filesystem::path& path);

}  // namespace wfx
