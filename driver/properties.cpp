/*
 * Loads the whole file, refuses it unless all of its bytes decode as UTF-8, then cuts the decoded
 * text into lines in one pass and stores keys and values encoded back to UTF-8.
 */
#include "driver/properties.h"

#include <limits>

#include "common/errors.h"
#include "common/file.h"
#include "common/text.h"

namespace wfx {

Properties readProperties(const std::string& filePath) {
  std::vector<std::uint8_t> bytes;
  {
    InputFile file(filePath);
    bytes = file.read_range(0, std::numeric_limits<std::uint64_t>::max());
  }
  std::size_t bad = 0;
  const auto text = decode_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, &bad);
  if (!text)
    throw FormatError({filePath}, "properties file \"" + filePath + "\" is not valid UTF-8 (byte " + std::to_string(bad) + ")");

  Properties props;
  const std::u32string_view all(*text);
  std::size_t start = 0;
  while (start < all.size()) {
    // A last line without a line end still counts, since the scan also stops at the end of the
    // text.
    std::size_t end = start;
    while (end < all.size() && all[end] != U'\n' && all[end] != U'\r') ++end;
    const std::u32string_view line = all.substr(start, end - start);
    // Step past the line end: LF, CR LF or a lone CR.
    start = end;
    if (start < all.size()) {
      const bool cr = all[start] == U'\r';
      ++start;
      if (cr && start < all.size() && all[start] == U'\n') ++start;
    }
    const std::size_t eq = line.find(U'=');
    if (eq == std::u32string_view::npos) continue;
    // "a=b=c" is stored as key "a" with value "b=c"; "=x" is stored under the empty key.
    props[encode_utf8(trim(line.substr(0, eq)))] = encode_utf8(trim(line.substr(eq + 1)));
  }
  return props;
}

}  // namespace wfx
