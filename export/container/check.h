// What a container found at its name may be trusted with.
//
// A rerun takes up the container of a block that is already there: it keeps
// the events the container holds and adds the missing ones. Before any of
// it is kept or copied, its event table is checked against the recording,
// event by event, because a container is only a file on a disk: a changed
// value would otherwise be copied into the next container as if it were
// whole, and named complete.
//
// An event of the table is trusted when
//   - the recording has an event at its position, with its id and event
//     index, and that event index belongs to this container's block;
//   - its well is the recording's well of that event (-1 for none);
//   - its rows are the height of the image of that event's payload;
//   - its rows lie inside /images and overlap no other event's rows;
//   - its position comes after that of the trusted event before it, so
//     that the trusted events stay in position order, as written;
//   - its pixels match its checksum (checked by the container sink, which
//     reads them; containers without checksums are trusted on their table).
// Events that are not trusted are imaged again when the run asks for them,
// and left out of the rebuilt container otherwise; a container with one of
// them is never kept as it is.
//
// What describes the recording as a whole (channel names, resolution,
// recording name, the wells) is not checked here: a container that differs
// there is another recording's, or damaged beyond one event, and is left
// alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reader/recording.h"

namespace wfx {

// The event table of a container, one entry per event, as read from it.
struct ContainerTable {
  std::vector<std::uint64_t> id, index, row_start;
  std::vector<std::int64_t> position;
  std::vector<std::uint32_t> rows;
  std::vector<std::int32_t> well;
  std::vector<std::uint32_t> checksum;  // empty in containers written without checksums

  std::size_t size() const { return index.size(); }
};

// Per event of `table`, whether it agrees with `recording` as above (but
// for its pixels). `name` is the container's name, `total_rows` the rows
// of its /images.
std::vector<bool> trusted_events(const Recording& recording, const std::string& name, const ContainerTable& table,
                                 std::uint64_t total_rows);

// The checksum of an event's pixels stored beside them: CRC-32 (as zlib
// and Python's zlib.crc32 compute it) of the float32 values, little-endian,
// in (page, row, column) order, the order of the image's array.
std::uint32_t pixel_checksum(std::span<const float> pixels);

}  // namespace wfx
