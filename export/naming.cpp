#include "export/naming.h"

#include "common/errors.h"
#include "reader/waveform_file_reader.h"

namespace wfx {

namespace naming {

std::string zero_padded(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

std::string bucket_folder_name(std::uint64_t event_index) {
  return zero_padded(event_index / kNumPerFolder * kNumPerFolder, kBucketDigits);
}

void reject_nul(std::string_view text, const std::string& what) {
  if (text.find('\0') != std::string_view::npos)
    throw FormatError({what}, what + " contains a NUL character and cannot be part of a file path");
}

std::string name_part(std::string_view text, const std::string& what) {
  reject_nul(text, what);
  std::string part(text);
  for (char& c : part)
    if (c == '/' || c == '\\') c = '_';
  return part;
}

std::string join_file_name(const std::vector<std::string>& parts, std::string_view extension) {
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) name += '_';  // an empty part still gets its separators
    name += parts[i];
  }
  name += '.';
  name += extension;
  return name;
}

}  // namespace naming

namespace {

// A metadata value used as a name part: it must be a JSON string.
std::string text_part(const Json& value, const std::string& key) {
  if (!value.is_string()) throw TypeError(key, key + " must be a string, not " + value.type_name());
  return naming::name_part(value.get_ref<const std::string&>(), key);
}

}  // namespace

std::string WaveformFileReader::get_tiff_name(std::uint64_t eventId, const NamingOptions& naming) const {
  const std::optional<std::uint32_t> index = get_eventIndex(eventId);
  if (!index) throw EventIDNotFoundException("event id " + std::to_string(eventId) + " is not in the event table");

  std::vector<std::string> parts;
  if (naming.use_recording_name) {
    // Read for every event, not at construction: a recording without a
    // name can be opened, it only cannot be exported under its name.
    const auto it = metadata.find("recordingName");  // end() for a non-object too
    if (it == metadata.end()) throw MissingKeyError("recordingName");
    parts.push_back(text_part(*it, "recordingName"));
  }
  if (naming.use_wellinfo) {
    if (const auto well = event_well_info.find(*index); well != event_well_info.end()) {
      parts.push_back(text_part(well->second.wellId, "wellId"));
      parts.push_back(text_part(well->second.populationName, "populationName"));
    }
  }
  parts.push_back(naming::zero_padded(*index, fname_zeros));
  if (naming.suffix) {
    naming::reject_nul(*naming.suffix, "suffix");
    parts.push_back(*naming.suffix);
  }
  return naming::join_file_name(parts, tiff_ext);
}

}  // namespace wfx
