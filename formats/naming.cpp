#include "formats/naming.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/text.h"

namespace wfx {

namespace {

// A name part from the metadata: it must be a JSON string.
const std::string& text_of(const NameText& value, const std::string& key) {
  switch (value.kind) {
    case NameText::Kind::missing: throw MissingKeyError(key);
    case NameText::Kind::other: throw TypeError(key, key + " must be a string, not " + value.value);
    case NameText::Kind::text: break;
  }
  return value.value;
}

}  // namespace

std::string tiff_name(const Recording& recording, const Event& event, const NamingOptions& options) {
  // The parts are checked in order, then the name is made in one string of
  // its final size: a recording name may be megabytes long.
  std::vector<std::pair<const std::string*, const char*>> texts;
  // `texts` keeps pointers, not copies, so the strings behind them must last until the name is
  // built. The key goes along for the error message.
  if (options.use_recording_name) texts.emplace_back(&text_of(recording.recording_name(), "recordingName"), "recordingName");
  if (options.use_wellinfo && event.well != kNoWell) {
    const WellName& well = recording.wells()[event.well];
    texts.emplace_back(&text_of(well.wellId, "wellId"), "wellId");
    texts.emplace_back(&text_of(well.populationName, "populationName"), "populationName");
  }
  const std::string index = naming::zero_padded(event.index, naming::kIndexDigits);
  if (options.suffix) naming::reject_nul(*options.suffix, "suffix");
  // Each part counts one more for its separator. "run1", index 42 and suffix "raw" need 5 + 8 + 4
  // + 5 = 22 characters, the length of run1_00000042_raw.tiff. Replacing characters in a part
  // keeps its length, so the reservation is exact.
  std::size_t size = index.size() + 1 + kTiffExtension.size() + (options.suffix ? options.suffix->size() + 1 : 0);
  for (const auto& [text, key] : texts) size += text->size() + 1;
  std::string name;
  name.reserve(size);
  for (const auto& [text, key] : texts) {
    naming::append_name_part(name, *text, key);
    name += '_';
  }
  name += index;
  if (options.suffix) {
    name += '_';
    name += *options.suffix;
  }
  name += '.';
  name += kTiffExtension;
  return name;
}

std::string container_name(const Recording& recording, std::uint64_t event_index) {
  std::string out = naming::name_part(text_of(recording.recording_name(), "recordingName"), "recordingName");
  out += '_';
  out += naming::bucket_folder_name(event_index);
  out += '.';
  out += formats::kContainerExtension;
  return out;
}

namespace naming {

std::optional<std::uint64_t> event_index_of_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A dot in first place does not start an extension, so such a name stays whole.
  // run1_00000042.tiff gives the stem run1_00000042, the digits 00000042 and the index 42.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot);
  const std::size_t underscore = stem.rfind('_');
  const std::string_view digits = underscore == std::string_view::npos ? stem : stem.substr(underscore + 1);
  // Nineteen digits stay below the 64-bit limit of about 1.8e19, so stoull cannot overflow; twenty
  // could. The digit check also keeps out the signs and spaces that stoull would accept.
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(digits));
}

std::string zero_padded(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  // Comparing first keeps the unsigned subtraction from wrapping. A longer number is never cut:
  // 123456789 at width 8 keeps its nine digits.
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

std::string bucket_folder_name(std::uint64_t event_index) {
  // Integer division drops the remainder: 12345 / 10000 * 10000 is 10000.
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
  // Checked before appending, so a refusal leaves `name` as it was.
  reject_nul(text, what);
  const std::size_t at = name.size();
  name += text;
  // Starts at the new text, leaving what `name` already held untouched.
  for (std::size_t i = at; i < name.size(); ++i)
    if (name[i] == '/' || name[i] == '\\') name[i] = '_';
}

// Parts go in unchanged, so metadata text has to pass through name_part beforehand. "a", "" and
// "b" with "h5" give a__b.h5.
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

bool is_tiff_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "tiff" || ext == "tif";
}

}  // namespace naming

}  // namespace wfx
