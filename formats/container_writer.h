// Writing a container of the layout of formats/container_layout.h: the
// container sink (export/container/sink.h) makes the file and appends the
// pixels of /images chunk by chunk itself; these write the rest, so that
// the names and types of the layout are written in one place. Objects are
// made without modification times: the same events give the same bytes,
// whatever the threads, shares or day. Failures are IOError naming `path`
// (the container's name, for messages).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/hdf5.h"

namespace wfx::formats {

// The event table's columns, one entry per event, in position order.
struct EventColumns {
  std::vector<std::uint64_t> ids, indexes, row_starts;
  std::vector<std::int64_t> positions;
  std::vector<std::uint32_t> rows;
  std::vector<std::int32_t> wells;
  std::vector<std::uint32_t> checksums;
};

// What a container says about the recording as a whole.
struct Description {
  std::vector<std::string> channel_names;  // page order
  std::pair<double, double> resolution;
  std::string recording_name;
  std::string software;
  std::vector<std::string> well_ids, populations;  // every well of the metadata, in order
};

// Creates the file through `file_access` (a file access property list).
Hid create_container(const std::string& file, hid_t file_access, const std::string& path);

// Creates /images, float32 (pages, 0 rows, cols), extensible along rows,
// chunked by `chunk_rows` rows, shuffled and deflated at `deflate_level`
// when that is above 0, never filled.
Hid create_images(hid_t file, std::uint64_t pages, std::uint64_t cols, std::uint64_t chunk_rows,
                  unsigned deflate_level, const std::string& path);

// Writes /events, /wells and the attributes of the root group.
void write_tables(hid_t file, const EventColumns& events, const Description& description, const std::string& path);

}  // namespace wfx::formats
