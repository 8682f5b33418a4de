/*
 * Decides which entries of a container's event table may be reused, and computes the CRC-32 of an
 * event's pixels. An entry first has to fit inside the image rows and agree with the recording.
 * Those that pass are then compared with one another by rows and by position, steps that can only
 * withdraw trust. The verdict does not look at pixels.
 */
#include "export/container/check.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "common/errors.h"
#include "export/container/sink.h"
#include "imaging/reconstructor.h"

namespace wfx {

namespace {

// Whether entry k agrees with the recording's event at its position.
bool agrees_with_recording(const Recording& recording, const std::string& name, const ContainerTable& t,
                           std::size_t k) {
  const std::int64_t position = t.position[k];
  if (position < 0 || static_cast<std::uint64_t>(position) >= recording.num_events()) return false;
  const std::optional<Event> event = recording.at_position(position);
  if (!event || event->id != t.id[k] || event->index != t.index[k]) return false;
  if (container_name(recording, event->index) != name) return false;
  const std::int32_t well = event->well == kNoWell ? -1 : static_cast<std::int32_t>(event->well);
  if (t.well[k] != well) return false;
  // An empty result from image_rows equals no row count, so such an event is not trusted.
  return image_rows(recording.settings(), event->length) == std::optional<std::uint64_t>(t.rows[k]);
}

}  // namespace

std::vector<bool> trusted_events(const Recording& recording, const std::string& name, const ContainerTable& t,
                                 std::uint64_t total_rows) {
  const std::size_t n = t.size();
  std::vector<bool> trusted(n, false);
  // The subtraction runs only once row_start is known to be within total_rows, so it cannot wrap.
  // With 100 rows in total, a start of 90 and 20 rows, 20 <= 10 fails.
  for (std::size_t k = 0; k < n; ++k)
    trusted[k] = t.rows[k] > 0 && t.row_start[k] <= total_rows && t.rows[k] <= total_rows - t.row_start[k] &&
                 agrees_with_recording(recording, name, t, k);

  // Rows shared by two events belong to neither: both are imaged again.
  std::vector<std::size_t> by_start;
  // Only entries that passed the bounds test get here, so row_start + rows below cannot overflow.
  for (std::size_t k = 0; k < n; ++k)
    if (trusted[k]) by_start.push_back(k);
  std::sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) { return t.row_start[a] < t.row_start[b]; });
  std::vector<bool> overlapping(n, false);
  for (std::size_t i = 1; i < by_start.size(); ++i) {
    const std::size_t a = by_start[i - 1], b = by_start[i];
    if (t.row_start[a] + t.rows[a] > t.row_start[b]) overlapping[a] = overlapping[b] = true;
  }
  // Positions ascend, each once: the sink merges the old events with the
  // new ones by position.
  std::int64_t last = -1;
  for (std::size_t k = 0; k < n; ++k) {
    // Entries dropped here or above do not move last, so they cannot push out later ones.
    // Positions 3, 5, 5, 4 keep the first two.
    if (overlapping[k]) trusted[k] = false;
    if (!trusted[k]) continue;
    if (t.position[k] <= last) {
      trusted[k] = false;
      continue;
    }
    last = t.position[k];
  }
  return trusted;
}

std::uint32_t pixel_checksum(std::span<const float> pixels) {
  static_assert(std::endian::native == std::endian::little, "pixels are checksummed as little-endian floats");
  // zlib's starting value, and the result for an empty span.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* bytes = reinterpret_cast<const Bytef*>(pixels.data());
  std::size_t left = pixels.size_bytes();
  while (left > 0) {  // zlib takes at most a uInt of bytes at a time
    const auto take = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    crc = ::crc32(crc, bytes, take);
    bytes += take;
    left -= take;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace wfx
