// Reading the containers that `waveform-extract` writes with OUTPUT=hdf5,
// for the command-line tools (export/hdf5_sink.h has the layout, format
// version 1):
//
//   /images              float32 (pages, total rows, columns); event k is
//                        images[:, row_start[k] : row_start[k] + rows[k], :]
//   /events/event_id, event_index (uint64), position (int64),
//          row_start (uint64), rows (uint32), well (int32, -1 for none)
//   /wells/well_id, /wells/population   UTF-8 strings
//   attributes of /: channel_names, resolution (x, y), recording_name,
//   software, format_version
//
// A container is opened read-only and checked as far as reading it needs:
// the format version, the objects and their types and shapes, every column
// of the event table as long as event_index, every event's rows inside
// /images and every well inside /wells. Nothing is allocated for what the
// file does not store: a dataset whose extent claims more than its stored
// bytes can hold is refused before it is read. Failures are the project's
// errors: IOError for a file that cannot be opened or read, FormatError for
// a file that is not a container of this layout (the message says what it
// is) or of another format version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wfx::containers {

// The format version that this reader reads.
inline constexpr int kFormatVersion = 1;

// The 8 bytes at the start of an HDF5 file (without a user block).
inline constexpr unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Whether the file at `path` starts with the HDF5 signature; false for
// what cannot be opened or read, and for a folder.
bool has_hdf5_signature(const std::string& path);

// One row of a container's event table.
struct EventRow {
  std::uint64_t event_id = 0;
  std::uint64_t event_index = 0;
  std::int64_t position = 0;   // the relative position in the recording
  std::uint64_t row_start = 0;  // where the event's rows start in /images
  std::uint32_t rows = 0;
  std::int32_t well = -1;  // index into the wells, -1 when no well lists the event
};

// One event's pages: float32, page after page, each `rows` × `cols`, row
// by row; bit for bit the pages of the event's TIFF file.
struct EventImage {
  std::uint64_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;
};

class Container {
 public:
  // Opens the container and reads its attributes, its wells and the shape
  // of /images; the event table is read on first use.
  explicit Container(const std::string& path);
  ~Container();
  Container(Container&&) noexcept;
  Container& operator=(Container&&) noexcept;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& path() const { return path_; }
  int format_version() const { return format_version_; }
  const std::vector<std::string>& channel_names() const { return channel_names_; }
  std::pair<double, double> resolution() const { return resolution_; }
  const std::string& recording_name() const { return recording_name_; }
  const std::string& software() const { return software_; }
  // The shape of /images.
  std::uint64_t pages() const { return pages_; }
  std::uint64_t total_rows() const { return total_rows_; }
  std::uint64_t columns() const { return cols_; }
  // Every well of the recording's metadata, in its order.
  const std::vector<std::string>& well_ids() const { return well_ids_; }
  const std::vector<std::string>& populations() const { return populations_; }

  // The event table in stored order (position order), read and checked on
  // first use.
  const std::vector<EventRow>& events();
  std::size_t num_events() { return events().size(); }
  // The population of an event of the table, or none when no well lists it.
  const std::string* population_of(const EventRow& e) const;
  const std::string* well_id_of(const EventRow& e) const;

  // The pages of the k-th event of the table (std::out_of_range past the
  // end). Reads only that event's rows.
  EventImage image(std::size_t k);

 private:
  struct Handles;
  std::string path_;
  std::unique_ptr<Handles> h_;
  int format_version_ = 0;
  std::vector<std::string> channel_names_;
  std::pair<double, double> resolution_{0.0, 0.0};
  std::string recording_name_, software_;
  std::uint64_t pages_ = 0, total_rows_ = 0, cols_ = 0;
  std::vector<std::string> well_ids_, populations_;
  std::optional<std::vector<EventRow>> events_;
};

// The containers that `path` names: the file itself when it is one, or the
// files of a folder whose names end in ".h5" (hidden ones, such as a run's
// temporaries, left out), ordered by their block: by the name before the
// last "_", then by the number after it. IOError when the path cannot be
// read; an empty list for a folder without such files.
std::vector<std::string> find_containers(const std::string& path);

// The first event index of the block that a container's name gives
// (<name>_<digits>.h5), or none for another name.
std::optional<std::uint64_t> block_of_name(const std::string& file_name);

// Events per block of event indexes, the block a container holds.
inline constexpr std::uint64_t kBlockEvents = 10000;

}  // namespace wfx::containers
