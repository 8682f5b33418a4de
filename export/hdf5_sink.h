// The container sink: the events of one block of 10,000 event indexes (the
// block a TIFF bucket folder holds) go into one HDF5 file, straight in the
// images folder, named
//   <recording name part>_<first event index of the block, 8 digits>.h5
//
// Layout, format version 1:
//   /images              float32 (pages, total rows, columns), chunked along
//                        rows; event k is images[:, row_start[k] :
//                        row_start[k] + rows[k], :], bit for bit the pages
//                        of its TIFF file in page order
//   /events/event_id     uint64    one entry per event, in position order
//   /events/event_index  uint64
//   /events/position     int64     the relative position
//   /events/row_start    uint64
//   /events/rows         uint32
//   /events/well         int32     index into /wells, -1 for none
//   /events/checksum     uint32    CRC-32 of the event's pixels (float32
//                                  little-endian, page by page, row by row),
//                                  as zlib.crc32 computes it; containers
//                                  written before it was added lack it
//   /wells/well_id       UTF-8 strings, every well of the metadata in order
//   /wells/population    UTF-8 strings
//   attributes of /: channel_names (UTF-8, page order), resolution (float64
//   x, y), recording_name, software, format_version = 1
//
// Thousands of small datasets read slowly, so the images of all events of a
// container share one dataset and the offsets sit in a column beside it.
//
// A container found at its name is checked against the recording before
// it is kept or copied (export/container_check.h).
//
// A container is written under a hidden temporary name in the images
// folder, synced, then put in place under its name and the folder synced:
// a killed run leaves only whole containers under their names. The events
// of a block are reported settled once their container is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "export/sink.h"
#include "reader/recording.h"

namespace wfx {

inline constexpr int kContainerFormatVersion = 1;

enum class Compression { none, deflate };

struct ContainerOptions {
  std::optional<std::string> images_folder;  // no value: IMAGE_DIR was not set
  bool sort = false;                          // sort mode: the images folder must exist already
  std::string folder_hint;                    // appended to the message when no images folder is set
  Compression compression = Compression::none;
};

// The container of the block of event indexes that holds `event_index`:
// <recording name part>_<first index of the block, 8 digits>.h5. Raises
// what the recording's name raises (missing, not a string, a NUL).
std::string container_name(const Recording& recording, std::uint64_t event_index);

class Hdf5Sink final : public Sink {
 public:
  Hdf5Sink(const Recording& recording, ContainerOptions options);
  // Without `finish_bucket`, a container being written is dropped with its
  // temporary name.
  ~Hdf5Sink() override;
  Hdf5Sink(const Hdf5Sink&) = delete;
  Hdf5Sink& operator=(const Hdf5Sink&) = delete;

  void settle(std::size_t in_flight) override;
  Target target(const Event& event) const override;
  // Copies the image's pages into the prepared bytes (with its shape in
  // front); the committing thread only appends them.
  std::unique_ptr<SinkEncoder> encoder() const override;

  void begin_bucket(std::uint64_t bucket) override;
  // Appends the event to its block's container, or notes it as held by the
  // container already there. Raises what the target holds, then what the
  // images folder, the container at the name or the library raise.
  void add(Prepared& event) override;
  // Puts the block's container in place (or keeps the one there, when it
  // holds every event added), then reports the block's events settled.
  void finish_bucket() override;
  void finish() override;
  std::vector<std::string> take_settled() override;

 private:
  class Encoder;
  struct Container;
  // The images folder, made (unless in sort mode) and opened on first use.
  const Descriptor& images_folder();
  void open_container(const Prepared& first);
  void append_to_container(Container& c, const Prepared& event, std::uint64_t pages, std::uint64_t event_rows,
                           std::uint64_t cols);

  const Recording& recording_;
  ContainerOptions options_;
  std::uint64_t pages_ = 0;
  std::uint64_t cols_ = 0;
  Descriptor folder_;
  bool swept_ = false;                     // stale temporaries removed from the images folder
  std::unique_ptr<Container> container_;   // the block being added to, or none
  std::vector<std::string> settled_;
};

}  // namespace wfx
