// Opening a recording: the fixed blocks, the event table, the metadata and
// the settings derived from them, in an order that decides which error a
// faulty file gives.
#include "reader/recording.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <string_view>

#include "common/errors.h"
#include "common/file.h"
#include "common/numeric.h"
#include "common/text.h"
#include "reader/format.h"
#include "reader/metadata.h"

namespace wfx {

namespace {

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unusable value";
  }
}

const Json& require(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) throw MissingKeyError(key);
  return *it;
}

// A name part as the export will check it: a JSON string, or the name of
// the type it has instead.
NameText name_text(Json& value) {
  if (value.is_string()) return {NameText::Kind::text, std::move(value.get_ref<std::string&>())};
  return {NameText::Kind::other, value.type_name()};
}

// "48213" -> "48,213": sizes in messages are read by people.
std::string grouped(std::uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The order of a 64-bit id in the hash index: Fibonacci hashing spreads
// sequential ids evenly over the slots.
inline std::uint64_t slot_of(std::uint64_t id, unsigned shift) { return (id * 0x9E3779B97F4A7C15ull) >> shift; }

// The first 8 bytes of an HDF5 file (without a user block), as the
// containers of OUTPUT=hdf5 start.
constexpr std::uint8_t kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// What an HDF5 file is: a container of this tool holds the attribute
// format_version, which the writer puts last, near the end of the file.
std::string hdf5_kind(const std::string& path) {
  try {
    InputFile file(path);
    const std::uint64_t size = file.size();
    constexpr std::uint64_t kTail = std::uint64_t{1} << 20;
    const std::uint64_t from = size > kTail ? size - kTail : 0;
    const std::vector<std::uint8_t> tail = file.read_range(from, kTail);
    static constexpr std::string_view kMark = "format_version";
    if (std::search(tail.begin(), tail.end(), kMark.begin(), kMark.end()) != tail.end())
      return "an HDF5 container written by waveform-extract (OUTPUT=hdf5)";
  } catch (const Error&) {
  }
  return "an HDF5 file";
}

}  // namespace

Recording::Recording(const std::string& path, std::ostream& messages) : path_(path) {
  try {
    read_file();
    derive(messages);
  } catch (const Error&) {
    // An HDF5 file fails somewhere in the metadata (its bytes are no
    // recording's): say what it is and how to read it instead. Only a file
    // that does not open as a recording is looked at again.
    if (std::memcmp(header_.identifier.data(), kHdf5Signature, 8) != 0) throw;
    throw FormatError({path_}, "\"" + path_ + "\" is " + hdf5_kind(path_) +
                                   ", not a waveform recording: summarise it with waveform-info, read it in Python "
                                   "with waveform_extract.Containers or h5py");
  }
}

Recording Recording::read_raw(const std::string& path) {
  Recording r(path);
  r.read_file();
  return r;
}

// ------------------------------------------------------------------ the file

void Recording::read_file() {
  using namespace format;
  InputFile file(path_);
  file_size_ = file.size();
  Header& h = header_;
  Header& c = config_;

  // Both fixed blocks; bytes missing at the end of the file read as zero.
  std::uint8_t b[kHeaderSize + kConfigSize] = {};
  file.read_at(0, b, sizeof b);
  std::memcpy(h.identifier.data(), b + kIdentifier, 8);
  h.version = load_u32(b + kVersion);
  h.channels = load_u32(b + kChannels);
  h.channelIndex = load_u32(b + kChannelIndex);
  h.totalChannels = load_u32(b + kTotalChannels);
  h.bitDepth = load_u32(b + kBitDepth);
  h.compression = load_u32(b + kCompression);
  h.waveformFormat = load_u32(b + kWaveformFormat);
  std::memcpy(h.guid.data(), b + kGuid, 16);
  h.chunkId = load_u32(b + kChunkId);
  h.totalChunks = load_u32(b + kTotalChunks);
  h.eventCount = load_u32(b + kEventCount);
  h.eventTablePosition = load_u64(b + kEventTablePosition);
  h.waveformStreamPosition = load_u64(b + kWaveformStreamPosition);
  h.metadataPosition = load_u64(b + kMetadataPosition);
  c.length = load_u32(b + kLength);
  std::memcpy(c.identifier.data(), b + kConfigIdentifier, 8);
  c.FIREenabled = load_u32(b + kFIREenabled);
  c.samplesPerRow = load_u32(b + kSamplesPerRow);
  c.minFreq = load_u32(b + kMinFreq);
  c.maxFreq = load_u32(b + kMaxFreq);
  c.freqPitch = load_u32(b + kFreqPitch);

  // A position that no file can reach: the system refuses the seek. Such a
  // header is not a recording's (another kind of file, most likely).
  auto unreachable = [&](std::uint64_t position, const char* what) {
    return IOError(path_, "\"" + path_ + "\" is not a waveform recording: the header's " + what + " position " +
                              std::to_string(position) + " lies far beyond the file's " + grouped(file_size_) +
                              " bytes");
  };
  const std::uint64_t count = h.eventCount;
  if (count > 0 && h.eventTablePosition > kMaxPosition) throw unreachable(h.eventTablePosition, "event table");

  // Room for the entries the file can hold, never for what a corrupt
  // eventCount claims.
  const std::uint64_t table_room =
      h.eventTablePosition < file_size_ ? (file_size_ - h.eventTablePosition + kEntrySize - 1) / kEntrySize : 0;
  const auto bound = static_cast<std::size_t>(std::min(count, table_room));
  ids_.reserve(bound);
  offsets_.reserve(bound);
  lengths_.reserve(bound);
  indexes_.reserve(bound);

  // While ids only grow (the usual case), ids_ is sorted and no id can
  // recur: nothing to look up. The first id that does not grow switches to
  // a hash index over every id so far.
  bool ascending = true;
  unsigned shift = 64;
  auto build_index = [&] {
    std::uint64_t slots = 16;
    while (slots < bound + bound / 3 + 1) slots *= 2;
    slots_.assign(slots, 0);
    slot_mask_ = slots - 1;
    shift = 64 - static_cast<unsigned>(__builtin_ctzll(slots));
    for (std::size_t p = 0; p < ids_.size(); ++p) {
      std::uint64_t s = slot_of(ids_[p], shift);
      while (slots_[s] != 0) s = (s + 1) & slot_mask_;
      slots_[s] = static_cast<std::uint32_t>(p + 1);
    }
  };
  auto add = [&](std::uint64_t id, std::uint64_t offset, std::uint64_t length, std::uint32_t index) {
    payloads_end_ = std::max(payloads_end_, offset + std::min(length, ~offset));
    if (ascending) {
      if (ids_.empty() || id > ids_.back()) {
        ids_.push_back(id);
        offsets_.push_back(offset);
        lengths_.push_back(length);
        indexes_.push_back(index);
        return;
      }
      ascending = false;
      build_index();
    }
    std::uint64_t s = slot_of(id, shift);
    for (; slots_[s] != 0; s = (s + 1) & slot_mask_) {
      const std::size_t p = slots_[s] - 1;
      if (ids_[p] == id) {  // a recurring id: first place, last entry
        offsets_[p] = offset;
        lengths_[p] = length;
        indexes_[p] = index;
        return;
      }
    }
    slots_[s] = static_cast<std::uint32_t>(ids_.size() + 1);
    ids_.push_back(id);
    offsets_.push_back(offset);
    lengths_.push_back(length);
    indexes_.push_back(index);
  };

  // The table, read in blocks; it ends early at the end of the file, so a
  // huge eventCount costs nothing.
  constexpr std::size_t kBlockEntries = 8192;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlockEntries)) * kEntrySize);
  std::uint64_t pos = h.eventTablePosition;
  for (std::uint64_t first = 0; first < count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockEntries, count - first));
    const std::size_t want = n * kEntrySize;
    const std::size_t got = file.read_at(pos, block.data(), want);
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.begin() + static_cast<std::ptrdiff_t>(want), 0);
    // Entries read in full, plus the one cut short by the end of the file.
    const std::size_t present = (got + kEntrySize - 1) / kEntrySize;
    entries_read_ += present;
    if (!ascending) {
      for (std::size_t k = 0; k < present; ++k)
        __builtin_prefetch(&slots_[slot_of(load_u64(block.data() + k * kEntrySize), shift)]);
    }
    for (std::size_t k = 0; k < present; ++k) {
      const std::uint8_t* e = block.data() + k * kEntrySize;
      const std::uint64_t length = load_u64(e + 16);
      if (length == 0) {  // an empty entry: skipped, but its index counts
        ++empty_entries_;
        continue;
      }
      add(load_u64(e), load_u64(e + 8), length, static_cast<std::uint32_t>(first + k));
    }
    if (got < want) break;
    first += n;
    pos += want;
  }

  if (h.metadataPosition > kMaxPosition) throw unreachable(h.metadataPosition, "metadata");
  metadata_bytes_ = file.read_range(h.metadataPosition, std::numeric_limits<std::uint64_t>::max());
}

// ----------------------------------------------------------------- settings

void Recording::derive(std::ostream& messages) {
  ParsedMetadata parsed;
  try {
    parsed = parse_metadata(metadata_bytes_);
  } catch (const FormatError& e) {
    // A copy that did not finish is the usual reason for a metadata block
    // that is empty or ends early; say so instead of quoting the parser.
    const std::string what = e.what();
    const std::uint64_t at = header_.metadataPosition;
    // No recording comes near 2^44 bytes (16 TiB): a header that puts its
    // metadata that far beyond the file's end is another kind of file.
    if (at >= file_size_ && at > (std::uint64_t{1} << 44))
      throw FormatError({path_}, "\"" + path_ + "\" is not a waveform recording: the header's metadata position " +
                                     std::to_string(at) + " lies far beyond the file's " + grouped(file_size_) +
                                     " bytes");
    const std::uint64_t table_end = header_.eventTablePosition + std::uint64_t{header_.eventCount} * format::kEntrySize;
    if (at >= file_size_ && file_size_ > 0) {
      const bool in_table = header_.eventCount > 0 && table_end > file_size_ && header_.eventTablePosition < at;
      const bool in_payloads = !in_table && payloads_end_ > file_size_ && payloads_end_ <= at;
      throw FormatError({path_}, "\"" + path_ + "\" ends at " + grouped(file_size_) + " bytes, before its " +
                                     (in_table      ? "event table ends (at " + grouped(table_end) + " bytes)"
                                      : in_payloads ? "event payloads end (at " + grouped(payloads_end_) + " bytes)"
                                                    : "metadata begins (at " + grouped(at) + " bytes)") +
                                     ": is the copy complete?");
    }
    if (what.find("unexpected end of input") != std::string::npos)
      throw FormatError({path_}, "the metadata of \"" + path_ + "\" ends before its JSON value does (the file has " +
                                     grouped(file_size_) + " bytes, the metadata " + grouped(file_size_ - at) +
                                     " from byte " + grouped(at) + "): is the copy complete? (" + what + ")");
    throw;
  }
  metadata_bytes_ = std::vector<std::uint8_t>();  // (assigning {} would keep the capacity)
  Json& metadata = parsed.document;
  if (!metadata.is_object())
    throw TypeError("metadata", std::string("metadata must be a JSON object, not ") + json_type_name(metadata));

  // Wells. For each well in order, each element of its `events` names an
  // event index; the well's names are required as soon as it lists one.
  // Elements that name no event index (negative, or beyond any table) are
  // harmless: nothing ever looks them up.
  {
    require(metadata, "wells");
    Json& wells = metadata["wells"];
    const bool none = wells.is_null() || (wells.is_object() && wells.empty()) ||
                      (wells.is_string() && wells.get_ref<const std::string&>().empty());
    if (!none) {
      if (!wells.is_array())
        throw TypeError("wells", std::string("wells must be null or an array of wells, not ") + json_type_name(wells));
      std::vector<std::uint32_t> slot_of_well(wells.size(), kNoWell);
      for (std::size_t w = 0; w < wells.size(); ++w) {
        Json& well = wells[w];
        if (!well.is_object())
          throw TypeError("wells", std::string("each well must be an object, not ") + json_type_name(well));
        const Json& events = require(well, "events");
        if (!events.is_array())
          throw TypeError("events", std::string("events must be an array, not ") + json_type_name(events));
        if (w >= parsed.wells.size() || !parsed.wells[w].events_present)
          throw InternalError("the events of well " + std::to_string(w) + " were not collected");
        const WellEvents& listed = parsed.wells[w];
        if (listed.count == 0) continue;
        auto bad_element = [&] {
          return TypeError("events", "events must hold event indexes (integers), found " +
                                         listed.first_non_integer_value.dump());
        };
        if (listed.first_non_integer == 0u) throw bad_element();
        require(well, "wellId");
        require(well, "populationName");
        if (listed.first_non_integer) throw bad_element();
        slot_of_well[w] = static_cast<std::uint32_t>(wells_.size());
        wells_.push_back({name_text(well["wellId"]), name_text(well["populationName"])});
      }
      // A later well replaces an earlier one's information for the same
      // event index: sort by (index, well) and keep the last of each index.
      listed_ = std::move(parsed.listed);
      parsed.listed = std::vector<std::pair<std::uint32_t, std::uint32_t>>();
      if (!std::is_sorted(listed_.begin(), listed_.end())) std::sort(listed_.begin(), listed_.end());
      std::size_t out = 0;
      for (std::size_t i = 0; i < listed_.size(); ++i) {
        if (i + 1 < listed_.size() && listed_[i + 1].first == listed_[i].first) continue;
        listed_[out++] = {listed_[i].first, slot_of_well[listed_[i].second]};
      }
      listed_.resize(out);
      listed_.shrink_to_fit();
    }
  }

  // Phasors.
  Settings& s = settings_;
  const Json& lasers = require(metadata, "lasers");
  if (!lasers.is_array()) throw TypeError("lasers", std::string("lasers must be an array, not ") + json_type_name(lasers));
  if (lasers.empty()) throw FormatError({"lasers"}, "lasers is empty");
  const Json& laser = lasers[0];
  if (!laser.is_object())
    throw TypeError("lasers", std::string("the first laser must be an object, not ") + json_type_name(laser));
  {
    // Positions 16..119 of the stored list line up with the band.
    const std::vector<Phasor> all = make_complex_array(require(laser, "refPhasors"));
    if (all.size() > 16)
      s.refPhasors.assign(all.begin() + 16, all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 120)));
  }
  const Json& intrinsic = require(laser, "intrinsicPhasors");
  if (!intrinsic.is_object())
    throw TypeError("intrinsicPhasors", std::string("intrinsicPhasors must be an object, not ") + json_type_name(intrinsic));
  for (const auto& [key, value] : intrinsic.items()) {
    try {
      s.intrinsicPhasors.emplace_back(key, make_complex_array(value));
    } catch (const ConversionError& e) {
      messages << e.what() << '\n';
    }
  }

  // The transform settings.
  s.num_per_row = config_.samplesPerRow;
  s.stride = s.num_per_row / 4;
  s.image_bin_min = config_.minFreq;
  s.image_bin_max = config_.maxFreq;
  s.num_columns = static_cast<std::int64_t>(s.image_bin_max) - static_cast<std::int64_t>(s.image_bin_min);
  s.num_channels = header_.channels;

  // Channel numbers of the image channels, in document order.
  const Json& names = require(metadata, "namesForImageChannels");
  if (!names.is_object()) throw TypeError("namesForImageChannels", "namesForImageChannels must be an object");
  std::vector<ChannelNumber> numbers;
  numbers.reserve(names.size());
  for (const auto& [key, value] : names.items()) {
    auto parsed_key = parse_decimal_utf8(key);
    if (!parsed_key) throw ConversionError(key, "channel key \"" + key + "\" of namesForImageChannels is not a whole number");
    numbers.push_back({parsed_key->canonical(), parsed_key->exact()});
  }

  // The light-loss channel: an integer of any size. Written any other way
  // (2.0, true, null) it names no channel, which shows when its name is
  // looked up.
  const Json& lightloss = require(laser, "lightlossIndex");
  if (lightloss.is_string() || lightloss.is_array() || lightloss.is_object())
    throw TypeError("lightlossIndex", std::string("lightlossIndex must be an integer, not ") + json_type_name(lightloss));
  std::optional<ChannelNumber> bf;
  if (lightloss.is_number_unsigned()) {
    const auto u = lightloss.get<std::uint64_t>();
    bf = ChannelNumber{std::to_string(u), u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                              ? std::optional<std::int64_t>(static_cast<std::int64_t>(u))
                                              : std::nullopt};
  } else if (lightloss.is_number_integer()) {
    const auto v = lightloss.get<std::int64_t>();
    bf = ChannelNumber{std::to_string(v), v};
  } else if (parsed.lightloss_big_integer) {
    const auto big = parse_decimal_utf8(*parsed.lightloss_big_integer);
    if (big) bf = ChannelNumber{big->canonical(), big->exact()};
  }

  const Json& aspect = require(laser, "pixelAspectRatio");
  if (!aspect.is_number())
    throw TypeError("pixelAspectRatio", std::string("pixelAspectRatio must be a number, not ") + json_type_name(aspect));
  s.pixel_aspect_ratio = aspect.get<double>();
  const double product = fireconstants_multiplicationfactor * s.pixel_aspect_ratio;
  if (product == 0.0) throw DivisionByZeroError("pixelAspectRatio is 0: the X resolution would be infinite");
  s.resolutions = {resolution / product, resolution};

  if (!bf) throw MissingKeyError(lightloss.dump(), "no channel name for lightlossIndex " + lightloss.dump());
  s.brightfield_channel = *bf;
  s.img_channels.push_back(*bf);
  for (ChannelNumber& n : numbers)
    if (!(n == *bf)) s.img_channels.push_back(std::move(n));

  // Names by canonical text. Keys are looked up through an index, so that
  // an object of 10^5 channels costs no more than reading it.
  std::vector<std::pair<std::string_view, const Json*>> by_key;
  by_key.reserve(names.size());
  for (const auto& [key, value] : names.items()) by_key.emplace_back(key, &value);
  std::sort(by_key.begin(), by_key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  s.img_channel_names.reserve(s.img_channels.size());
  for (const ChannelNumber& c : s.img_channels) {
    const std::string& key = c.canonical;
    const auto it = std::lower_bound(by_key.begin(), by_key.end(), std::string_view(key),
                                     [](const auto& a, std::string_view k) { return a.first < k; });
    if (it == by_key.end() || it->first != key)
      throw MissingKeyError(key, "namesForImageChannels has no name for channel " + key);
    if (!it->second->is_string())
      throw TypeError(key, "name of channel " + key + " in namesForImageChannels must be a text");
    s.img_channel_names.push_back(it->second->get<std::string>());
  }

  // Read for every event by the export, not here: a recording without a
  // name can be opened, it only cannot be exported under its name.
  if (const auto it = metadata.find("recordingName"); it != metadata.end()) recording_name_ = name_text(*it);
}

Json phasor_list(const std::vector<std::complex<double>>& phasors) {
  Json list = Json::array();
  for (const auto& p : phasors) {
    list.push_back(p.real());
    list.push_back(p.imag());
  }
  return list;
}

std::vector<Phasor> make_complex_array(const Json& complexlist) {
  if (!complexlist.is_array())
    throw ConversionError(complexlist.dump().substr(0, 40),
                          std::string("a phasor list must be an array of numbers, not ") + json_type_name(complexlist));
  const std::size_t n = complexlist.size() / 2;
  std::vector<Phasor> out;
  out.reserve(n);
  auto part = [&](std::size_t i) {
    const Json& v = complexlist[i];
    if (!v.is_number() && !v.is_boolean())
      throw ConversionError(v.dump().substr(0, 40),
                            "phasor list element " + std::to_string(i) + " is " + json_type_name(v) + ", not a number");
    // A boolean counts as the number 1 or 0 (the JSON library will not
    // convert it to a double itself).
    if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
    return to_single(v.get<double>());
  };
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(part(2 * i), part(2 * i + 1));
  return out;
}

// ---------------------------------------------------------------- addressing

std::uint32_t Recording::well_of(std::uint32_t index) const {
  const auto it = std::lower_bound(listed_.begin(), listed_.end(), index,
                                   [](const auto& pair, std::uint32_t i) { return pair.first < i; });
  return it != listed_.end() && it->first == index ? it->second : kNoWell;
}

Event Recording::event_at(std::uint64_t position) const {
  const auto p = static_cast<std::size_t>(position);
  Event e;
  e.id = ids_[p];
  e.index = indexes_[p];
  e.position = position;
  e.offset = offsets_[p];
  e.length = lengths_[p];
  e.well = listed_.empty() ? kNoWell : well_of(e.index);
  return e;
}

std::optional<Event> Recording::at_position(std::int64_t p) const {
  const auto n = static_cast<std::int64_t>(ids_.size());
  if (p >= 0 && p < n) return event_at(static_cast<std::uint64_t>(p));
  if (p < 0 && p >= -n) return event_at(static_cast<std::uint64_t>(n + p));
  return std::nullopt;
}

std::optional<Event> Recording::find_id(std::uint64_t id) const {
  if (slots_.empty()) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return std::nullopt;
    return event_at(static_cast<std::uint64_t>(it - ids_.begin()));
  }
  const unsigned shift = 64 - static_cast<unsigned>(__builtin_ctzll(slot_mask_ + 1));
  for (std::uint64_t s = slot_of(id, shift); slots_[s] != 0; s = (s + 1) & slot_mask_)
    if (ids_[slots_[s] - 1] == id) return event_at(slots_[s] - 1);
  return std::nullopt;
}

std::vector<std::uint8_t> Recording::read_payload(const Event& event) const {
  InputFile file(path_);
  return file.read_known(event.offset, event.length, file_size_);
}

std::span<const std::uint8_t> Recording::read_payload(const Event& event, PayloadBuffer& buffer) const {
  InputFile file(path_);
  // One read when the file still has the size it had when it was opened,
  // as read_known does; the buffer stands in for read_known's new vector.
  const std::uint64_t there = event.offset < file_size_ ? file_size_ - event.offset : 0;
  const auto want = static_cast<std::size_t>(std::min(event.length, there));
  std::uint8_t* const dst = buffer.make_room(want);
  const std::size_t got = want > 0 ? file.read_at(event.offset, dst, want) : 0;
  if (got < want || want == event.length) {
    buffer.size_ = got;
    return buffer.bytes();
  }
  // The file reached its known size and the event asks for more: it may
  // have grown. Rare; read_known's own way, then copied.
  const std::vector<std::uint8_t> all = file.read_known(event.offset, event.length, file_size_);
  std::copy(all.begin(), all.end(), buffer.make_room(all.size()));
  buffer.size_ = all.size();
  return buffer.bytes();
}

}  // namespace wfx
