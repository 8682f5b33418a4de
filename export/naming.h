// File and folder names of the export, as plain functions of their parts.
//
// An event's file is named
//   [recordingName_][wellId_populationName_]<event index>[_suffix].tiff
// with the event index left-filled with zeros to at least 8 digits, and it
// goes into a bucket folder named after the lowest event index of its block
// of 10,000, also zero-filled to at least 8 digits (00000000, 00010000, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wfx::naming {

inline constexpr std::uint64_t kNumPerFolder = 10000;
inline constexpr int kBucketDigits = 8;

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
