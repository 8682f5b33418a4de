#include "formats/container_folder.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "formats/container.h"
#include "formats/container_check.h"

namespace wfx::formats {

FolderFacts describe_folder(const std::string& where, const std::vector<std::string>& paths,
                            const Recording* rec) {
  FolderFacts f;
  f.where = where;
  std::map<std::string, std::size_t> population_at;
  std::vector<std::uint64_t> indexes;  // every event index held, when a recording is named
  // Against a recording, each container is judged as the extraction judges
  // one it finds at its name: only its trusted events count as held.
  std::optional<Container> first;  // the folder's recording is the first container's
  for (const std::string& p : paths) {
    Container c(p);
    if (!first) {
      f.format_version = c.format_version();
      f.recording_name = c.recording_name();
      f.channel_names = c.channel_names();
      f.resolution = c.resolution();
    } else {
      check_same_recording(*first, c);
    }
    ContainerFile file{p, c.has_checksums(), {}, 0, std::nullopt, std::nullopt, std::nullopt};
    std::optional<Judgement> judgement;
    if (rec) {
      judgement = judge(*rec, c, std::filesystem::path(p).filename().string());
      if (!judgement->whole()) {
        file.damage = judgement->reason(c);
        ++f.damaged;
      }
    }
    std::vector<std::uint64_t> by_well(c.well_ids().size(), 0);
    std::size_t k = 0;
    for (const EventRow& e : c.events()) {
      const bool trusted = !judgement || judgement->trusted(k);
      ++k;
      ++file.events;
      file.min_index = std::min(file.min_index.value_or(e.event_index), e.event_index);
      file.max_index = std::max(file.max_index.value_or(e.event_index), e.event_index);
      if (e.well >= 0)
        ++by_well[static_cast<std::size_t>(e.well)];
      else
        ++f.without_well;
      if (rec && trusted) indexes.push_back(e.event_index);
    }
    for (std::size_t w = 0; w < by_well.size(); ++w) {
      const auto [it, added] = population_at.emplace(c.populations()[w], f.populations.size());
      if (added) f.populations.emplace_back(c.populations()[w], 0);
      f.populations[it->second].second += by_well[w];
    }
    if (file.min_index && *file.min_index / kBlockEvents == *file.max_index / kBlockEvents)
      file.block = *file.min_index / kBlockEvents * kBlockEvents;
    f.events += file.events;
    if (file.min_index) {
      f.min_index = std::min(f.min_index.value_or(*file.min_index), *file.min_index);
      f.max_index = std::max(f.max_index.value_or(*file.max_index), *file.max_index);
    }
    f.files.push_back(std::move(file));
    if (!first) first = std::move(c);
  }
  if (rec) {
    // Each block the recording has events in against what the containers
    // hold of it: an event counts as held when a container holds its event
    // index.
    f.recording = rec->path();
    f.recording_events = rec->num_events();
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    std::map<std::uint64_t, BlockCheck> blocks;
    std::uint64_t matched = 0;
    for (std::uint64_t p = 0; p < rec->num_events(); ++p) {
      const std::uint64_t index = rec->index_at(p);
      BlockCheck& b = blocks[index / kBlockEvents];
      b.block = index / kBlockEvents * kBlockEvents;
      ++b.expected;
      if (std::binary_search(indexes.begin(), indexes.end(), index)) {
        ++b.held;
        ++matched;
      }
    }
    f.not_in_recording = indexes.size() - matched;
    for (const auto& [_, b] : blocks) {
      if (b.held == 0)
        f.missing.push_back(b);
      else if (b.held < b.expected)
        f.incomplete.push_back(b);
    }
  }
  return f;
}

}  // namespace wfx::formats
