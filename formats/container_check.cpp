#include "formats/container_check.h"

#include <algorithm>

#include "formats/naming.h"
#include "imaging/reconstructor.h"

namespace wfx::formats {

namespace {

// The text of a well's name part as the metadata holds it: the string, or
// empty when the member is missing, or the JSON text of another value
// (what the container sink writes into /wells).
const std::string& shown(const NameText& t) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  return t.kind == NameText::Kind::missing ? none : t.value;
}

// Why entry `e` disagrees with the recording's event at its position, or
// an empty text.
std::string disagreement(const Recording& recording, const std::string& name, const EventRow& e) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number; past this
  // line the position is within the recording's range.
  if (e.position < 0 || static_cast<std::uint64_t>(e.position) >= recording.num_events())
    return "its position " + std::to_string(e.position) + " is outside the recording";
  const std::optional<Event> event = recording.at_position(e.position);
  if (!event) return "the recording has no event at its position " + std::to_string(e.position);
  if (event->id != e.event_id || event->index != e.event_index)
    return "its event id or event index differ from those of the recording's event at its position";
  if (container_name(recording, event->index) != name) return "its event index belongs to another container's block";
  // The recording marks an event without a well by kNoWell, the table by -1, so the one is turned
  // into the other before comparing.
  const std::int32_t well = event->well == kNoWell ? -1 : static_cast<std::int32_t>(event->well);
  if (e.well != well) return "its well differs from the recording's";
  // Both sides are compared as optionals: a height that image_rows cannot give equals no stored
  // number, so the event is distrusted.
  if (image_rows(recording.settings(), event->length) != std::optional<std::uint64_t>(e.rows))
    return "its rows differ from the height of its image";
  return {};
}

}  // namespace

std::optional<std::string> differs_from_recording(const Recording& recording, const Container& c) {
  const Settings& s = recording.settings();
  // A negative column count is caught before the cast to unsigned.
  if (c.pages() != s.img_channels.size() || s.num_columns < 0 ||
      c.columns() != static_cast<std::uint64_t>(s.num_columns))
    return "holds images of " + std::to_string(c.pages()) + " pages and " + std::to_string(c.columns()) +
           " columns, not " + std::to_string(s.img_channels.size()) + " and " + std::to_string(s.num_columns) +
           " as this recording's";
  const auto differs = [](const char* what) {
    return "is not a container of this recording: its " + std::string(what) + " differ from the recording's";
  };
  if (c.channel_names() != s.img_channel_names) return differs("channel names");
  if (c.resolution() != s.resolutions) return differs("resolution");
  if (c.recording_name() != recording.recording_name().value) return differs("recording name");
  const std::vector<WellName>& wells = recording.wells();
  // The sizes are compared first, as the loop indexes all three lists by the same w; it stops at
  // the first well that differs.
  bool same = c.well_ids().size() == wells.size() && c.populations().size() == wells.size();
  for (std::size_t w = 0; same && w < wells.size(); ++w)
    same = c.well_ids()[w] == shown(wells[w].wellId) && c.populations()[w] == shown(wells[w].populationName);
  if (!same) return differs("wells");
  return std::nullopt;
}

std::vector<std::string> distrusted_events(const Recording& recording, const std::string& name,
                                           const std::vector<EventRow>& t, std::uint64_t total_rows) {
  const std::size_t n = t.size();
  std::vector<std::string> why(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Written as a subtraction so that a damaged row_start near the 64-bit limit cannot wrap a
    // sum; the test before it keeps the difference from going below zero. With 100 rows in all,
    // start 90 with 10 rows passes and with 11 fails.
    if (t[k].rows == 0 || t[k].row_start > total_rows || t[k].rows > total_rows - t[k].row_start)
      why[k] = "its rows lie outside /images";
    else
      why[k] = disagreement(recording, name, t[k]);
  }

  // Rows shared by two events belong to neither: both are imaged again.
  std::vector<std::size_t> by_start;
  // Only events without an objection compete for rows, so a row already found wrong cannot
  // discredit a good one.
  for (std::size_t k = 0; k < n; ++k)
    if (why[k].empty()) by_start.push_back(k);
  std::sort(by_start.begin(), by_start.end(),
            [&](std::size_t a, std::size_t b) { return t[a].row_start < t[b].row_start; });
  std::vector<bool> overlapping(n, false);
  for (std::size_t i = 1; i < by_start.size(); ++i) {
    const std::size_t a = by_start[i - 1], b = by_start[i];
    if (t[a].row_start + t[a].rows > t[b].row_start) overlapping[a] = overlapping[b] = true;
  }
  // Positions ascend, each once: the sink merges the old events with the
  // new ones by position.
  std::int64_t last = -1;
  // Only an accepted event moves `last`. Of the positions 5, 9, 7, 12 just the 7 is rejected, and
  // 12 is still measured against 9; a repeated position fails too. Starting from -1 lets position
  // 0 through.
  for (std::size_t k = 0; k < n; ++k) {
    if (overlapping[k]) why[k] = "its rows overlap another event's";
    if (!why[k].empty()) continue;
    if (t[k].position <= last) {
      why[k] = "its position does not come after that of the event before it";
      continue;
    }
    last = t[k].position;
  }
  return why;
}

std::string Judgement::reason(const Container& container) const {
  if (refused) return *refused;
  // `distrusted` includes the event already described, so 3 gives "and 2 more".
  if (distrusted != 0)
    return first_distrust +
           (distrusted > 1 ? " (and " + std::to_string(distrusted - 1) + " more events not trusted)" : "");
  if (loose_rows != 0)
    return std::to_string(loose_rows) + " of the " + std::to_string(container.total_rows()) +
           " rows of /images belong to no event";
  return {};
}

Judgement judge(const Recording& recording, Container& c, const std::string& name) {
  Judgement j;
  j.refused = differs_from_recording(recording, c);
  if (j.refused) return j;
  // Taken from table() and not events(), which throws at the first event outside /images or
  // /wells; here such an event gets its own verdict and the others are still judged.
  const std::vector<EventRow>& table = c.table();
  j.distrust = distrusted_events(recording, name, table, c.total_rows());
  std::vector<float> pixels;
  std::uint64_t rows_held = 0;
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (j.distrust[k].empty() && c.has_checksums()) {
      c.read_pixels(k, pixels);
      if (!c.matches_checksum(k, pixels)) j.distrust[k] = "its pixels do not match their checksum";
    }
    // Asked again, since the checksum above may just have set the text.
    if (j.distrust[k].empty()) {
      rows_held += table[k].rows;
    } else if (j.distrusted++ == 0) {
      j.first_distrust = "event " + std::to_string(table[k].event_index) + " (event id " +
                         std::to_string(table[k].event_id) + "): " + j.distrust[k];
    }
  }
  // Rows of distrusted events count as loose too: of 100 rows with 90 held by trusted events, 10
  // are loose, whether a distrusted event claims them or none does.
  j.loose_rows = c.total_rows() - rows_held;
  return j;
}

Verdict Verdict::foreign(const std::string& why) {
  Verdict v;
  v.refused = "is not a container of format version " + std::to_string(kContainerVersion) + " of this tool: " + why +
              "; it is left alone (move it away to write the container)";
  return v;
}

Verdict judge_found(const Recording& recording, const std::string& path, const std::string& name,
                    std::int64_t file_access) {
  Verdict v;
  Judgement j;
  try {
    v.container.emplace(path, file_access);
    j = judge(recording, *v.container, name);
  } catch (const ContainerError& e) {
    return Verdict::foreign(e.reason());
  }
  if (j.refused) {
    v.refused = *j.refused + "; it is left alone (move it away to write the container)";
    v.container.reset();
    return v;
  }
  const std::vector<EventRow>& table = v.container->table();
  for (std::size_t k = 0; k < table.size(); ++k)
    if (j.trusted(k)) v.trusted.push_back(k);
  // An event not trusted, or rows that no event owns (a declared extent
  // past the last event): the container is never kept as it is.
  if (j.whole())
    for (const EventRow& e : table) v.held.insert(e.event_index);
  return v;
}

}  // namespace wfx::formats
