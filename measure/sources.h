// Where the events measured come from: a recording (imaged on the spot, as
// the extraction images it), containers (read through the checked reader,
// every event's pixels against their checksum) or a folder of TIFF files
// with the recording they were extracted from. The three give the same
// pages of the same event, so the same measurements.
//
// A source hands out its chosen events in order (`next`, called by one
// thread at a time) as opaque items; a `Reader` per thread turns an item
// into the event's identity and pages. Only what one item needs is held:
// the memory does not grow with the number of events (containers are
// opened one block at a time, a few at once).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure/table.h"

namespace wfx::measure {

// Which wells' events are measured: those whose population is one of
// `populations` and whose id is one of `wells` (empty: any). An event no
// well lists is chosen only when both are empty.
//
// `positions`, when given: of those, only the events at these relative
// positions of a recording (ascending, each once; a view of some of its
// events). Only a recording takes them: FormatError for another source,
// also for a position past its events.
struct Choice {
  std::vector<std::string> populations, wells;
  std::optional<std::vector<std::uint64_t>> positions;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // The channels, wells, populations, aspect and the number of events
  // chosen (`rows`); `columns` are left to the caller.
  const TableInfo& info() const { return info_; }
  // The next chosen event, or none after the last.
  virtual std::optional<std::uint64_t> next() = 0;

  class Reader {
   public:
    virtual ~Reader() = default;
    // The event's identity and its pages, held in `pixels` (whose storage
    // is reused) or in the reader itself: `view` is valid until the
    // reader's next read or until `pixels` changes.
    virtual void read(std::uint64_t item, Identity& identity, std::vector<float>& pixels, cell::ImageView& view) = 0;
  };
  virtual std::unique_ptr<Reader> reader() = 0;

 protected:
  TableInfo info_;
};

// The recording at `path`.
std::unique_ptr<EventSource> recording_events(const std::string& path, const Choice& choice);
// The containers that `path` names (a container or a folder of them).
std::unique_ptr<EventSource> container_events(const std::string& path, const Choice& choice);
// The TIFF files under `folder`, extracted from the recording at `recording`.
std::unique_ptr<EventSource> tiff_events(const std::filesystem::path& folder, const std::string& recording,
                                         const Choice& choice);
// Containers when `path` names a container or a folder of them, else TIFF files.
std::unique_ptr<EventSource> image_events(const std::filesystem::path& path, const std::string& recording,
                                          const Choice& choice);

}  // namespace wfx::measure
