// WaveformFileReader: the recording and everything done with it behind one
// object, under the names the rest of the documentation uses.
//
// It is a thin face over the three parts that do the work: a Recording
// (reader/recording.h), a Reconstructor (imaging/reconstructor.h) and a
// TiffSink (export/tiff_sink.h). Its members are filled from the Recording
// when it is built and never change. The command line composes the parts
// itself (driver/run.cpp); this face serves tests and tools that address
// events by id, by event index or by relative position.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "export/tiff_sink.h"
#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

class Reconstructor;

// How a caller names an event: an event id, or (with rel_id) a relative
// position stored as the two's-complement bits of a signed 64-bit number;
// no value names no event. `relative(p)` builds the second form.
using EventKey = std::optional<std::uint64_t>;
inline EventKey relative(std::int64_t position) { return static_cast<std::uint64_t>(position); }

struct ExportResult {
  std::optional<std::vector<MultipageImage>> images;
  std::uint64_t exportCount = 0;
  std::uint64_t failureCount = 0;
};

// The items a batch walks, produced one at a time so that a request for
// 10^30 events costs nothing. `next` returns no value at the end.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual std::optional<std::uint64_t> next() = 0;
};

// Positions 0, 1, ..., count - 1 (none when count <= 0).
class CountingItems final : public ItemSource {
 public:
  explicit CountingItems(std::int64_t count) : count_(count) {}
  std::optional<std::uint64_t> next() override {
    if (next_ >= count_) return std::nullopt;
    return static_cast<std::uint64_t>(next_++);
  }

 private:
  std::int64_t count_;
  std::int64_t next_ = 0;
};

// A fixed list of items (event ids, event indexes or relative positions).
class ListItems final : public ItemSource {
 public:
  explicit ListItems(std::vector<std::uint64_t> items) : items_(std::move(items)) {}
  std::optional<std::uint64_t> next() override {
    if (pos_ >= items_.size()) return std::nullopt;
    return items_[pos_++];
  }

 private:
  std::vector<std::uint64_t> items_;
  std::size_t pos_ = 0;
};

class WaveformFileReader {
 public:
  using Header = wfx::Header;

  // Where an event's payload is, and the event index of the entry it came from.
  struct EventEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t eventIndex = 0;
  };

  // The event table by event id, in the order ids first occur.
  class EventTable {
   public:
    explicit EventTable(const Recording* recording = nullptr) : recording_(recording) {}
    // The entry of `id`, valid until the next call; null when absent.
    const EventEntry* find(std::uint64_t id) const;
    std::size_t size() const { return recording_ ? static_cast<std::size_t>(recording_->num_events()) : 0; }

   private:
    const Recording* recording_;
    mutable EventEntry found_;
  };

  // A well's id and population name as stored (for a value that is not a
  // JSON string, the name of its type).
  struct WellInfo {
    std::string wellId;
    std::string populationName;
  };

  // Fixed class constants.
  static constexpr double resolution = Recording::resolution;
  static constexpr int fireconstants_multiplicationfactor = Recording::fireconstants_multiplicationfactor;
  static constexpr int fname_zeros = kIndexDigits;
  static constexpr std::string_view tiff_ext = kTiffExtension;
  static constexpr std::string_view software = kSoftware;

  // Reads and parses the recording at `path`; no path fails at once.
  // Messages of the reader and of the export go to `out`.
  explicit WaveformFileReader(std::optional<std::string> path);
  WaveformFileReader(std::optional<std::string> path, std::ostream& out);
  ~WaveformFileReader();
  WaveformFileReader(const WaveformFileReader&) = delete;
  WaveformFileReader& operator=(const WaveformFileReader&) = delete;

  const Recording& recording() const { return *recording_; }

  // --- members, set by the constructor and never changed ---
  std::string fpath;
  Header _header;
  Header _config;
  EventTable eventTable;
  std::vector<std::uint64_t> eventIds;
  std::vector<std::uint32_t> eventIndexes;
  std::unordered_map<std::uint32_t, std::uint64_t> eventIndex_to_eventId;
  std::unordered_map<std::uint64_t, WellInfo> event_well_info;
  std::vector<Phasor> refPhasors;
  std::vector<std::pair<std::string, std::vector<Phasor>>> intrinsicPhasors;  // in document order
  std::uint32_t num_per_row = 0;
  std::uint32_t stride = 0;
  std::uint32_t image_bin_min = 0;
  std::uint32_t image_bin_max = 0;
  std::int64_t num_columns = 0;
  std::uint32_t num_channels = 0;
  std::vector<std::int64_t> img_channels;  // numbers beyond 64 bits clamped
  std::int64_t brightfield_channel = 0;
  double pixel_aspect_ratio = 0;
  std::pair<double, double> resolutions{0, 0};
  std::vector<std::string> img_channel_names;

  // --- the recording ---
  static std::vector<Phasor> make_complex_array(const Json& complexlist) { return wfx::make_complex_array(complexlist); }
  double get_horizontal_resolution() const { return resolutions.first; }
  std::optional<std::uint64_t> get_eventId(std::int64_t relative_eventId) const;
  std::optional<std::uint32_t> get_eventIndex(std::uint64_t eventId) const;
  // The intrinsic phasors stored under exactly this key, if any.
  const std::vector<Phasor>* intrinsic_phasors_for(std::string_view key) const;
  std::vector<std::uint8_t> get_waveform(EventKey eventId, bool rel_id = false) const;

  // --- reconstruction ---
  ImageStack get_image(EventKey eventId, bool rel_id = false) const;
  MultipageImage get_multipage_image_for_tiff(EventKey eventId, bool rel_id = false) const;

  // --- export ---
  std::string get_tiff_name(std::uint64_t eventId, const NamingOptions& naming = {}) const;
  MultipageImage get_and_write_tiff(const std::optional<std::string>& fdir_out, EventKey eventId, bool rel_id = false,
                                    bool isSort = false, const NamingOptions& naming = {}) const;
  ExportResult export_tiffs(const std::optional<std::string>& fpath_out, ItemSource& eventIds, bool rel_id = false,
                            bool is_eventIndex = true, bool return_images = false, bool isSort = false,
                            const NamingOptions& naming = {}) const;
  std::vector<TiffTagEntry> get_tiff_tag(std::size_t rel_ch_idx) const;
  void write_multipage_tiff(const MultipageImage& multipage_image, const std::string& fpath_out) const;

  std::ostream& out() const { return *out_; }

 private:
  // The event named by `key`, or EventIDNotFoundException.
  Event resolve(EventKey key, bool rel_id) const;
  Reconstructor& reconstructor() const;

  std::ostream* out_;
  std::unique_ptr<const Recording> recording_;
  mutable std::unique_ptr<Reconstructor> reconstructor_;
};

// The canonical decimal text of a channel number: digits without leading
// zeros, "-" before a negative number, no "+" and no white space.
std::string canonical_decimal(std::int64_t value);

}  // namespace wfx
