// The raw contents of a waveform file: both fixed blocks, the event table and
// the metadata bytes, read by the file format's rules (short reads give the
// bytes that are there, missing high bytes count as zero; the event table
// ends early at the end of the file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/waveform_file_reader.h"

namespace wfx {

struct RecordingFile {
  WaveformFileReader::Header header;
  WaveformFileReader::Header config;
  WaveformFileReader::EventTable table;
  std::vector<std::uint8_t> metadata;
};

// Opens, reads and closes the file. Raises IOError when it cannot be opened,
// read or sought.
RecordingFile read_recording_file(const std::string& path);

}  // namespace wfx
