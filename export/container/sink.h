// The container sink: the events of one block of 10,000 event indexes (the
// block a TIFF bucket folder holds) go into one HDF5 file, straight in the
// images folder, named
//   <recording name part>_<first event index of the block, 8 digits>.h5
//
// Layout: formats/container_layout.h. A container found at its name is
// read with formats/container.h and judged against the recording
// (formats::judge_found, formats/container_check.h) before it is kept or
// copied; a new one is written by NewContainer
// (export/container/chunked_images.h), both through the run's file system
// (export/container/hdf5_driver.h).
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
#include "export/container/chunk_work.h"
#include "export/container/chunked_images.h"
#include "formats/naming.h"
#include "export/container_sinks.h"
#include "export/sink.h"
#include "reader/recording.h"
#include "store/file_system.h"
#include "store/store.h"

namespace wfx {

// What the sink is made with: make_sink's options, through the module's
// seam (export/container_sinks.h).
using ContainerOptions = ContainerSinkOptions;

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
  std::size_t ahead(unsigned workers) const override;
  void begin(std::size_t ahead) override;
  Target target(const Event& event) const override;
  // Takes the image's pages (with their shape) and checksums them; the
  // committing thread only appends them to chunks, whose work the encoders
  // take up between events (export/container/chunk_work.h).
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
  struct Block;
  // The images folder, made (unless in sort mode) and opened on first use.
  const Descriptor& images_folder();
  // Starts the block of `first`, judging what stands at its name.
  void open_block(std::uint64_t sequence, const Prepared& first);
  // Takes the event's pixels into the block's new container.
  void append_to_block(Block& b, Prepared& event);
  // Puts the block's container in place (or keeps the one there, when it
  // holds every event added), then reports the block's events stored.
  void finish_block();

  const Recording& recording_;
  ContainerOptions options_;
  std::uint64_t pages_ = 0;
  std::uint64_t cols_ = 0;
  store::FileSystem& fs_;
  std::optional<store::Store> store_;      // made by begin
  Descriptor folder_;
  // The tasks of the container being written; the encoders share it, and
  // it outlives the container that queues into it.
  std::shared_ptr<container::WorkQueue> work_;
  std::unique_ptr<Block> block_;           // the block being added to, or none
  StoredEvents stored_;                    // to report
  std::uint64_t taken_ = 0;                // events added, for the progress line
  std::uint64_t written_ = 0, kept_ = 0;   // containers put in place, kept as found
};

}  // namespace wfx
