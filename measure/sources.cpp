#include "measure/sources.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "formats/container.h"
#include "formats/naming.h"
#include "formats/tiff_reader.h"
#include "imaging/reconstructor.h"
#include "reader/choice.h"
#include "reader/recording.h"

namespace wfx::measure {

namespace {

std::string text_of(const NameText& t) { return t.kind == NameText::Kind::text ? t.value : "?"; }

std::vector<WellInfo> wells_of(const Recording& r) {
  std::vector<WellInfo> out;
  for (const WellName& w : r.wells()) out.push_back({text_of(w.wellId), text_of(w.populationName)});
  return out;
}

void set_wells(TableInfo& info, std::vector<WellInfo> wells) {
  info.wells = std::move(wells);
  info.populations = populations_of(info.wells);
}

std::vector<std::int32_t> population_codes(const TableInfo& info) {
  std::vector<std::int32_t> out;
  for (std::size_t w = 0; w < info.wells.size(); ++w) out.push_back(population_code(info, static_cast<std::int32_t>(w)));
  return out;
}

// A flag per well: chosen or not. MissingKeyError for a name no well has,
// with the names there are, as the other tools say it.
std::vector<bool> chosen_wells(const std::vector<WellInfo>& wells, const Choice& choice) {
  auto check = [&](const std::vector<std::string>& names, bool population, const char* option) {
    for (const std::string& name : names) {
      const bool known = std::any_of(wells.begin(), wells.end(), [&](const WellInfo& w) {
        return (population ? w.population : w.id) == name;
      });
      if (known) continue;
      std::string list;
      std::vector<std::string> seen;
      for (const WellInfo& w : wells) {
        const std::string& v = population ? w.population : w.id;
        if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
        seen.push_back(v);
        if (seen.size() <= 20) list += (seen.size() > 1 ? ", " : "") + v;
      }
      throw MissingKeyError(name, std::string("no well has the ") + (population ? "population" : "well id") + " \"" +
                                      name + "\" (" + option + "); the events' " +
                                      (population ? "populations" : "wells") + " are: " +
                                      (list.empty() ? "none" : list));
    }
  };
  check(choice.populations, true, "--population");
  check(choice.wells, false, "--well");
  std::vector<bool> out;
  for (const WellInfo& w : wells) {
    const bool p = choice.populations.empty() ||
                   std::find(choice.populations.begin(), choice.populations.end(), w.population) != choice.populations.end();
    const bool i = choice.wells.empty() || std::find(choice.wells.begin(), choice.wells.end(), w.id) != choice.wells.end();
    out.push_back(p && i);
  }
  return out;
}

bool is_chosen(const std::vector<bool>& flags, const Choice& choice, std::int64_t well) {
  if (choice.populations.empty() && choice.wells.empty()) return true;
  return well >= 0 && static_cast<std::size_t>(well) < flags.size() && flags[static_cast<std::size_t>(well)];
}

// ---------------------------------------------------------------------------

class RecordingEvents final : public EventSource {
 public:
  RecordingEvents(const std::string& path, const Choice& choice)
      : recording_(path, std::cerr), choice_(recording_, choice.populations, choice.wells, "--population", "--well") {
    const Settings& s = recording_.settings();
    info_.recording_name = text_of(recording_.recording_name());
    info_.source = "the recording " + path;
    info_.channel_names = s.img_channel_names;
    set_wells(info_, wells_of(recording_));
    codes_ = population_codes(info_);
    info_.pixel_aspect = 4.0 * s.pixel_aspect_ratio;
    info_.resolution = s.resolutions;
    if (choice.positions) {
      positions_ = *choice.positions;
      for (std::size_t k = 0; k < positions_.size(); ++k) {
        if (positions_[k] >= recording_.num_events())
          throw FormatError({path}, "position " + std::to_string(positions_[k]) + " is outside the recording's " +
                                        std::to_string(recording_.num_events()) + " events");
        if (k > 0 && positions_[k] <= positions_[k - 1])
          throw FormatError({path}, "the positions to measure are not ascending (each once)");
      }
      restricted_ = true;
    }
    for (std::uint64_t k = 0; k < candidates(); ++k)
      if (choice_.chosen(recording_, candidate(k))) ++info_.rows;
  }
  std::optional<std::uint64_t> next() override {
    while (next_ < candidates()) {
      const std::uint64_t p = candidate(next_++);
      if (choice_.chosen(recording_, p)) return p;
    }
    return std::nullopt;
  }
  class Imager final : public Reader {
   public:
    explicit Imager(const RecordingEvents& src) : src_(src), reconstructor_(src.recording_.settings()) {}
    void read(std::uint64_t item, Identity& id, std::vector<float>&, cell::ImageView& view) override {
      const Event e = *src_.recording_.at_position(static_cast<std::int64_t>(item));
      id.event_id = e.id;
      id.event_index = e.index;
      id.position = static_cast<std::int64_t>(e.position);
      id.well = e.well == kNoWell ? -1 : static_cast<std::int32_t>(e.well);
      id.population = id.well < 0 ? -1 : src_.codes_[static_cast<std::size_t>(id.well)];
      // The payload into storage kept from one event to the next, read as
      // the extraction reads it: no new, zeroed vector per event.
      // The pages stay in the reconstructor's own image, whose storage is
      // reused from one event to the next: the view is read before the
      // next event is imaged.
      reconstructor_.reconstruct(src_.recording_.read_payload(e, payload_), image_);
      view = {image_.pages, image_.rows, image_.cols, image_.data.data()};
    }

   private:
    const RecordingEvents& src_;
    Reconstructor reconstructor_;
    PayloadBuffer payload_;
    MultipageImage image_;
  };
  std::unique_ptr<Reader> reader() override { return std::make_unique<Imager>(*this); }

 private:
  // The positions looked at: every one, or those of `positions_`.
  std::uint64_t candidates() const { return restricted_ ? positions_.size() : recording_.num_events(); }
  std::uint64_t candidate(std::uint64_t k) const { return restricted_ ? positions_[k] : k; }

  Recording recording_;
  EventChoice choice_;
  std::vector<std::int32_t> codes_;
  std::vector<std::uint64_t> positions_;
  bool restricted_ = false;
  std::uint64_t next_ = 0;
};

// ---------------------------------------------------------------------------

// Containers, a block at a time: each is opened when its first event is
// asked for, and the oldest is closed when more than a few are open. The
// library serialises its calls anyway, so one lock guards them all; the
// checksum of the pixels read is checked outside it.
class ContainerEvents final : public EventSource {
 public:
  ContainerEvents(const std::string& path, const Choice& choice) : choice_(choice) {
    paths_ = formats::find_containers(path);
    if (paths_.empty()) throw FormatError({path}, "no containers in " + path);
    std::optional<formats::Container> first;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      formats::Container c(paths_[i]);
      if (!first) {
        info_.recording_name = c.recording_name();
        info_.source = "the containers " + path;
        info_.channel_names = c.channel_names();
        const auto [x, y] = c.resolution();
        info_.resolution = {x, y};
        info_.pixel_aspect = x > 0 && y > 0 ? y / x : 1.0;
        std::vector<WellInfo> wells;
        for (std::size_t w = 0; w < c.well_ids().size(); ++w) wells.push_back({c.well_ids()[w], c.populations()[w]});
        set_wells(info_, std::move(wells));
        codes_ = population_codes(info_);
        flags_ = chosen_wells(info_.wells, choice_);
      } else {
        formats::check_same_recording(*first, c);
        if (c.well_ids() != first->well_ids() || c.populations() != first->populations())
          throw formats::ContainerError({c.path()}, c.path() + " lists other wells than " + first->path(),
                                        "it lists other wells than " + first->path());
      }
      std::uint64_t chosen = 0;
      for (const formats::EventRow& e : c.events())
        if (is_chosen(flags_, choice_, e.well)) ++chosen;
      counts_.push_back(c.events().size());
      info_.rows += chosen;
      if (!first) first.emplace(std::move(c));
    }
  }

  std::optional<std::uint64_t> next() override {
    std::lock_guard<std::mutex> lock(mutex_);
    while (at_container_ < paths_.size()) {
      if (at_row_ >= counts_[at_container_]) {
        ++at_container_;
        at_row_ = 0;
        continue;
      }
      const std::uint64_t row = at_row_++;
      formats::Container& c = open(at_container_);
      if (is_chosen(flags_, choice_, c.events()[row].well)) return (std::uint64_t{at_container_} << 32) | row;
    }
    return std::nullopt;
  }

  class ContainerReader final : public Reader {
   public:
    explicit ContainerReader(ContainerEvents& src) : src_(src) {}
    void read(std::uint64_t item, Identity& id, std::vector<float>& pixels, cell::ImageView& view) override {
      const std::size_t ci = static_cast<std::size_t>(item >> 32);
      const std::size_t row = static_cast<std::size_t>(item & 0xFFFFFFFFu);
      formats::EventRow e;
      std::uint64_t pages = 0, cols = 0;
      std::string path;
      bool checksums = false;
      {
        std::lock_guard<std::mutex> lock(src_.mutex_);
        formats::Container& c = src_.open(ci);
        e = c.events()[row];
        c.read_pixels(row, pixels);
        pages = c.pages();
        cols = c.columns();
        checksums = c.has_checksums();
        path = c.path();
      }
      // Checked outside the lock: the other threads read meanwhile.
      formats::verify_pixels(path, e, checksums, pixels);
      id.event_id = e.event_id;
      id.event_index = e.event_index;
      id.position = e.position;
      id.well = e.well;
      id.population = e.well < 0 || static_cast<std::size_t>(e.well) >= src_.codes_.size()
                          ? -1
                          : src_.codes_[static_cast<std::size_t>(e.well)];
      view = {static_cast<std::size_t>(pages), e.rows, static_cast<std::size_t>(cols), pixels.data()};
    }

   private:
    ContainerEvents& src_;
  };
  std::unique_ptr<Reader> reader() override { return std::make_unique<ContainerReader>(*this); }

 private:
  static constexpr std::size_t kOpen = 4;
  // Under the lock.
  formats::Container& open(std::size_t i) {
    auto it = open_.find(i);
    if (it != open_.end()) return it->second;
    if (open_.size() >= kOpen) open_.erase(open_.begin());
    formats::Container& c = open_.emplace(i, formats::Container(paths_[i])).first->second;
    if (c.events().size() != counts_[i]) c.damaged("it changed while it was read");
    return c;
  }

  Choice choice_;
  std::vector<std::string> paths_;
  std::vector<std::uint64_t> counts_;
  std::vector<bool> flags_;
  std::vector<std::int32_t> codes_;
  std::mutex mutex_;
  std::map<std::size_t, formats::Container> open_;
  std::size_t at_container_ = 0;
  std::uint64_t at_row_ = 0;
};

// ---------------------------------------------------------------------------

// TIFF files, read by the checked reader (formats/tiff_reader.h), found
// anywhere under the folder and named by their event index; the recording
// gives each its id, position and well. Files are measured by event index;
// a TIFF name without one comes after them, by path, and is an error when
// it is read, as is an index the recording does not hold.
class TiffEvents final : public EventSource {
 public:
  TiffEvents(const std::filesystem::path& folder, const std::string& recording, const Choice& choice)
      : recording_(recording, std::cerr), choice_(choice) {
    if (!std::filesystem::is_directory(folder)) throw IOError({folder.string()}, folder.string() + " is not a folder");
    const Settings& s = recording_.settings();
    info_.recording_name = text_of(recording_.recording_name());
    info_.source = "the images " + folder.string();
    info_.channel_names = s.img_channel_names;
    set_wells(info_, wells_of(recording_));
    codes_ = population_codes(info_);
    flags_ = chosen_wells(info_.wells, choice_);
    info_.pixel_aspect = 4.0 * s.pixel_aspect_ratio;
    info_.resolution = s.resolutions;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> by_index;  // (event index, position)
    for (std::uint64_t p = 0; p < recording_.num_events(); ++p) by_index.push_back({recording_.index_at(p), p});
    std::sort(by_index.begin(), by_index.end());
    for (tiff::FoundImage& found : tiff::find_event_images(folder)) {
      File f{std::move(found), std::nullopt};
      if (f.image.index && *f.image.index <= 0xFFFFFFFFu) {
        const auto at = static_cast<std::uint32_t>(*f.image.index);
        const auto it = std::lower_bound(by_index.begin(), by_index.end(), std::make_pair(at, std::uint64_t{0}));
        if (it != by_index.end() && it->first == at) f.position = it->second;
      }
      files_.push_back(std::move(f));
    }
    if (files_.empty()) throw FormatError({folder.string()}, "no TIFF files under " + folder.string());
    for (std::size_t k = 0; k < files_.size(); ++k)
      if (is_chosen(flags_, choice_, well_of(k))) ++info_.rows;
  }
  std::optional<std::uint64_t> next() override {
    while (next_ < files_.size()) {
      const std::size_t k = next_++;
      if (is_chosen(flags_, choice_, well_of(k))) return k;
    }
    return std::nullopt;
  }
  class FileReader final : public Reader {
   public:
    explicit FileReader(const TiffEvents& src) : src_(src) {}
    void read(std::uint64_t item, Identity& id, std::vector<float>& pixels, cell::ImageView& view) override {
      const File& f = src_.files_[static_cast<std::size_t>(item)];
      const std::string name = f.image.path.filename().string();
      if (!f.position)
        throw FormatError({name}, name + " names no event of the recording " + src_.recording_.path());
      tiff::ReadImage read = tiff::read_event_image(f.image.path.string());
      const MultipageImage& image = read.image;
      if (image.pages != src_.info_.channel_names.size())
        throw FormatError({name}, name + " has " + std::to_string(image.pages) + " pages, the recording " +
                                      std::to_string(src_.info_.channel_names.size()) + " image channels");
      const Event e = *src_.recording_.at_position(static_cast<std::int64_t>(*f.position));
      id.event_id = e.id;
      id.event_index = e.index;
      id.position = static_cast<std::int64_t>(e.position);
      id.well = e.well == kNoWell ? -1 : static_cast<std::int32_t>(e.well);
      id.population = id.well < 0 ? -1 : src_.codes_[static_cast<std::size_t>(id.well)];
      view = {image.pages, image.rows, image.cols, nullptr};
      pixels.swap(read.image.data);
      view.data = pixels.data();
    }

   private:
    const TiffEvents& src_;
  };
  std::unique_ptr<Reader> reader() override { return std::make_unique<FileReader>(*this); }

 private:
  struct File {
    tiff::FoundImage image;                 // in the folder's order (by event index, then path)
    std::optional<std::uint64_t> position;  // of the recording's event with that index
  };
  // The well of the file's event; -1 when the recording has no such event.
  std::int64_t well_of(std::size_t k) const {
    if (!files_[k].position) return -1;
    const Event e = *recording_.at_position(static_cast<std::int64_t>(*files_[k].position));
    return e.well == kNoWell ? -1 : static_cast<std::int64_t>(e.well);
  }
  Recording recording_;
  Choice choice_;
  std::vector<File> files_;
  std::vector<bool> flags_;
  std::vector<std::int32_t> codes_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<EventSource> recording_events(const std::string& path, const Choice& choice) {
  return std::make_unique<RecordingEvents>(path, choice);
}
std::unique_ptr<EventSource> container_events(const std::string& path, const Choice& choice) {
  return std::make_unique<ContainerEvents>(path, choice);
}
std::unique_ptr<EventSource> tiff_events(const std::filesystem::path& folder, const std::string& recording,
                                         const Choice& choice) {
  return std::make_unique<TiffEvents>(folder, recording, choice);
}
std::unique_ptr<EventSource> image_events(const std::filesystem::path& path, const std::string& recording,
                                          const Choice& choice) {
  if (choice.positions)
    throw FormatError({path.string()}, "positions choose events of a recording, not of containers or TIFF files");
  if (formats::has_hdf5_signature(path.string()) ||
      (std::filesystem::is_directory(path) && !formats::find_containers(path.string()).empty()))
    return container_events(path.string(), choice);
  if (recording.empty())
    throw MissingKeyError("--recording", "a folder of TIFF files is measured with --recording, the recording it was "
                                         "extracted from (for each event's id, position and well)");
  return tiff_events(path, recording, choice);
}

}  // namespace wfx::measure
