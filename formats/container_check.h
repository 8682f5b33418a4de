// What a container may be trusted with, judged against the recording it
// was written from: the extraction's check of a container found at its
// name, and the tools' (waveform-info --recording, waveform-report).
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
//   - its pixels match its checksum (containers without checksums are
//     trusted on their table).
// Events that are not trusted are imaged again when the run asks for them,
// and left out of the rebuilt container otherwise; a container with one of
// them is never kept as it is, nor called complete.
//
// What describes the recording as a whole (the images' shape, channel
// names, resolution, recording name, the wells) is checked first: a
// container that differs there is another recording's, or damaged beyond
// one event, and is refused whole (the extraction leaves it alone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "formats/container.h"
#include "reader/recording.h"

namespace wfx::formats {

// Why the container does not describe `recording` ("holds images of ...",
// "is not a container of this recording: its ... differ from the
// recording's"), or none when it does.
std::optional<std::string> differs_from_recording(const Recording& recording, const Container& container);

// Per event of `table`, why it is not trusted against `recording` as above
// (but for its pixels), or an empty text when it is. `name` is the
// container's file name, `total_rows` the rows of its /images.
std::vector<std::string> distrusted_events(const Recording& recording, const std::string& name,
                                           const std::vector<EventRow>& table, std::uint64_t total_rows);

struct Judgement {
  // Set when the container is not of this recording: nothing of it is
  // trusted, and the rest is left empty.
  std::optional<std::string> refused;
  // Per event of its table: empty when trusted, else why not.
  std::vector<std::string> distrust;
  std::size_t distrusted = 0;
  std::string first_distrust;  // "event <index> (event id <id>): <why>"
  // Rows of /images that no trusted event owns.
  std::uint64_t loose_rows = 0;

  bool trusted(std::size_t k) const { return !refused && distrust[k].empty(); }
  // Every event trusted and every row owned: the container is as written.
  bool whole() const { return !refused && distrusted == 0 && loose_rows == 0; }
  // The first reason it is not whole, for a message; empty when whole.
  std::string reason(const Container& container) const;
};

// The whole judgement of `container` (whose file is named `name`) against
// `recording`, the pixels of each trusted event read and checked against
// their checksum. Raises what reading the container raises.
Judgement judge(const Recording& recording, Container& container, const std::string& name);

// The extraction's verdict on what it finds at a container's name: left
// alone (`refused`: not a file, not a container of this layout, another
// recording's), or read and judged, its trusted events to be kept or
// copied into the container that replaces it.
struct Verdict {
  // The message after the quoted path: why it is left alone, and what to do.
  std::optional<std::string> refused;
  std::optional<Container> container;  // read, when not refused
  // Its trusted events: their places in its table, in position order.
  std::vector<std::size_t> trusted;
  // The event indexes it holds as written: those of its trusted events when
  // it is whole, none otherwise (it is never kept as it is then).
  std::unordered_set<std::uint64_t> held;

  bool holds(std::uint64_t index) const { return held.count(index) != 0; }
  // Refused as not a container of this layout, because of `why`.
  static Verdict foreign(const std::string& why);
};

// The verdict on the file at `path` (named `name`, a container's name of
// `recording`), opened with `file_access` (formats::Container). Raises what
// opening or reading it raises but that it is not such a container.
Verdict judge_found(const Recording& recording, const std::string& path, const std::string& name,
                    std::int64_t file_access);

}  // namespace wfx::formats
