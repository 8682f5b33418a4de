// What a folder of containers holds, read through the checked reader
// (formats/container.h): each container with its events, their event
// indexes and the block they lie in, and the folder's recording (its name,
// channels, resolution, populations with their events). The containers
// must be of one recording (check_same_recording). Against the recording
// they were written from, each container is judged as the extraction
// judges one at its name (formats/container_check.h), only the events it
// is trusted with count as held, and each block of 10,000 event indexes
// that the recording has events in is missing (no event held),
// incomplete, or whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reader/recording.h"

namespace wfx::formats {

struct ContainerFile {
  std::string path;
  bool checksums = true;  // whether it stores its events' checksums
  // Against a recording: why the extraction does not trust it whole
  // (formats/container_check.h), empty when it does.
  std::string damage;
  std::uint64_t events = 0;
  std::optional<std::uint64_t> min_index, max_index;
  std::optional<std::uint64_t> block;  // the block its events lie in, when they all lie in one
};

// A block of event indexes that the recording has events in, and what the
// containers hold of it.
struct BlockCheck {
  std::uint64_t block = 0;   // first event index
  std::uint64_t expected = 0;  // the recording's events in it
  std::uint64_t held = 0;      // of those, the containers'
};

struct FolderFacts {
  std::string where;
  std::vector<ContainerFile> files;
  int format_version = 0;
  std::string recording_name;
  std::vector<std::string> channel_names;
  std::pair<double, double> resolution;
  std::uint64_t events = 0;
  std::optional<std::uint64_t> min_index, max_index;
  // Populations in the order they first appear, with their events; events
  // that no well lists are counted apart.
  std::vector<std::pair<std::string, std::uint64_t>> populations;
  std::uint64_t without_well = 0;
  // Against a recording: its file.
  std::optional<std::string> recording;
  std::uint64_t recording_events = 0;
  std::vector<BlockCheck> missing, incomplete;
  std::uint64_t not_in_recording = 0;  // events of the containers that the recording does not have
  std::uint64_t damaged = 0;           // containers not trusted whole
};

// The facts of the containers at `paths` (what find_containers gave for
// `where`), against `recording` when it is not null. Raises what opening,
// reading or judging a container raises, naming it.
FolderFacts describe_folder(const std::string& where, const std::vector<std::string>& paths,
                            const Recording* recording);

}  // namespace wfx::formats
