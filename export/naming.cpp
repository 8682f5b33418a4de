/*
 * Builds file and folder names by plain string work, without touching the file system. Metadata
 * text passes through `append_name_part`, which refuses or replaces characters that would change
 * the path, while `join_file_name` joins its parts as given.
 */
#include "export/naming.h"

#include "common/errors.h"
#include "common/text.h"

namespace wfx {

namespace naming {

std::string zero_padded(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

std::string bucket_folder_name(std::uint64_t event_index) {
  // Integer division drops the remainder: 12345 / 10000 * 10000 is 10000, giving "00010000".
  return zero_padded(event_index / kNumPerFolder * kNumPerFolder, kBucketDigits);
}

void reject_nul(std::string_view text, const std::string& what) {
  if (holds_nul(text))
    throw FormatError({what}, what + " contains a NUL character and cannot be part of a file path");
}

std::string name_part(std::string_view text, const std::string& what) {
  std::string part;
  append_name_part(part, text, what);
  return part;
}

void append_name_part(std::string& name, std::string_view text, const std::string& what) {
  // Checked before appending, so `name` is unchanged when this throws.
  reject_nul(text, what);
  const std::size_t at = name.size();
  name += text;
  // Starts at the old end, leaving separators already in `name` alone.
  for (std::size_t i = at; i < name.size(); ++i)
    if (name[i] == '/' || name[i] == '\\') name[i] = '_';
}

std::string join_file_name(const std::vector<std::string>& parts, std::string_view extension) {
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // For example "a", "" and "b" with "tiff" give "a__b.tiff".
    if (i > 0) name += '_';  // an empty part still gets its separators
    name += parts[i];
  }
  name += '.';
  name += extension;
  return name;
}

}  // namespace naming

}  // namespace wfx
