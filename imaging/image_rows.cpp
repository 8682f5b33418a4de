// image_rows (imaging/reconstructor.h), in an object of its own: the tools
// that only count an event's rows (waveform-info) link it without the
// reconstruction, and so without the FFT library.
#include <cstdint>
#include <optional>

#include "imaging/reconstructor.h"
#include "reader/format.h"

namespace wfx {

std::optional<std::uint64_t> image_rows(const Settings& s, std::uint64_t payload_size) {
  const std::uint64_t row_bytes = 2 * std::uint64_t{s.num_channels};
  if (row_bytes == 0 || s.stride == 0 || payload_size <= format::kTrailerSize) return std::nullopt;
  const std::uint64_t sample_bytes = payload_size - format::kTrailerSize;
  if (sample_bytes % row_bytes != 0) return std::nullopt;
  const std::uint64_t rows = sample_bytes / row_bytes;
  if (rows < s.num_per_row) return std::nullopt;
  return (rows - s.num_per_row) / s.stride + 1;
}

}  // namespace wfx
