// wfx-scale-recording: writes a recording meant to load the reader's tables,
// not its payloads. Many event table entries point at the same few payloads,
// so a recording of 10^7 entries costs its 24-byte table entries (240 MB)
// and hardly anything else; the metadata can be made large in three ways:
// a well listing many event indexes, an ignored object with many keys, and a
// long recording name (it is part of every file name).
//
//   wfx-scale-recording --output PATH [--entries N] [--payloads K]
//                       [--well-ids M] [--extra-keys K] [--name-bytes B]
//
// Every payload images: 2 channels (channel 0 is the light-loss channel),
// windows of 8 sample rows, band 1..4 (3 image columns), 12 sample rows of
// samples that differ from payload to payload, then the 4096-byte trailer.
//
// Layout written: header and configuration block, the shared payloads, the
// event table, the metadata (which must come last).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader/format.h"

namespace {

namespace fmt = wfx::format;

constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kSamplesPerRow = 8;  // window length N
constexpr std::uint32_t kMinFreq = 1;
constexpr std::uint32_t kMaxFreq = 4;        // exclusive: bins 1, 2, 3
constexpr std::uint32_t kSampleRows = 12;
// The reader drops the first 16 reference phasors; the band needs 3 more.
constexpr std::size_t kRefPhasors = 16 + (kMaxFreq - kMinFreq);

struct Options {
  std::string output;
  std::uint64_t entries = 1000;
  std::uint64_t payloads = 4;
  std::uint64_t well_ids = 0;
  std::uint64_t extra_keys = 0;
  std::uint64_t name_bytes = 9;  // "rrrrrrrrr"
};

struct UsageError : std::exception {
  std::string text;
  explicit UsageError(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

const char* const kUsage =
    "usage: wfx-scale-recording --output PATH [--entries N] [--payloads K] [--well-ids M]\n"
    "                           [--extra-keys K] [--name-bytes B]\n";

std::uint64_t parse_count(std::string_view name, std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  if (text.empty()) throw UsageError(std::string(name) + ": empty value");
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') throw UsageError(std::string(name) + ": not a whole number: \"" + std::string(text) + "\"");
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (v > (hi - digit) / 10) throw UsageError(std::string(name) + ": more than " + std::to_string(hi));
    v = v * 10 + digit;
  }
  if (v < lo) throw UsageError(std::string(name) + ": less than " + std::to_string(lo));
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    auto next = [&]() -> std::string_view {
      if (has_value) return value;
      if (i + 1 >= argc) throw UsageError(std::string(arg) + ": missing value");
      return argv[++i];
    };
    // The event count field is 32 bits wide.
    constexpr std::uint64_t kMaxEntries = 0xffffffffULL;
    if (arg == "--output") {
      o.output = std::string(next());
    } else if (arg == "--entries") {
      o.entries = parse_count(arg, next(), 0, kMaxEntries);
    } else if (arg == "--payloads") {
      o.payloads = parse_count(arg, next(), 1, 1'000'000);
    } else if (arg == "--well-ids") {
      o.well_ids = parse_count(arg, next(), 0, 10'000'000'000ULL);
    } else if (arg == "--extra-keys") {
      o.extra_keys = parse_count(arg, next(), 0, 1'000'000'000ULL);
    } else if (arg == "--name-bytes") {
      o.name_bytes = parse_count(arg, next(), 1, 4'000'000'000ULL);
    } else {
      throw UsageError("unknown option \"" + std::string(arg) + "\"");
    }
  }
  if (o.output.empty()) throw UsageError("--output is required");
  if (o.well_ids > 0 && o.entries == 0) throw UsageError("--well-ids needs at least one entry to list");
  return o;
}

// Buffered writer: the table and the well list go out in blocks of 4 MiB.
class Out {
 public:
  explicit Out(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (!f_) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    buf_.reserve(kBlock);
  }
  ~Out() {
    if (f_) std::fclose(f_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (buf_.size() + n > kBlock) flush();
    if (n >= kBlock) {
      raw(b, n);
    } else {
      buf_.insert(buf_.end(), b, b + n);
    }
    pos_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  std::uint64_t pos() const { return pos_; }

  // Rewrites `n` bytes at `offset` (the header, once every position is known).
  void patch(std::uint64_t offset, const void* p, std::size_t n) {
    flush();
    if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) fail();
    raw(static_cast<const std::uint8_t*>(p), n);
    if (std::fseek(f_, 0, SEEK_END) != 0) fail();
  }
  void close() {
    flush();
    if (std::fclose(f_) != 0) {
      f_ = nullptr;
      fail();
    }
    f_ = nullptr;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{4} << 20;
  void flush() {
    if (!buf_.empty()) raw(buf_.data(), buf_.size());
    buf_.clear();
  }
  void raw(const std::uint8_t* p, std::size_t n) {
    if (std::fwrite(p, 1, n, f_) != n) fail();
  }
  [[noreturn]] void fail() { throw std::runtime_error(std::string("write failed: ") + std::strerror(errno)); }

  std::FILE* f_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t pos_ = 0;
};

// Payload k: a ramp that rises differently in each channel and from payload
// to payload, so that events sharing a payload share their images and the
// others differ. Then the trailer, which reconstruction never reads.
std::vector<std::uint8_t> make_payload(std::uint64_t k) {
  std::vector<std::uint8_t> p(std::size_t{kSampleRows} * kChannels * 2 + fmt::kTrailerSize, 0xA5);
  for (std::uint32_t row = 0; row < kSampleRows; ++row)
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      const std::uint64_t v = 1000 + 97 * (k % 500) + (row * (3 + k % 7) + c * 211) % 1000 + ((row * row + k) % 5) * 13;
      fmt::store_u16(&p[2 * (std::size_t{row} * kChannels + c)], static_cast<std::uint16_t>(v));
    }
  return p;
}

std::string metadata_head(const Options& o) {
  // Built with an ordered object so the text keeps the order written here.
  nlohmann::ordered_json laser = nlohmann::ordered_json::object();
  laser["lightlossIndex"] = 0;
  laser["pixelAspectRatio"] = 1;
  nlohmann::ordered_json ref = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < kRefPhasors; ++i) {
    ref.push_back(1.0);
    ref.push_back(0.0);
  }
  laser["refPhasors"] = ref;
  laser["intrinsicPhasors"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["recordingName"] = std::string(o.name_bytes, 'r');
  head["lasers"] = nlohmann::ordered_json::array({laser});
  head["namesForImageChannels"] = {{"0", "BF"}, {"1", "X"}};
  std::string text = head.dump();
  text.pop_back();  // the closing brace: wells and extra follow
  return text;
}

void write_recording(const Options& o) {
  Out out(o.output);
  std::vector<std::uint8_t> head(fmt::kHeaderSize + fmt::kConfigSize, 0);
  out.put(head.data(), head.size());  // rewritten at the end

  std::vector<std::uint64_t> payload_pos;
  std::uint64_t payload_len = 0;
  for (std::uint64_t k = 0; k < o.payloads; ++k) {
    const std::vector<std::uint8_t> p = make_payload(k);
    payload_pos.push_back(out.pos());
    payload_len = p.size();
    out.put(p.data(), p.size());
  }

  // The table, 64 Ki entries (1.5 MiB) per block.
  const std::uint64_t table_pos = out.pos();
  constexpr std::size_t kEntriesPerBlock = 65536;
  std::vector<std::uint8_t> block(kEntriesPerBlock * fmt::kEntrySize);
  for (std::uint64_t i = 0; i < o.entries;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kEntriesPerBlock, o.entries - i));
    for (std::size_t j = 0; j < n; ++j, ++i) {
      fmt::store_entry(&block[j * fmt::kEntrySize], 1000 + i, payload_pos[i % o.payloads], payload_len);  // distinct ids
    }
    out.put(block.data(), n * fmt::kEntrySize);
  }

  // The metadata, streamed: the well list and the extra object can be far
  // larger than anything worth holding as a JSON tree here.
  const std::uint64_t metadata_pos = out.pos();
  out.put(metadata_head(o));
  out.put(",\"wells\":");
  if (o.well_ids == 0) {
    out.put("null");
  } else {
    out.put("[{\"wellId\":\"A01\",\"populationName\":\"all\",\"events\":[");
    char num[24];
    for (std::uint64_t i = 0; i < o.well_ids; ++i) {
      const int len = std::snprintf(num, sizeof num, i ? ",%llu" : "%llu",
                                    static_cast<unsigned long long>(i % o.entries));
      out.put(num, static_cast<std::size_t>(len));
    }
    out.put("]}]");
  }
  if (o.extra_keys > 0) {
    out.put(",\"extra\":{");
    char member[40];
    for (std::uint64_t i = 0; i < o.extra_keys; ++i) {
      const int len = std::snprintf(member, sizeof member, i ? ",\"k%llu\":%llu" : "\"k%llu\":%llu",
                                    static_cast<unsigned long long>(i), static_cast<unsigned long long>(i));
      out.put(member, static_cast<std::size_t>(len));
    }
    out.put("}");
  }
  out.put("}\n");

  fmt::FixedBlocks fixed;
  fixed.channels = kChannels;
  fixed.event_count = static_cast<std::uint32_t>(o.entries);
  fixed.event_table_position = table_pos;
  fixed.waveform_stream_position = fmt::kHeaderSize + fmt::kConfigSize;
  fixed.metadata_position = metadata_pos;
  fixed.samples_per_row = kSamplesPerRow;
  fixed.min_freq = kMinFreq;
  fixed.max_freq = kMaxFreq;
  fixed.fire_enabled = 0;
  fmt::store_fixed_blocks(head.data(), fixed);
  out.patch(0, head.data(), head.size());
  out.close();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    write_recording(parse(argc, argv));
    return 0;
  } catch (const UsageError& e) {
    std::fputs(kUsage, stderr);
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
