// Construction of WaveformFileReader: reading the file's fixed blocks, the
// event table and the metadata, and deriving the reader's settings.
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#include "common/file.h"
#include "reader/recording_file.h"
#include "reader/format.h"
#include "common/numeric.h"
#include "common/text.h"
#include "reader/waveform_file_reader.h"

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

// A JSON integer (not written with a fraction or exponent) in the int64 range.
std::optional<std::int64_t> json_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

constexpr std::size_t kMaxJsonDepth = 1000;
constexpr std::size_t kMaxWhiteSpaceRun = 4096;

bool json_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Prepares JSON text for the parser, in place, in one pass outside strings:
//  - nesting deeper than kMaxJsonDepth is refused: the parsed value is
//    copied and printed by recursive code, and thousands of levels would
//    exhaust the stack there (no recording's metadata comes near this);
//  - a run of white space longer than kMaxWhiteSpaceRun between tokens is
//    cut to one character (a line feed when it held one): the parser keeps
//    every character it skips until the next text or number, so hundreds of
//    megabytes of padding would cost as much memory again.
// Neither changes the value the text holds.
void prepare_json_text(std::vector<std::uint8_t>& bytes) {
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t w = 0;
  const std::size_t n = bytes.size();
  for (std::size_t r = 0; r < n;) {
    const std::uint8_t c = bytes[r];
    if (in_string) {
      bytes[w++] = c;
      ++r;
      if (c == '\\' && r < n) {
        bytes[w++] = bytes[r++];  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (json_space(c)) {
      std::size_t end = r;
      bool line_feed = false;
      while (end < n && json_space(bytes[end])) line_feed |= bytes[end++] == '\n';
      if (end - r > kMaxWhiteSpaceRun) {
        bytes[w++] = line_feed ? '\n' : ' ';
      } else {
        while (r < end) bytes[w++] = bytes[r++];
      }
      r = end;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        throw FormatError("metadata is nested more than " + std::to_string(kMaxJsonDepth) +
                          " levels deep (at metadata offset " + std::to_string(r) + ")");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    bytes[w++] = c;
    ++r;
  }
  bytes.resize(w);
}

// Checks metadata bytes and parses them as exactly one JSON value. The
// bytes are compacted in place first (prepare_json_text).
Json parse_metadata(std::vector<std::uint8_t>& bytes) {
  {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t bad = 0;
    if (!valid_utf8(text, &bad))
      throw FormatError("metadata is not valid UTF-8 (bad byte sequence at metadata offset " + std::to_string(bad) + ")");
    // The JSON parser takes a zero byte for the end of its input; valid JSON
    // text never holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
      throw FormatError("metadata holds a zero byte at metadata offset " + std::to_string(nul));
    // The JSON parser would silently skip a byte-order mark; the format has none.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
      throw FormatError("metadata begins with a byte-order mark");
  }
  prepare_json_text(bytes);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> keep the useful part.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    throw FormatError("metadata is not one JSON value: " + what);
  }
}

}  // namespace

// ---------------------------------------------------------------- EventTable

void WaveformFileReader::EventTable::insert_or_assign(std::uint64_t id, const EventEntry& entry) {
  auto [it, added] = place_.try_emplace(id, ids_.size());
  if (added) {
    ids_.push_back(id);
    entries_.push_back(entry);
  } else {
    entries_[it->second] = entry;
  }
}

const WaveformFileReader::EventEntry* WaveformFileReader::EventTable::find(std::uint64_t id) const {
  auto it = place_.find(id);
  return it == place_.end() ? nullptr : &entries_[it->second];
}

// --------------------------------------------------------------- construction

WaveformFileReader::WaveformFileReader(std::optional<std::string> path) : WaveformFileReader(std::move(path), std::cout) {}

WaveformFileReader::WaveformFileReader(std::optional<std::string> path, std::ostream& out) : out_(&out) {
  if (!path) throw MissingKeyError("KPX_FILE", "no waveform file given (KPX_FILE is not set)");
  fpath = *path;
  parse_wavefile(fpath);

  num_per_row = _config.samplesPerRow;
  stride = num_per_row / 4;
  image_bin_min = _config.minFreq;
  image_bin_max = _config.maxFreq;
  num_columns = static_cast<std::int64_t>(image_bin_max) - static_cast<std::int64_t>(image_bin_min);
  num_channels = _header.channels;

  // Channel numbers of the image channels, in document order.
  const Json& names = require(metadata, "namesForImageChannels");
  if (!names.is_object()) throw TypeError("namesForImageChannels", "namesForImageChannels must be an object");
  std::vector<std::int64_t> numbers;
  numbers.reserve(names.size());
  for (const auto& [key, value] : names.items()) {
    auto parsed = parse_decimal_utf8(key);
    if (!parsed) throw ConversionError(key, "channel key \"" + key + "\" of namesForImageChannels is not a whole number");
    auto exact = parsed->exact();
    if (!exact) throw ConversionError(key, "channel key \"" + key + "\" of namesForImageChannels is out of range");
    numbers.push_back(*exact);
  }

  const Json& laser = metadata.at("lasers").at(0);  // checked by get_phasors
  // The light-loss channel: an integer. Written any other way (2.0, true,
  // null) it names no channel, which shows when its name is looked up.
  const Json& lightloss = require(laser, "lightlossIndex");
  if (lightloss.is_string() || lightloss.is_array() || lightloss.is_object())
    throw TypeError("lightlossIndex", std::string("lightlossIndex must be an integer, not ") + json_type_name(lightloss));
  const std::optional<std::int64_t> bf = json_int64(lightloss);
  brightfield_channel = bf.value_or(0);

  const Json& aspect = require(laser, "pixelAspectRatio");
  if (!aspect.is_number())
    throw TypeError("pixelAspectRatio", std::string("pixelAspectRatio must be a number, not ") + json_type_name(aspect));
  pixel_aspect_ratio = aspect.get<double>();
  resolutions = {get_horizontal_resolution(), resolution};

  if (!bf) throw MissingKeyError(lightloss.dump(), "no channel name for lightlossIndex " + lightloss.dump());
  img_channels.push_back(brightfield_channel);
  for (std::int64_t n : numbers)
    if (n != brightfield_channel) img_channels.push_back(n);

  for (std::int64_t c : img_channels) {
    const std::string key = canonical_decimal(c);
    auto it = names.find(key);
    if (it == names.end()) throw MissingKeyError(key, "namesForImageChannels has no name for channel " + key);
    if (!it->is_string())
      throw TypeError(key, "name of channel " + key + " in namesForImageChannels must be a text");
    img_channel_names.push_back(it->get<std::string>());
  }
}

WaveformFileReader::~WaveformFileReader() = default;

RecordingFile read_recording_file(const std::string& path) {
  using namespace format;
  RecordingFile rec;
  InputFile file(path);
  WaveformFileReader::Header& h = rec.header;
  WaveformFileReader::Header& c = rec.config;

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

  // The event table, read in blocks; it ends early at the end of the file,
  // so a huge eventCount costs nothing.
  constexpr std::size_t kBlockEntries = 4096;
  const std::uint64_t count = h.eventCount;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlockEntries)) * kEntrySize);
  std::uint64_t pos = h.eventTablePosition;
  for (std::uint64_t first = 0; first < count;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockEntries, count - first));
    const std::size_t want = n * kEntrySize;
    const std::size_t got = file.read_at(pos, block.data(), want);
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.begin() + static_cast<std::ptrdiff_t>(want), 0);
    // Entries read in full, plus the one cut short by the end of the file.
    const std::size_t present = (got + kEntrySize - 1) / kEntrySize;
    for (std::size_t k = 0; k < present; ++k) {
      const std::uint8_t* e = block.data() + k * kEntrySize;
      const std::uint64_t length = load_u64(e + 16);
      if (length == 0) continue;  // an empty entry: skipped, but its index counts
      rec.table.insert_or_assign(load_u64(e), {load_u64(e + 8), length, static_cast<std::uint32_t>(first + k)});
    }
    if (got < want) break;
    first += n;
    pos += want;
  }

  rec.metadata = file.read_range(h.metadataPosition, std::numeric_limits<std::uint64_t>::max());
  return rec;
}

void WaveformFileReader::parse_wavefile(const std::string& path) {
  std::vector<std::uint8_t> metadata_bytes;
  {
    RecordingFile rec = read_recording_file(path);  // the file is closed again here
    _header = rec.header;
    _config = rec.config;
    eventTable = std::move(rec.table);
    metadata_bytes = std::move(rec.metadata);
  }

  eventIds = eventTable.ids();
  eventIndexes.reserve(eventIds.size());
  eventIndex_to_eventId.reserve(eventIds.size());
  for (std::size_t i = 0; i < eventIds.size(); ++i) {
    const std::uint32_t index = eventTable.entries()[i].eventIndex;
    eventIndexes.push_back(index);
    eventIndex_to_eventId.emplace(index, eventIds[i]);
  }

  metadata = parse_metadata(metadata_bytes);
  metadata_bytes = {};
  if (!metadata.is_object())
    throw TypeError("metadata", std::string("metadata must be a JSON object, not ") + json_type_name(metadata));
  event_well_info = get_well_info_by_evt();
  get_phasors();
}

std::unordered_map<std::uint64_t, WaveformFileReader::WellInfo> WaveformFileReader::get_well_info_by_evt() const {
  std::unordered_map<std::uint64_t, WellInfo> info;
  const Json& wells = require(metadata, "wells");
  if (wells.is_null()) return info;
  // An empty object or text holds no wells, like an empty array.
  if (wells.is_object() && wells.empty()) return info;
  if (wells.is_string() && wells.get_ref<const std::string&>().empty()) return info;
  if (!wells.is_array()) throw TypeError("wells", std::string("wells must be null or an array of wells, not ") + json_type_name(wells));
  for (const Json& well : wells) {
    if (!well.is_object()) throw TypeError("wells", std::string("each well must be an object, not ") + json_type_name(well));
    const Json& events = require(well, "events");
    if (!events.is_array()) throw TypeError("events", std::string("events must be an array, not ") + json_type_name(events));
    for (const Json& e : events) {
      if (!e.is_number_unsigned())
        throw TypeError("events", "events must hold event indexes (whole numbers from 0), found " + e.dump());
      info[e.get<std::uint64_t>()] = WellInfo{require(well, "wellId"), require(well, "populationName")};
    }
  }
  return info;
}

void WaveformFileReader::get_phasors() {
  const Json& lasers = require(metadata, "lasers");
  if (!lasers.is_array()) throw TypeError("lasers", std::string("lasers must be an array, not ") + json_type_name(lasers));
  if (lasers.empty()) throw FormatError({"lasers"}, "lasers is empty");
  const Json& laser = lasers[0];
  if (!laser.is_object())
    throw TypeError("lasers", std::string("the first laser must be an object, not ") + json_type_name(laser));

  // Positions 16..119 of the stored list line up with the band.
  const std::vector<Phasor> all = make_complex_array(require(laser, "refPhasors"));
  if (all.size() > 16) refPhasors.assign(all.begin() + 16, all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 120)));

  const Json& intrinsic = require(laser, "intrinsicPhasors");
  if (!intrinsic.is_object())
    throw TypeError("intrinsicPhasors", std::string("intrinsicPhasors must be an object, not ") + json_type_name(intrinsic));
  for (const auto& [key, value] : intrinsic.items()) {
    try {
      intrinsicPhasors.emplace_back(key, make_complex_array(value));
    } catch (const ConversionError& e) {
      out() << e.what() << '\n';
    }
  }
}

std::vector<Phasor> WaveformFileReader::make_complex_array(const Json& complexlist) {
  if (!complexlist.is_array())
    throw ConversionError(complexlist.dump().substr(0, 40), std::string("a phasor list must be an array of numbers, not ") + json_type_name(complexlist));
  const std::size_t n = complexlist.size() / 2;
  std::vector<Phasor> out;
  out.reserve(n);
  auto part = [&](std::size_t i) {
    const Json& v = complexlist[i];
    if (!v.is_number() && !v.is_boolean())
      throw ConversionError(v.dump().substr(0, 40), "phasor list element " + std::to_string(i) + " is " + json_type_name(v) + ", not a number");
    // A boolean counts as the number 1 or 0 (the JSON library will not
    // convert it to a double itself).
    if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
    return to_single(v.get<double>());
  };
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(part(2 * i), part(2 * i + 1));
  return out;
}

double WaveformFileReader::get_horizontal_resolution() const {
  const double product = fireconstants_multiplicationfactor * pixel_aspect_ratio;
  if (product == 0.0) throw DivisionByZeroError("pixelAspectRatio is 0: the X resolution would be infinite");
  return resolution / product;
}

// ----------------------------------------------------------------- addressing

std::optional<std::uint64_t> WaveformFileReader::get_eventId(std::int64_t relative_eventId) const {
  const auto n = static_cast<std::int64_t>(eventIds.size());
  if (relative_eventId >= 0 && relative_eventId < n) return eventIds[static_cast<std::size_t>(relative_eventId)];
  if (relative_eventId < 0 && relative_eventId >= -n) return eventIds[static_cast<std::size_t>(n + relative_eventId)];
  return std::nullopt;
}

std::optional<std::uint32_t> WaveformFileReader::get_eventIndex(std::uint64_t eventId) const {
  const EventEntry* e = eventTable.find(eventId);
  if (!e) return std::nullopt;
  return e->eventIndex;
}

const std::vector<Phasor>* WaveformFileReader::intrinsic_phasors_for(std::string_view key) const {
  for (const auto& [k, v] : intrinsicPhasors)
    if (k == key) return &v;
  return nullptr;
}

std::vector<std::uint8_t> WaveformFileReader::get_waveform(EventKey eventId, bool rel_id) const {
  std::string lookup;
  if (rel_id && eventId) {
    const auto position = static_cast<std::int64_t>(*eventId);
    eventId = get_eventId(position);
    if (!eventId)
      throw EventIDNotFoundException("relative position " + std::to_string(position) + " is outside the " +
                                     std::to_string(eventIds.size()) + " events");
  }
  if (!eventId) throw EventIDNotFoundException("no event id given");
  const EventEntry* entry = eventTable.find(*eventId);
  if (!entry) throw EventIDNotFoundException("event id " + std::to_string(*eventId) + " is not in the event table");
  InputFile file(fpath);
  return file.read_range(entry->offset, entry->length);
}

std::string canonical_decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace wfx
