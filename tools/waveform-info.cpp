// waveform-info: what a recording holds, without imaging any event; or
// what the containers of a run with OUTPUT=hdf5 hold.
//
//   waveform-info RECORDING [--json] [--wells]
//   waveform-info CONTAINERS [--json] [--recording RECORDING]
//
// CONTAINERS is one container or a folder of them (formats/container.h): a
// folder, or a file that starts with the HDF5 signature, is read as
// containers; anything else as a recording, as before. With --recording,
// each container is judged as the extraction judges one at its name
// (formats/container_check.h): one damaged or of another recording is
// listed with the reason, and only the events it may be trusted with count
// as held.
//
// Opens the recording as the extraction does (messages about phasor lists
// that cannot be converted go to stderr) and prints its geometry, its event
// table, its image channels in page order and its wells. A recording that
// does not open ends with the same error kind and message that the
// extraction's report would show, naming the file when the message does
// not, on stderr, and status 1; a command line it cannot run with, status
// 2. What is neither a recording nor containers (a TIFF file, a folder
// without containers) is named for what it is, with what reads it.
//
// The event table is walked once, by relative position: that one pass gives
// the range of event indexes, the range of image rows per event (from the
// payload lengths, by the arithmetic of the reconstruction) and, from each
// event's well, the events that each well holds. A well counts the events of this recording whose event
// index it lists; indexes it lists that name an empty entry, a replaced
// entry of a recurring id or no entry at all are not counted.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "common/tool.h"
#include "reader/format.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"
#include "formats/container.h"
#include "formats/naming.h"
#include "formats/container_check.h"
#include "formats/container_folder.h"
#include "formats/tiff_reader.h"
#include "store/store.h"

namespace {

using wfx::Json;
using wfx::tool::UsageError;

constexpr const char* kUsage =
    "Usage: waveform-info RECORDING [--json] [--wells]\n"
    "       waveform-info CONTAINERS [--json] [--recording RECORDING]\n";

constexpr const char* kAboutRecording = R"(Usage: waveform-info RECORDING [--json] [--wells]

Prints what a waveform recording holds, imaging nothing: file size, name,
channels, window, band, stride, pixel aspect ratio and resolutions, the
event table (entries, empty entries, events, range of event indexes, range
of image rows per event), the image channels in page order with their
intrinsic phasors, the wells (each counted once; the metadata lists a
well once per population in it) with the events of each entry, and the
populations, each with its events and its wells (the events that
POPULATIONS=name extracts). Past 20 wells the text lists the populations
only, and at most 20 wells of each.

Options:
)";

constexpr const char* kAboutContainers = R"(
Usage: waveform-info CONTAINERS [--json] [--recording RECORDING]

Given a container that waveform-extract wrote with OUTPUT=hdf5, or a folder
of them, prints what they hold: each file with its events and range of
event indexes, the events in all and their range of event indexes, the
recording's name, the format version, the image channels, the resolution
and the populations with their events, and the temporaries that a stopped
run left in the folder (.wfx-*.tmp).

Given something else (a TIFF file, a folder without containers), it says
what that is and what reads it.

Options:
)";

// Wells listed one per line in the text unless --wells asks for all.
constexpr std::size_t kWellsListed = 20;

struct Options {
  std::string path;
  bool json = false;
  bool all_wells = false;
  std::optional<std::string> recording;  // --recording, for containers
};

wfx::tool::Table options(Options& o) {
  using V = std::string_view;
  return wfx::tool::Table({
      {"--json", "", "one JSON object instead of text", [&o](V) { o.json = true; }},
      {"--wells", "", "list every well in the text, however many (the JSON\nlists them all)",
       [&o](V) { o.all_wells = true; }},
      {"-h, --help", "", "this help", nullptr},
      {"--recording", "RECORDING",
       "also the blocks of 10,000 event indexes that are\nmissing or incomplete: blocks of the recording's\nevents "
       "without a container, and containers that\nlack some of their block's events; and the\ncontainers that the "
       "extraction would not keep as\nthey are (an event, its pixels or the recording's\ndescription changed), each "
       "with the reason",
       [&o](V v) { o.recording = std::string(v); }},
  });
}

void take_operands(Options& o, const std::vector<std::string>& operands) {
  if (operands.empty()) throw UsageError("no recording or containers named");
  if (operands.size() > 1) throw UsageError("more than one recording or containers named");
  o.path = operands.front();
}

std::string number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The recording's name as JSON: the text, or null when there is none, or
// {"type": "..."} when the metadata holds something else there.
Json name_json(const wfx::NameText& n) {
  switch (n.kind) {
    case wfx::NameText::Kind::text: return n.value;
    case wfx::NameText::Kind::other: return Json{{"type", n.value}};
    case wfx::NameText::Kind::missing: break;
  }
  return nullptr;
}

std::string name_text(const wfx::NameText& n) {
  switch (n.kind) {
    case wfx::NameText::Kind::text: {
      std::string quoted(1, '"');
      quoted += wfx::escape_line(n.value);
      quoted += '"';
      return quoted;
    }
    case wfx::NameText::Kind::other: return "(not a text: " + n.value + ")";
    case wfx::NameText::Kind::missing: break;
  }
  return "(none)";
}

struct TableFacts {
  std::optional<std::uint32_t> min_index, max_index;
  std::optional<std::uint64_t> min_rows, max_rows;  // image rows of the events that can be imaged
  std::uint64_t not_imageable = 0;                  // events whose payload gives no image
  std::vector<std::uint64_t> well_events;           // by well
};

TableFacts walk_table(const wfx::Recording& rec) {
  TableFacts f;
  f.well_events.assign(rec.wells().size(), 0);
  const auto n = static_cast<std::int64_t>(rec.num_events());
  if (n == 0) return f;
  std::uint32_t lo = UINT32_MAX, hi = 0;
  for (std::int64_t p = 0; p < n; ++p) {
    const wfx::Event e = *rec.at_position(p);
    lo = std::min(lo, e.index);
    hi = std::max(hi, e.index);
    // The payload as far as the file holds it, as reading it gives it.
    const std::uint64_t held = e.offset >= rec.file_size() ? 0 : std::min(e.length, rec.file_size() - e.offset);
    if (const auto rows = wfx::image_rows(rec.settings(), held)) {
      f.min_rows = std::min(f.min_rows.value_or(*rows), *rows);
      f.max_rows = std::max(f.max_rows.value_or(*rows), *rows);
    } else {
      ++f.not_imageable;
    }
  }
  f.min_index = lo;
  f.max_index = hi;
  // A well holds the events whose event index it lists: mark the events'
  // indexes once, then count the listed pairs that hit one (one pass each,
  // not a well lookup per event).
  if (!rec.listed_wells().empty()) {
    std::vector<bool> is_event(std::size_t{hi} + 1, false);
    for (std::int64_t p = 0; p < n; ++p) is_event[rec.index_at(static_cast<std::uint64_t>(p))] = true;
    for (const auto& [index, well] : rec.listed_wells())
      if (index <= hi && is_event[index]) ++f.well_events[well];
  }
  return f;
}

// The wells' populations in the order they first appear, each with its
// wells and events. Names that are no text (missing, another JSON type)
// group by what the text output shows for them.
struct Population {
  const wfx::NameText* name;
  std::string shown;
  std::uint64_t wells = 0, events = 0;
  std::vector<std::size_t> well_places;  // into Recording::wells(), in order
};

std::string name_text(const wfx::NameText& n);

std::vector<Population> populations(const wfx::Recording& rec, const TableFacts& f) {
  std::vector<Population> out;
  std::map<std::string, std::size_t> at;
  for (std::size_t w = 0; w < rec.wells().size(); ++w) {
    const wfx::NameText& name = rec.wells()[w].populationName;
    const std::string shown = name_text(name);
    const auto [it, added] = at.emplace(shown, out.size());
    if (added) out.push_back({&name, shown, 0, 0, {}});
    ++out[it->second].wells;
    out[it->second].events += f.well_events[w];
    out[it->second].well_places.push_back(w);
  }
  return out;
}

// The intrinsic phasors that apply to a channel: the list stored under its
// canonical text, if any (the last one under that key).
const std::vector<wfx::Phasor>* intrinsic_of(const wfx::Settings& s, const wfx::ChannelNumber& ch) {
  const std::vector<wfx::Phasor>* found = nullptr;
  for (const auto& [key, list] : s.intrinsicPhasors)
    if (key == ch.canonical) found = &list;
  return found;
}

// The wells, each counted once whatever the populations listed in it.
std::size_t distinct_wells(const wfx::Recording& rec) {
  std::set<std::string> ids;
  for (const wfx::WellName& w : rec.wells()) ids.insert(name_text(w.wellId));
  return ids.size();
}

Json describe(const wfx::Recording& rec, const TableFacts& f) {
  const wfx::Settings& s = rec.settings();
  Json j;
  j["file"] = rec.path();
  j["file_size"] = rec.file_size();
  j["recording_name"] = name_json(rec.recording_name());
  j["channels"] = s.num_channels;
  j["samples_per_row"] = s.num_per_row;
  j["stride"] = s.stride;
  j["band"] = Json{{"min", s.image_bin_min}, {"max", s.image_bin_max}, {"bins", s.num_columns}};
  j["pixel_aspect_ratio"] = s.pixel_aspect_ratio;
  j["resolution"] = Json{{"x", s.resolutions.first}, {"y", s.resolutions.second}};
  j["entries_read"] = rec.entries_read();
  j["empty_entries"] = rec.empty_entries();
  j["events"] = rec.num_events();
  j["event_index_min"] = f.min_index ? Json(*f.min_index) : Json(nullptr);
  j["event_index_max"] = f.max_index ? Json(*f.max_index) : Json(nullptr);
  j["rows_per_event"] = f.min_rows ? Json{{"min", *f.min_rows}, {"max", *f.max_rows}} : Json(nullptr);
  j["events_not_imageable"] = f.not_imageable;
  Json pages = Json::array();
  for (std::size_t p = 0; p < s.img_channels.size(); ++p) {
    const auto* list = intrinsic_of(s, s.img_channels[p]);
    pages.push_back(Json{{"page", p},
                         {"channel", s.img_channels[p].canonical},
                         {"name", p < s.img_channel_names.size() ? Json(s.img_channel_names[p]) : Json(nullptr)},
                         {"intrinsic_phasors", list ? Json(list->size()) : Json(nullptr)}});
  }
  j["image_channels"] = pages;
  Json wells = Json::array();
  for (std::size_t w = 0; w < rec.wells().size(); ++w)
    wells.push_back(Json{{"well_id", name_json(rec.wells()[w].wellId)},
                         {"population_name", name_json(rec.wells()[w].populationName)},
                         {"events", f.well_events[w]}});
  j["wells"] = wells;
  j["well_count"] = distinct_wells(rec);
  Json groups = Json::array();
  for (const Population& p : populations(rec, f)) {
    Json ids = Json::array();
    for (const std::size_t w : p.well_places) ids.push_back(name_json(rec.wells()[w].wellId));
    groups.push_back(
        Json{{"population_name", name_json(*p.name)}, {"wells", p.wells}, {"events", p.events}, {"well_ids", ids}});
  }
  j["populations"] = groups;
  return j;
}

void print_text(std::ostream& out, const wfx::Recording& rec, const TableFacts& f, bool all_wells) {
  const wfx::Settings& s = rec.settings();
  out << "file: " << wfx::escape_line(rec.path()) << '\n';
  out << "file size: " << rec.file_size() << " bytes\n";
  out << "recording name: " << name_text(rec.recording_name()) << '\n';
  out << "channels: " << s.num_channels << '\n';
  out << "samples per row: " << s.num_per_row << '\n';
  out << "stride: " << s.stride << '\n';
  out << "band: " << s.image_bin_min << ".." << s.image_bin_max << " (" << s.num_columns << " bins)\n";
  out << "pixel aspect ratio: " << number(s.pixel_aspect_ratio) << '\n';
  out << "resolution: X " << number(s.resolutions.first) << ", Y " << number(s.resolutions.second) << '\n';
  out << "entries read: " << rec.entries_read() << '\n';
  out << "empty entries: " << rec.empty_entries() << '\n';
  out << "events: " << rec.num_events() << '\n';
  if (f.min_index)
    out << "event indexes: " << *f.min_index << ".." << *f.max_index << '\n';
  else
    out << "event indexes: (no events)\n";
  if (f.min_rows)
    out << "rows per event: " << *f.min_rows << ".." << *f.max_rows << '\n';
  else
    out << "rows per event: " << (rec.num_events() == 0 ? "(no events)\n" : "(no event can be imaged)\n");
  if (f.not_imageable != 0 && f.min_rows)
    out << "events that cannot be imaged: " << f.not_imageable
        << " (payload not a whole number of sample rows, or shorter than a window)\n";
  out << "image channels: " << s.img_channels.size() << '\n';
  for (std::size_t p = 0; p < s.img_channels.size(); ++p) {
    const auto* list = intrinsic_of(s, s.img_channels[p]);
    out << "  page " << p << ": channel " << wfx::escape_line(s.img_channels[p].canonical);
    if (p < s.img_channel_names.size()) out << " \"" << wfx::escape_line(s.img_channel_names[p]) << '"';
    if (p == 0) out << ", light loss";
    if (list)
      out << ", " << list->size() << " intrinsic phasors\n";
    else
      out << ", no intrinsic phasors\n";
  }
  const auto events = [](std::uint64_t k) { return std::to_string(k) + (k == 1 ? " event" : " events"); };
  const bool list = all_wells || rec.wells().size() <= kWellsListed;
  // The metadata lists a well once per population in it: a plate of 384
  // wells with four populations is 1536 entries, and 384 wells.
  const std::size_t distinct = distinct_wells(rec);
  out << "wells: " << distinct;
  if (distinct != rec.wells().size()) out << " in " << rec.wells().size() << " entries of a well and a population";
  out << (list ? "" : " (waveform-info --wells lists them)") << '\n';
  if (list) {
    for (std::size_t w = 0; w < rec.wells().size(); ++w)
      out << "  " << name_text(rec.wells()[w].wellId) << ' ' << name_text(rec.wells()[w].populationName) << ": "
          << events(f.well_events[w]) << '\n';
  }
  // Each population with its events and its wells: at most 20 wells named
  // unless --wells asks for all.
  const std::vector<Population> groups = populations(rec, f);
  out << "populations: " << groups.size() << '\n';
  for (const Population& p : groups) {
    out << "  " << p.shown << ": " << events(p.events) << " in " << p.wells << (p.wells == 1 ? " well: " : " wells: ");
    const std::size_t named = all_wells ? p.well_places.size() : std::min(p.well_places.size(), kWellsListed);
    for (std::size_t i = 0; i < named; ++i) out << (i ? ", " : "") << name_text(rec.wells()[p.well_places[i]].wellId);
    if (named < p.well_places.size()) out << " and " << p.well_places.size() - named << " more";
    out << '\n';
  }
  // Where the measurements of every event's cell come from.
  out << "measurements: waveform-measure --output cells.csv (or .fcs, .h5ad) \"" << wfx::escape_line(rec.path())
      << "\": a row per event, its cell's shape and each channel inside it\n";
}

// ------------------------------------------------------------- containers

namespace formats = wfx::formats;

// ------------------------------------------------------------ wrong things
//
// What is given where a recording or containers belong, said in the words
// of what it is and how to read it, instead of the reader's failure on its
// bytes (a TIFF read as a recording fails on a "metadata position" that is
// its first page's pixels).

namespace fs = std::filesystem;

// Raises, for a TIFF file given as a recording, what it is and how to read
// it; returns for anything else.
void refuse_tiff(const std::string& path) {
  if (!wfx::tiff::has_tiff_signature(path)) return;
  const auto index = wfx::naming::event_index_of_name(fs::path(path).filename().string());
  throw wfx::FormatError(
      {path}, "\"" + path + "\" is a TIFF image, not a waveform recording: " +
                  (index ? "the image of event " + std::to_string(*index) + ", as waveform-extract writes each event"
                         : "perhaps an event image, as waveform-extract writes each event") +
                  " (one float32 page per image channel, named by its channel): draw it with contact-sheet on its "
                  "folder, read it in Python with tifffile.imread, or open it in ImageJ");
}

// A size as a person reads it: 461 MB.
std::string size_text(std::uint64_t bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  std::size_t u = 0;
  while (v >= 1000 && u + 1 < std::size(units)) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

// The temporaries that a stopped run left (.wfx-*.tmp): the store writes a
// file under such a hidden name before it names it, and the next run that
// writes into the folder clears those that no run holds.
struct Temporaries {
  std::uint64_t files = 0, bytes = 0;
  void add(const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    std::error_code ec;
    if (wfx::store::is_temporary_name(name) && e.is_regular_file(ec)) {
      ++files;
      const std::uintmax_t n = e.file_size(ec);
      bytes += ec ? 0 : n;
    }
  }
  std::string text() const {
    return std::to_string(files) + (files == 1 ? " temporary file" : " temporary files") + " (" + size_text(bytes) +
           ") that a stopped run left (.wfx-*.tmp); the next run into this folder clears them";
  }
};

Temporaries temporaries_in(const std::string& folder) {
  Temporaries t;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return t;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) t.add(*it);
  return t;
}

// Why a folder holds no containers: what it holds instead, and what reads
// that. Only the files' names and first bytes are looked at; a file counts
// as a recording when it opens as one.
std::string folder_without_containers(const std::string& folder) {
  std::uint64_t tiffs = 0, subfolders_with_tiffs = 0, others = 0;
  std::vector<std::string> recordings;
  Temporaries temporaries;
  std::error_code ec;
  std::set<std::string> tiff_folders;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const std::size_t before = temporaries.files;
    temporaries.add(*it);
    if (temporaries.files != before) continue;
    if (wfx::naming::is_tiff_name(name)) {
      ++tiffs;
      if (it.depth() > 0) tiff_folders.insert(p.parent_path().string());
      continue;
    }
    if (it.depth() == 0 && name[0] != '.' && !wfx::tiff::has_tiff_signature(p.string()) &&
        !formats::has_hdf5_signature(p.string()) && recordings.size() < 1000) {
      try {
        std::ostringstream ignored;
        const wfx::Recording rec(p.string(), ignored);
        recordings.push_back(name);
        continue;
      } catch (const std::exception&) {
      }
    }
    ++others;
  }
  subfolders_with_tiffs = tiff_folders.size();
  std::sort(recordings.begin(), recordings.end());
  std::vector<std::string> parts;
  if (!recordings.empty()) {
    std::string names;
    for (std::size_t i = 0; i < recordings.size() && i < 5; ++i) names += (i ? ", " : "") + recordings[i];
    if (recordings.size() > 5) names += ", ...";
    parts.push_back(std::to_string(recordings.size()) + (recordings.size() == 1 ? " recording (" : " recordings (") +
                    names + "), which waveform-info describes one at a time: waveform-info \"" +
                    (fs::path(folder) / recordings.front()).string() + "\"");
  }
  if (tiffs != 0)
    parts.push_back(std::to_string(tiffs) + (tiffs == 1 ? " TIFF file" : " TIFF files") +
                    (subfolders_with_tiffs ? " in " + std::to_string(subfolders_with_tiffs) +
                                                 (subfolders_with_tiffs == 1 ? " subfolder" : " subfolders")
                                           : std::string()) +
                    ", event images as a run with TIFF output writes them: contact-sheet draws them, waveform-report "
                    "RECORDING --images \"" + folder + "\" counts them against their recording");
  if (temporaries.files != 0) parts.push_back(temporaries.text());
  if (others != 0) parts.push_back(std::to_string(others) + (others == 1 ? " other file" : " other files"));
  std::string text = "\"" + folder + "\" holds no containers (files named *.h5)";
  if (parts.empty()) return text + ": it holds no files";
  text += "; it holds ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : i + 1 == parts.size() ? "; and " : "; ") + parts[i];
  return text;
}


using formats::BlockCheck;
using formats::ContainerFile;

// What the containers hold, and the temporaries beside them.
struct ContainerFacts : formats::FolderFacts {
  Temporaries temporaries;  // in the folder, from a stopped run
};

ContainerFacts read_containers(const std::string& path, const std::optional<std::string>& recording_path) {
  const std::vector<std::string> paths = formats::find_containers(path);
  if (paths.empty()) throw wfx::IOError(path, folder_without_containers(path));
  std::optional<wfx::Recording> rec;
  if (recording_path) rec.emplace(*recording_path, std::cerr);
  return {formats::describe_folder(path, paths, rec ? &*rec : nullptr), temporaries_in(path)};
}

Json describe_containers(const ContainerFacts& f) {
  Json j;
  j["containers"] = f.where;
  j["format_version"] = f.format_version;
  j["recording_name"] = f.recording_name;
  j["channel_names"] = f.channel_names;
  j["resolution"] = Json{{"x", f.resolution.first}, {"y", f.resolution.second}};
  j["events"] = f.events;
  j["event_index_min"] = f.min_index ? Json(*f.min_index) : Json(nullptr);
  j["event_index_max"] = f.max_index ? Json(*f.max_index) : Json(nullptr);
  Json files = Json::array();
  for (const ContainerFile& c : f.files)
    files.push_back(Json{{"file", c.path},
                         {"events", c.events},
                         {"event_index_min", c.min_index ? Json(*c.min_index) : Json(nullptr)},
                         {"event_index_max", c.max_index ? Json(*c.max_index) : Json(nullptr)},
                         {"checksums", c.checksums}});
  j["files"] = files;
  Json populations = Json::array();
  for (const auto& [name, events] : f.populations)
    populations.push_back(Json{{"population_name", name}, {"events", events}});
  j["populations"] = populations;
  j["events_without_well"] = f.without_well;
  j["temporaries"] = Json{{"files", f.temporaries.files}, {"bytes", f.temporaries.bytes}};
  if (f.recording) {
    const auto blocks = [](const std::vector<BlockCheck>& list) {
      Json out = Json::array();
      for (const BlockCheck& b : list)
        out.push_back(Json{{"block", b.block}, {"events", b.held}, {"recording_events", b.expected}});
      return out;
    };
    j["recording"] = Json{{"file", *f.recording},
                          {"events", f.recording_events},
                          {"missing_blocks", blocks(f.missing)},
                          {"incomplete_blocks", blocks(f.incomplete)},
                          {"events_not_in_recording", f.not_in_recording}};
    Json damaged = Json::array();
    for (const ContainerFile& c : f.files)
      if (!c.damage.empty()) damaged.push_back(Json{{"file", c.path}, {"reason", c.damage}});
    j["recording"]["damaged_containers"] = damaged;
  }
  return j;
}

void print_containers(std::ostream& out, const ContainerFacts& f) {
  const auto events = [](std::uint64_t k) { return std::to_string(k) + (k == 1 ? " event" : " events"); };
  const auto range = [](const std::optional<std::uint64_t>& lo, const std::optional<std::uint64_t>& hi) {
    return lo ? std::to_string(*lo) + ".." + std::to_string(*hi) : std::string("(no events)");
  };
  out << "containers: " << wfx::escape_line(f.where) << '\n';
  out << "format version: " << f.format_version << '\n';
  out << "recording name: \"" << wfx::escape_line(f.recording_name) << "\"\n";
  out << "files: " << f.files.size() << '\n';
  for (const ContainerFile& c : f.files)
    out << "  " << wfx::escape_line(std::filesystem::path(c.path).filename().string()) << ": " << events(c.events)
        << ", event indexes " << range(c.min_index, c.max_index)
        << (c.checksums ? "" : " (no checksums: its pixels cannot be checked)") << '\n';
  out << "events: " << f.events << '\n';
  out << "event indexes: " << range(f.min_index, f.max_index) << '\n';
  out << "image channels: " << f.channel_names.size() << '\n';
  for (std::size_t p = 0; p < f.channel_names.size(); ++p)
    out << "  page " << p << ": \"" << wfx::escape_line(f.channel_names[p]) << '"' << (p == 0 ? ", light loss" : "")
        << '\n';
  out << "resolution: X " << number(f.resolution.first) << ", Y " << number(f.resolution.second) << '\n';
  out << "populations: " << f.populations.size() << '\n';
  for (const auto& [name, n] : f.populations) out << "  \"" << wfx::escape_line(name) << "\": " << events(n) << '\n';
  if (f.without_well != 0) out << "events that no well lists: " << f.without_well << '\n';
  if (f.temporaries.files != 0) out << "left over: " << f.temporaries.text() << '\n';
  if (f.recording) {
    out << "recording: " << wfx::escape_line(*f.recording) << ", " << events(f.recording_events) << '\n';
    const auto blocks = [&](const char* what, const std::vector<BlockCheck>& list, bool counts) {
      out << what << list.size() << '\n';
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (k == kWellsListed) {
          out << "  and " << list.size() - k << " more (waveform-info --json lists them)\n";
          break;
        }
        const BlockCheck& b = list[k];
        out << "  " << b.block << ".." << b.block + formats::kBlockEvents - 1 << ": ";
        if (counts)
          out << b.held << " of the recording's " << events(b.expected) << '\n';
        else
          out << "the recording's " << events(b.expected) << ", no container\n";
      }
    };
    blocks("blocks missing: ", f.missing, false);
    blocks("blocks incomplete: ", f.incomplete, true);
    if (f.not_in_recording != 0) out << "events that the recording does not have: " << f.not_in_recording << '\n';
    // A container the extraction would not trust whole: its events that
    // are not trusted do not count as held above.
    if (f.damaged != 0) {
      out << "containers damaged: " << f.damaged << '\n';
      for (const ContainerFile& c : f.files)
        if (!c.damage.empty())
          out << "  " << wfx::escape_line(std::filesystem::path(c.path).filename().string()) << ": "
              << wfx::escape_line(c.damage) << '\n';
    }
  }
}

// Whether `path` names containers rather than a recording: a folder, or a
// file that starts with the HDF5 signature.
bool names_containers(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) || formats::has_hdf5_signature(path);
}

// Opens the recording as the extraction does. The extraction's report
// names the file on a line of its own; here the one line of the error
// names it too, when its message does not ("metadata is not one JSON
// value" says what is wrong, not where).
wfx::Recording open_recording(const std::string& path) {
  try {
    return wfx::Recording(path, std::cerr);
  } catch (const wfx::Error& e) {
    if (e.message().find(path) != std::string::npos) throw;
    throw wfx::Error(e.kind(), e.args(), "\"" + path + "\": " + e.message());
  }
}

// Describes what the command line names; see the top of this file.
int run(const Options& o) {
  if (names_containers(o.path)) {
    const ContainerFacts facts = read_containers(o.path, o.recording);
    if (o.json)
      std::cout << describe_containers(facts).dump(2) << '\n';
    else
      print_containers(std::cout, facts);
  } else if (o.recording) {
    throw UsageError("--recording is for containers (a folder of them or one), and \"" + o.path + "\" is neither");
  } else {
    refuse_tiff(o.path);
    const wfx::Recording rec = open_recording(o.path);
    const TableFacts facts = walk_table(rec);
    if (o.json)
      std::cout << describe(rec, facts).dump(2) << '\n';
    else
      print_text(std::cout, rec, facts, o.all_wells);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const wfx::tool::Table table = options(o);
  const std::string help = std::string(kAboutRecording) + table.list(14, {"--json", "--wells", "--help"}) +
                           kAboutContainers + table.list(25, {"--recording", "--json"});
  return wfx::tool::main({"waveform-info", help, kUsage}, table, argc, argv,
                         [&o](const std::vector<std::string>& operands) {
                           take_operands(o, operands);
                           return run(o);
                         });
}
