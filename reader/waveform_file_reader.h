// WaveformFileReader: the run's one reader of a waveform recording.
//
// Construction reads the whole file except the event payloads (layout in
// reader/format.h and docs/format.md), parses the JSON metadata and derives
// every setting the other operations use. After construction nothing in the
// reader changes; it holds no open file between operations.
//
// The class's operations live in three folders:
//   reader/   construction, addressing, payload reading
//   imaging/  get_image, get_multipage_image_for_tiff
//   export/   get_tiff_name, get_and_write_tiff, export_tiffs,
//             get_tiff_tag, write_multipage_tiff
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace wfx {

using Json = nlohmann::ordered_json;
using Phasor = std::complex<float>;

// How a caller names an event: an event id, or (with rel_id) a relative
// position stored as the two's-complement bits of a signed 64-bit number;
// no value names no event. `relative(p)` builds the second form.
using EventKey = std::optional<std::uint64_t>;
inline EventKey relative(std::int64_t position) { return static_cast<std::uint64_t>(position); }

// Image stack: rows x columns x image channels, element (r, j, p) at
// data[(r * cols + j) * channels + p].
struct ImageStack {
  std::size_t rows = 0, cols = 0, channels = 0;
  std::vector<float> data;
  float at(std::size_t r, std::size_t j, std::size_t p) const { return data[(r * cols + j) * channels + p]; }
};

// Multipage image: pages x rows x columns, element (p, r, j) at
// data[(p * rows + r) * cols + j]; each page is contiguous, row by row.
struct MultipageImage {
  std::size_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;
  float at(std::size_t p, std::size_t r, std::size_t j) const { return data[(p * rows + r) * cols + j]; }
  const float* page(std::size_t p) const { return data.data() + p * rows * cols; }
};

// One tag that the writer adds to a page beyond the fixed ones.
struct TiffTagEntry {
  std::uint16_t tag;        // tag number
  std::uint16_t type;       // TIFF field type: 2 = ASCII, 3 = SHORT
  std::uint32_t count;      // number of values of that type
  std::uint16_t short_value = 0;  // the value for SHORT
  std::string ascii_value;        // the value for ASCII, without its NUL
  bool write_once = false;
};

struct NamingOptions {
  bool use_recording_name = true;
  bool use_wellinfo = true;
  std::optional<std::string> suffix;
};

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
  // The file header and the configuration block share this record; each
  // instance holds only the fields of the block it was read from.
  struct Header {
    std::array<std::uint8_t, 8> identifier{};
    // file header
    std::uint32_t version = 0, channels = 0, channelIndex = 0, totalChannels = 0;
    std::uint32_t bitDepth = 0, compression = 0, waveformFormat = 0;
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t chunkId = 0, totalChunks = 0, eventCount = 0;
    std::uint64_t eventTablePosition = 0, waveformStreamPosition = 0, metadataPosition = 0;
    // configuration block
    std::uint32_t length = 0, FIREenabled = 0, samplesPerRow = 0, minFreq = 0, maxFreq = 0, freqPitch = 0;
  };

  // Where an event's payload is, and the event index of the entry it came from.
  struct EventEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t eventIndex = 0;
  };

  // Insertion-ordered map from event id to its entry.
  class EventTable {
   public:
    // Adds the id at the end, or replaces its entry in place when present.
    void insert_or_assign(std::uint64_t id, const EventEntry& entry);
    const EventEntry* find(std::uint64_t id) const;
    std::size_t size() const { return ids_.size(); }
    const std::vector<std::uint64_t>& ids() const { return ids_; }
    const std::vector<EventEntry>& entries() const { return entries_; }

   private:
    std::vector<std::uint64_t> ids_;
    std::vector<EventEntry> entries_;
    std::unordered_map<std::uint64_t, std::size_t> place_;
  };

  // A well's id and population name exactly as stored (JSON strings in a
  // valid recording); they are checked when a file name is made from them.
  struct WellInfo {
    Json wellId;
    Json populationName;
  };

  // Fixed class constants.
  static constexpr double resolution = 88.0;
  static constexpr int fireconstants_multiplicationfactor = 4;
  static constexpr int fname_zeros = 8;
  static constexpr std::string_view tiff_ext = "tiff";
  static constexpr std::string_view software = "NOLU";

  // Reads and parses the recording at `path`; no path fails at once.
  // Messages of the reader and of the export go to `out`.
  explicit WaveformFileReader(std::optional<std::string> path);
  WaveformFileReader(std::optional<std::string> path, std::ostream& out);
  ~WaveformFileReader();
  WaveformFileReader(const WaveformFileReader&) = delete;
  WaveformFileReader& operator=(const WaveformFileReader&) = delete;

  // --- members, set by the constructor and never changed ---
  std::string fpath;
  Header _header;
  Header _config;
  EventTable eventTable;
  std::vector<std::uint64_t> eventIds;
  std::vector<std::uint32_t> eventIndexes;
  std::unordered_map<std::uint32_t, std::uint64_t> eventIndex_to_eventId;
  Json metadata;
  std::unordered_map<std::uint64_t, WellInfo> event_well_info;
  std::vector<Phasor> refPhasors;
  std::vector<std::pair<std::string, std::vector<Phasor>>> intrinsicPhasors;  // in document order
  std::uint32_t num_per_row = 0;
  std::uint32_t stride = 0;
  std::uint32_t image_bin_min = 0;
  std::uint32_t image_bin_max = 0;
  std::int64_t num_columns = 0;
  std::uint32_t num_channels = 0;
  std::vector<std::int64_t> img_channels;
  std::int64_t brightfield_channel = 0;
  double pixel_aspect_ratio = 0;
  std::pair<double, double> resolutions{0, 0};
  std::vector<std::string> img_channel_names;

  // --- reader/ ---
  void parse_wavefile(const std::string& path);
  std::unordered_map<std::uint64_t, WellInfo> get_well_info_by_evt() const;
  void get_phasors();
  static std::vector<Phasor> make_complex_array(const Json& complexlist);
  double get_horizontal_resolution() const;
  std::optional<std::uint64_t> get_eventId(std::int64_t relative_eventId) const;
  std::optional<std::uint32_t> get_eventIndex(std::uint64_t eventId) const;
  // The intrinsic phasors stored under exactly this key, if any.
  const std::vector<Phasor>* intrinsic_phasors_for(std::string_view key) const;
  std::vector<std::uint8_t> get_waveform(EventKey eventId, bool rel_id = false) const;

  // --- imaging/ ---
  ImageStack get_image(EventKey eventId, bool rel_id = false) const;
  MultipageImage get_multipage_image_for_tiff(EventKey eventId, bool rel_id = false) const;

  // --- export/ ---
  std::string get_tiff_name(std::uint64_t eventId, const NamingOptions& naming = {}) const;
  MultipageImage get_and_write_tiff(const std::optional<std::string>& fdir_out, EventKey eventId, bool rel_id = false,
                                    bool isSort = false, const NamingOptions& naming = {}) const;
  ExportResult export_tiffs(const std::optional<std::string>& fpath_out, ItemSource& eventIds, bool rel_id = false,
                            bool is_eventIndex = true, bool return_images = false, bool isSort = false,
                            const NamingOptions& naming = {}) const;
  std::vector<TiffTagEntry> get_tiff_tag(std::size_t rel_ch_idx) const;
  void write_multipage_tiff(const MultipageImage& multipage_image, const std::string& fpath_out) const;

  std::ostream& out() const { return *out_; }

  // Per-run working state of the reconstruction (FFT plans, buffers) and of
  // the export (TIFF writer set-up); defined and deleted in their folders.
  struct ImagingState;
  struct ImagingStateDeleter { void operator()(ImagingState*) const noexcept; };
  struct ExportState;
  struct ExportStateDeleter { void operator()(ExportState*) const noexcept; };

 private:
  std::ostream* out_;
  mutable std::unique_ptr<ImagingState, ImagingStateDeleter> imaging_state_;
  mutable std::unique_ptr<ExportState, ExportStateDeleter> export_state_;

  ImagingState& imaging_state() const;  // created on first use (imaging/)
  ExportState& export_state() const;    // created on first use (export/)
};

// The canonical decimal text of a channel number: digits without leading
// zeros, "-" before a negative number, no "+" and no white space.
std::string canonical_decimal(std::int64_t value);

}  // namespace wfx
