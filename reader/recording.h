// A waveform recording, opened once and immutable afterwards.
//
// Opening reads everything but the event payloads (layout in
// reader/format.h and docs/format.md): both fixed blocks, the event table
// and the JSON metadata, and derives every setting that reconstruction and
// export use. The parsed JSON document is dropped once the settings are
// derived; what the export needs of it later (the recording's name, the
// wells' names) is kept as plain text.
//
// Events are named three ways: the event id stored in a table entry; the
// event index, the entry's place in the table (empty entries count); and the
// relative position, the place of the id in the order in which ids first
// occur among the non-empty entries. A recurring id keeps its first place
// and takes the last entry's offset, length and index. `Event` carries all
// three once resolved.
//
// Storage is flat so that a table of 10^7 entries stays within a few
// hundred megabytes: the table as parallel arrays by relative position, the
// id index as an open-addressing array of positions, and the wells as a
// sorted array of (event index, well) pairs over a small list of names.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wfx {

using Phasor = std::complex<float>;
using Json = nlohmann::ordered_json;

// A phasor list as the metadata stores it (real and imaginary parts
// interleaved; a last odd element is never read) as single-precision
// phasors. Raises ConversionError for anything but an array of numbers.
std::vector<Phasor> make_complex_array(const Json& complexlist);
// The other way, for writers of recordings: phasors as the metadata stores
// them, real and imaginary parts interleaved.
Json phasor_list(const std::vector<std::complex<double>>& phasors);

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

inline constexpr std::uint32_t kNoWell = 0xFFFFFFFFu;

// One event, resolved once.
struct Event {
  std::uint64_t id = 0;
  std::uint32_t index = 0;     // event index of its (last) entry
  std::uint64_t position = 0;  // relative position
  std::uint64_t offset = 0;    // payload position in the file
  std::uint64_t length = 0;    // payload length in bytes
  std::uint32_t well = kNoWell;  // into Recording::wells(), or kNoWell
};

// A name part taken from the metadata. It is checked only when a file name
// is made from it: a recording without a name can be opened and inspected.
struct NameText {
  enum class Kind { missing, text, other };
  Kind kind = Kind::missing;
  std::string value;  // the text; for `other`, the JSON type's name
};

struct WellName {
  NameText wellId;
  NameText populationName;
};

// A channel number from the metadata. Decimal text is not limited in size,
// so a number is identified by its canonical decimal text; `value` holds it
// when it fits 64 bits (a number that does not names no recorded channel).
struct ChannelNumber {
  std::string canonical;
  std::optional<std::int64_t> value;
  bool operator==(const ChannelNumber& o) const { return canonical == o.canonical; }
};

// The settings derived from the fixed blocks and the metadata.
struct Settings {
  std::uint32_t num_per_row = 0;    // samplesPerRow: sample rows per window
  std::uint32_t stride = 0;         // num_per_row / 4
  std::uint32_t image_bin_min = 0;  // minFreq: first bin of the band
  std::uint32_t image_bin_max = 0;  // maxFreq: the bin after the band
  std::int64_t num_columns = 0;     // image_bin_max - image_bin_min, negative when reversed
  std::uint32_t num_channels = 0;   // channels interleaved in a sample row
  ChannelNumber brightfield_channel;         // the light-loss channel
  std::vector<ChannelNumber> img_channels;   // page order, light-loss first
  std::vector<std::string> img_channel_names;
  double pixel_aspect_ratio = 0;
  std::pair<double, double> resolutions{0, 0};  // X, Y
  std::vector<Phasor> refPhasors;               // positions 16..119 of the stored list
  std::vector<std::pair<std::string, std::vector<Phasor>>> intrinsicPhasors;  // document order
};

// Storage for payloads read one after another (Recording::read_payload):
// it keeps its memory from one read to the next and does not clear it
// first, so that a read costs the copy from the file alone.
class PayloadBuffer {
 public:
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  friend class Recording;
  // Room for `n` bytes, the old ones not kept. After an outsized payload
  // the memory is given back rather than held for the rest of a run.
  std::uint8_t* make_room(std::size_t n) {
    if (n > capacity_ || capacity_ / 4 > n + (std::size_t{1} << 20)) {
      data_.reset();
      data_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    size_ = 0;
    return data_.get();
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0, size_ = 0;
};

class Recording {
 public:
  static constexpr double resolution = 88.0;
  static constexpr int fireconstants_multiplicationfactor = 4;

  // Reads and parses the recording at `path`. A phasor list that cannot be
  // converted is reported as one line on `messages` and left out.
  Recording(const std::string& path, std::ostream& messages);

  // Only the fixed blocks, the event table and the metadata's bytes, read
  // by the same rules; nothing is parsed or derived (settings() is empty).
  // For looking at files that do not open as recordings.
  static Recording read_raw(const std::string& path);
  const std::vector<std::uint8_t>& metadata_bytes() const { return metadata_bytes_; }

  const std::string& path() const { return path_; }
  const Header& header() const { return header_; }
  const Header& config() const { return config_; }
  const Settings& settings() const { return settings_; }

  // Table entries read (eventCount, or fewer when the file ends first), and
  // of those the empty ones (length 0).
  std::uint64_t entries_read() const { return entries_read_; }
  std::uint64_t empty_entries() const { return empty_entries_; }
  std::uint64_t file_size() const { return file_size_; }
  // Distinct event ids with a non-empty entry: the relative positions.
  std::uint64_t num_events() const { return ids_.size(); }
  // Relative position p; a negative p counts back from the end (-1 the last).
  std::optional<Event> at_position(std::int64_t p) const;
  std::optional<Event> find_id(std::uint64_t id) const;
  // The event index at relative position p (0 <= p < num_events()).
  std::uint32_t index_at(std::uint64_t p) const { return indexes_[static_cast<std::size_t>(p)]; }
  // The payload of `event`, or the part of it that the file holds. Opens
  // the file for this one read.
  std::vector<std::uint8_t> read_payload(const Event& event) const;
  // The same bytes into `buffer`, valid until its next read.
  std::span<const std::uint8_t> read_payload(const Event& event, PayloadBuffer& buffer) const;

  const NameText& recording_name() const { return recording_name_; }
  const std::vector<WellName>& wells() const { return wells_; }
  // (event index, well) for every listed event index, ascending, each once.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& listed_wells() const { return listed_; }

 private:
  explicit Recording(const std::string& path) : path_(path) {}
  Event event_at(std::uint64_t position) const;
  void read_file();
  void derive(std::ostream& messages);
  std::uint32_t well_of(std::uint32_t index) const;

  std::string path_;
  Header header_;
  Header config_;
  std::uint64_t file_size_ = 0;
  std::uint64_t payloads_end_ = 0;
  std::uint64_t entries_read_ = 0, empty_entries_ = 0;  // the furthest byte any payload reaches
  std::vector<std::uint8_t> metadata_bytes_;  // until parsed

  // The table by relative position.
  std::vector<std::uint64_t> ids_, offsets_, lengths_;
  std::vector<std::uint32_t> indexes_;
  // Open addressing: slot holds position + 1, 0 is empty.
  std::vector<std::uint32_t> slots_;
  std::uint64_t slot_mask_ = 0;

  Settings settings_;
  NameText recording_name_;
  std::vector<WellName> wells_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed_;
};

}  // namespace wfx
