// File and folder names of the export: the one place that knows them, for
// the sinks that name the files and the tools that read names back.
//
// An event's file is named
//   [recordingName_][wellId_populationName_]<event index>[_suffix].tiff
// with the event index left-filled with zeros to at least 8 digits, and it
// goes into a bucket folder named after the lowest event index of its block
// of 10,000, also zero-filled to at least 8 digits (00000000, 00010000, ...).
// A container holds a block's events and is named
//   <recordingName>_<lowest event index of the block, 8 digits>.h5
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/container_layout.h"
#include "reader/recording.h"

namespace wfx {

// The TIFF files' extension, and the digits an event index is filled to in
// a file name (as a bucket folder's name is).
inline constexpr std::string_view kTiffExtension = "tiff";

struct NamingOptions {
  bool use_recording_name = true;
  bool use_wellinfo = true;
  std::optional<std::string> suffix;
};

// The file name of an event: [recordingName_][wellId_populationName_]
// <event index, 8 digits at least>[_suffix].tiff. Raises what a name part
// raises (missing, not a string, a NUL).
std::string tiff_name(const Recording& recording, const Event& event, const NamingOptions& naming);

// The container of the block of event indexes that holds `event_index`:
// <recording name part>_<first index of the block, 8 digits>.h5. Raises
// what the recording's name raises (missing, not a string, a NUL).
std::string container_name(const Recording& recording, std::uint64_t event_index);

}  // namespace wfx

namespace wfx::naming {

inline constexpr std::uint64_t kNumPerFolder = formats::kBlockEvents;
inline constexpr int kBucketDigits = 8;
inline constexpr int kIndexDigits = kBucketDigits;

// The event index that a file name of the export gives: the digits after
// the last "_" of its stem (the whole stem without one), or none when
// those are not 1 to 19 decimal digits. A suffix after the index hides it.
std::optional<std::uint64_t> event_index_of_name(std::string_view file_name);

// Whether a file name reads as an event image's: it ends in ".tiff" or
// ".tif", in any case (the extraction writes ".tiff"; other programs that
// save the same images may write ".TIF").
bool is_tiff_name(std::string_view file_name);

// `value` in decimal, left-filled with "0" to at least `width` digits.
std::string zero_padded(std::uint64_t value, int width);

// The bucket folder of an event index: 9999 -> "00000000", 10000 -> "00010000".
std::string bucket_folder_name(std::uint64_t event_index);

// A name part taken from the metadata: every "/" and "\" becomes "_", so
// the part stays within one file name. A NUL would cut the path short at
// the system call and name another file, so it is refused (FormatError
// naming `what`).
std::string name_part(std::string_view text, const std::string& what);

// Throws FormatError naming `what` when `text` holds a NUL character.
void reject_nul(std::string_view text, const std::string& what);

// The parts joined with "_", then "." and the extension.
std::string join_file_name(const std::vector<std::string>& parts, std::string_view extension);

// Appends `text` to `name` as name_part would make it.
void append_name_part(std::string& name, std::string_view text, const std::string& what);

}  // namespace wfx::naming
