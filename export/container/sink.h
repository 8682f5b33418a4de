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
// it is kept or copied (export/container/check.h).
//
// A container is written into a durable file of the run's store
// (store/store.h), a hidden temporary in the images folder, then synced,
// put in place under its name and the folder synced: a killed run leaves
// only whole containers under their names. The events of a block are
// reported stored once their container is in place. The sink notices a
// block's end itself, when an event of another block comes or at finish.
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
#include "store/file_system.h"
#include "store/store.h"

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
  // Every container goes through `fs`, which must outlive the sink.
  Hdf5Sink(const Recording& recording, ContainerOptions options, store::FileSystem& fs);
  // Without `finish`, a container being written is dropped with its
  // temporary name.
  ~Hdf5Sink() override;
  Hdf5Sink(const Hdf5Sink&) = delete;
  Hdf5Sink& operator=(const Hdf5Sink&) = delete;

  // A container has one writer: shares are cut along the blocks.
  ShareBy share_by() const override { return ShareBy::buckets; }
  void begin(std::size_t in_flight) override;
  Target target(const Event& event) const override;
  // Copies the image's pages (with their shape); the committing thread
  // only appends them.
  std::unique_ptr<SinkEncoder> encoder() const override;

  // Appends the event to its block's container, or notes it as held by the
  // container already there; an event of another block first finishes the
  // container before. Raises what the target holds, then what the images
  // folder, the container at the name or the library raise.
  void add(std::uint64_t sequence, Prepared& event) override;
  // Finishes the last block's container.
  void finish() override;
  StoredEvents take_stored() override;
  // Events count as they go into their container (or are found in the one
  // kept at the name); containers count when they are put in place or kept.
  SinkProgress progress(std::uint64_t stored, std::uint64_t found) const override;

 private:
  class Encoder;
  struct Pixels;
  struct Container;
  // The images folder, made (unless in sort mode) and opened on first use.
  const Descriptor& images_folder();
  void open_container(std::uint64_t sequence, const Prepared& first);
  void append_to_container(Container& c, const Prepared& event, const Pixels& pixels);
  // Puts the block's container in place (or keeps the one there, when it
  // holds every event added), then reports the block's events stored.
  void finish_bucket();

  const Recording& recording_;
  ContainerOptions options_;
  std::uint64_t pages_ = 0;
  std::uint64_t cols_ = 0;
  store::FileSystem& fs_;
  std::optional<store::Store> store_;      // made by begin
  Descriptor folder_;
  std::unique_ptr<Container> container_;   // the block being added to, or none
  StoredEvents stored_;                    // to report
  std::uint64_t taken_ = 0;                // events added, for the progress line
  std::uint64_t written_ = 0, kept_ = 0;   // containers put in place, kept as found
};

}  // namespace wfx
