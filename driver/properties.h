// The properties file: "key=value" lines, the only configuration of a run.
#pragma once

#include <map>
#include <string>

namespace wfx {

using Properties = std::map<std::string, std::string>;

// Reads a properties file. Lines end at LF, CRLF or a lone CR; each line is
// split at its first "="; key and value are trimmed of white space (see
// is_white_space); lines without "=" are skipped; a later key replaces an
// earlier one. There are no comments, quotes or escapes, and a byte-order
// mark stays part of the first key. Raises IOError when the file cannot be
// read and FormatError when it is not UTF-8.
Properties readProperties(const std::string& filePath);

}  // namespace wfx
