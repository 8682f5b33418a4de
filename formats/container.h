// The one reader of the containers that `waveform-extract` writes with
// OUTPUT=hdf5 (layout: formats/container_layout.h), for the extraction's
// check of a container found at its name, the command-line tools and,
// through its names, the Python package.
//
// A container is opened read-only and checked as far as reading it needs:
// the format version, the objects and their types and shapes, every column
// of the event table as long as event_index (at most a block's events).
// Nothing is allocated for what the file does not store: a dataset whose
// extent claims more than its stored bytes can hold is refused before it is
// read. Every read of an event's pixels is checked against its CRC-32, as
// the library checks a Fletcher32 filter on every read, unless the caller
// says it checks them itself. Failures are the project's errors: IOError
// for a file that cannot be opened or read, ContainerError (a FormatError)
// for a file that is not a container of this layout (the message says what
// it is), of another format version, or damaged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "formats/container_layout.h"

namespace wfx::formats {

// Whether the file at `path` starts with the HDF5 signature; false for
// what cannot be opened or read, and for a folder.
bool has_hdf5_signature(const std::string& path);

// The checksum of an event's pixels stored beside them: CRC-32 (as zlib
// and Python's zlib.crc32 compute it) of the float32 values, little-endian,
// in (page, row, column) order, the order of the image's array.
std::uint32_t pixel_checksum(std::span<const float> pixels);

// A file that is not a container of this layout, or a damaged one; the
// message names the file, `reason` says why without it.
class ContainerError : public FormatError {
 public:
  ContainerError(std::vector<std::string> values, const std::string& message, std::string reason)
      : FormatError(std::move(values), message), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// One row of a container's event table.
struct EventRow {
  std::uint64_t event_id = 0;
  std::uint64_t event_index = 0;
  std::int64_t position = 0;   // the relative position in the recording
  std::uint64_t row_start = 0;  // where the event's rows start in /images
  std::uint32_t rows = 0;
  std::int32_t well = -1;  // index into the wells, -1 when no well lists the event
  std::uint32_t checksum = 0;  // of its pixels; 0 in a container without checksums
};

// One event's pages: float32, page after page, each `rows` × `cols`, row
// by row; bit for bit the pages of the event's TIFF file.
struct EventImage {
  std::uint64_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;
};

// Whether a read of pixels checks them against their checksum.
// Raises the error of `Container::image` when `pixels`, read unchecked
// (`Container::read_pixels`) for the event `e` of the container at `path`,
// do not match its checksum; nothing in a container without checksums.
// For a reader that reads under a lock and checks outside it.
void verify_pixels(const std::string& path, const EventRow& e, bool has_checksums, std::span<const float> pixels);

enum class Verify { checksum, no };

// A container's attributes and the extent of /images, read when it opens.
struct ContainerAttributes {
  int format_version = 0;
  std::vector<std::string> channel_names;
  std::pair<double, double> resolution{0.0, 0.0};
  std::string recording_name, software;
  std::uint64_t pages = 0, total_rows = 0, cols = 0;
  std::vector<std::string> well_ids, populations;
  bool has_checksums = false;
};

class Container {
 public:
  // Opens the container and reads its attributes, its wells and the shape
  // of /images; the event table is read on first use. `file_access` is an
  // HDF5 file access property list to open it with (the extraction's file
  // driver over its own seam), or -1: the library's own driver, without
  // file locks (a container under its name is never written again, and
  // locks fail on some network file systems), after a look at what the
  // file is.
  explicit Container(const std::string& path, std::int64_t file_access = -1);
  ~Container();
  Container(Container&&) noexcept;
  Container& operator=(Container&&) noexcept;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& path() const { return path_; }
  int format_version() const { return a_.format_version; }
  const std::vector<std::string>& channel_names() const { return a_.channel_names; }
  std::pair<double, double> resolution() const { return a_.resolution; }
  const std::string& recording_name() const { return a_.recording_name; }
  const std::string& software() const { return a_.software; }
  // The shape of /images.
  std::uint64_t pages() const { return a_.pages; }
  std::uint64_t total_rows() const { return a_.total_rows; }
  std::uint64_t columns() const { return a_.cols; }
  // Every well of the recording's metadata, in its order.
  const std::vector<std::string>& well_ids() const { return a_.well_ids; }
  const std::vector<std::string>& populations() const { return a_.populations; }
  // Whether /events/checksum is there (containers written before it lack it).
  bool has_checksums() const { return a_.has_checksums; }

  // The event table in stored order (position order) as the file holds
  // it, read on first use and checked as columns only: its values are
  // checked against /images and /wells by `events`, against a recording
  // by formats/container_check.h.
  const std::vector<EventRow>& table();
  // The table, with /images storing what its extent claims, every event's
  // rows inside /images and its well inside /wells (ContainerError naming
  // the first event that is not).
  const std::vector<EventRow>& events();
  std::size_t num_events() { return events().size(); }
  // The population of an event of the table, or none when no well lists it.
  const std::string* population_of(const EventRow& e) const;
  const std::string* well_id_of(const EventRow& e) const;

  // The pages of the k-th event of the table (std::out_of_range past the
  // end; the table checked as by `events`), checked against its checksum (ContainerError naming the
  // container and the event on a mismatch) unless `verify` is Verify::no.
  // Reads only that event's rows; ContainerError when they lie outside
  // /images.
  EventImage image(std::size_t k, Verify verify = Verify::checksum);
  // The same pixels, unchecked, into `out` (resized to them): for a caller
  // that checks them itself.
  void read_pixels(std::size_t k, std::vector<float>& out);
  // Whether `pixels` (those of the k-th event) match its checksum; true in
  // a container without checksums.
  bool matches_checksum(std::size_t k, std::span<const float> pixels);

  // ContainerError "<path> is a damaged container: <why>".
  [[noreturn]] void damaged(const std::string& why) const;

 private:
  struct Handles;
  std::string path_;
  std::unique_ptr<Handles> h_;
  ContainerAttributes a_;
  std::optional<std::vector<EventRow>> table_;
  bool events_checked_ = false;
};

// FormatError unless `c` holds events of the same recording as `first`
// (the same recording name, channel names and columns): the containers of
// a folder are read as the events of one recording.
void check_same_recording(const Container& first, const Container& c);

// The containers that `path` names: the file itself when it is one, or the
// files of a folder whose names end in ".h5" (hidden ones, such as a run's
// temporaries, left out), ordered by their block: by the name before the
// last "_", then by the number after it. IOError when the path cannot be
// read; an empty list for a folder without such files.
std::vector<std::string> find_containers(const std::string& path);

// The first event index of the block that a container's name gives
// (<name>_<digits>.h5), or none for another name.
std::optional<std::uint64_t> block_of_name(const std::string& file_name);

}  // namespace wfx::formats
