// The TIFF signature check, apart from the reader: a program that only asks
// whether a file is a TIFF file (waveform-info) links no libtiff, and
// starts without loading it and the codecs it brings.
#include <cstdio>

#include "formats/tiff_reader.h"

namespace wfx::tiff {

bool has_tiff_signature(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char b[4] = {};
  const bool read = std::fread(b, 1, 4, f) == 4;
  std::fclose(f);
  return read && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                  (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}

}  // namespace wfx::tiff
