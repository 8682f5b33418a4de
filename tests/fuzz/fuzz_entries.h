// Entry functions shared by the libFuzzer targets (tests/fuzz/*_fuzz.cpp)
// and by the ordinary replay test (tests/fuzz_replay_test.cpp), so that every
// input kept in a corpus is run through exactly the same code in both builds.
//
// Each entry takes arbitrary bytes. The only acceptable way for bad input to
// fail is one of the tool's own error kinds (wfx::Error); anything else that
// escapes (std::out_of_range, a raw JSON exception, std::bad_alloc, a broken
// invariant reported as InvariantBroken) is a finding, and so is every
// sanitizer report.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/properties.h"
#include "fixture/recording_builder.h"
#include "common/errors.h"
#include "reader/format.h"
#include "common/text.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"
#include "formats/tiff_reader.h"

namespace wfx::fuzz {

// A result that contradicts what the reader promises about itself.
struct InvariantBroken : std::logic_error {
  using std::logic_error::logic_error;
};

inline void require(bool ok, const char* what) {
  if (!ok) throw InvariantBroken(what);
}

// One anonymous in-memory file, reused for every input of a process; the
// code under test opens it by path ("/proc/self/fd/N") like any other file.
class MemFile {
 public:
  static MemFile& instance() {
    static MemFile f;
    return f;
  }
  const std::string& path() const { return path_; }
  void assign(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("pwrite failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void assign(const std::vector<std::uint8_t>& bytes) { assign(bytes.data(), bytes.size()); }

 private:
  MemFile() {
    fd_ = ::memfd_create("wfx-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  int fd_ = -1;
  std::string path_;
};

// An output stream that drops everything (the reader prints phasor messages).
inline std::ostream& null_stream() {
  static std::ostream s(nullptr);
  return s;
}

// ------------------------------------------------------------------ reader

// Invariants of a recording read from `size` bytes of file.
inline void check_reader(const Recording& rd, std::size_t size) {
  const Settings& s = rd.settings();
  // Every entry of the table lies in the file (entries are 24 bytes each).
  require(rd.num_events() <= size / format::kEntrySize + 1, "more events than the file can hold");
  require(!s.img_channels.empty(), "no image channel");
  require(s.img_channels.size() == s.img_channel_names.size(), "img_channels and names differ in length");
  require(s.img_channels.front() == s.brightfield_channel, "first image channel is not the light-loss channel");
  require(s.refPhasors.size() <= 104, "more than 104 reference phasors");
  require(s.stride == s.num_per_row / 4, "stride");
  require(s.num_columns == static_cast<std::int64_t>(s.image_bin_max) - static_cast<std::int64_t>(s.image_bin_min),
          "num_columns");
  require(s.resolutions.second == 88.0, "Y resolution");

  const auto n = static_cast<std::int64_t>(rd.num_events());
  for (std::int64_t p : {std::int64_t{0}, n - 1, -n, n, std::numeric_limits<std::int64_t>::min()}) {
    const std::optional<Event> e = rd.at_position(p);
    require(e.has_value() == (p >= -n && p < n), "at_position range");
    if (!e) continue;
    const std::optional<Event> by_id = rd.find_id(e->id);
    require(by_id && by_id->position == e->position && by_id->index == e->index, "find_id of a listed id");
    require(rd.index_at(e->position) == e->index, "index_at");
  }
  // Payloads: never more than the entry's length, nor than the file holds.
  for (std::int64_t p : {std::int64_t{0}, std::int64_t{-1}}) {
    if (n == 0) break;
    try {
      const Event e = *rd.at_position(p);
      const std::vector<std::uint8_t> payload = rd.read_payload(e);
      require(payload.size() <= e.length, "payload longer than its entry");
      require(payload.size() <= size, "payload longer than the file");
    } catch (const Error&) {
    }
  }
}

// The whole construction of a reader from the bytes of a waveform file.
inline void reader_input(const std::uint8_t* data, std::size_t size) {
  MemFile& file = MemFile::instance();
  file.assign(data, size);
  try {
    const Recording rd(file.path(), null_stream());
    check_reader(rd, size);
  } catch (const Error&) {
  }
}

// ------------------------------------------------------------------- image

// Reads the fuzz input front to back; bytes past its end read as zero.
class Consumer {
 public:
  Consumer(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(u8()) << (8 * k);
    return v;
  }
  float f32() {
    const std::uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  fixture::Bytes rest() {
    fixture::Bytes out(p_ + std::min(i_, n_), p_ + n_);
    i_ = n_;
    return out;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// Flags of the first input byte of the image target.
enum ImageFlags : std::uint8_t {
  kRawChannels = 1,     // channels as a raw uint32 (else 1..4)
  kRawWindow = 2,       // samplesPerRow as a raw uint32 (else 4..32)
  kRawBand = 4,         // minFreq and maxFreq as raw uint32s (else inside the window's bins)
  kRawPhasors = 8,      // phasor parts as raw float bits (else small multiples of 1/8)
  kRawPayload = 16,     // the rest of the input is the payload as it is (else whole rows + trailer)
  kSecondEvent = 32,    // a second, one row shorter event, reconstructed with the same reader
  kPhasorCountOff = 64, // reference and intrinsic phasor lists one longer or shorter than the band
  kRawLightLoss = 128,  // lightlossIndex as a raw int32 (else 0..channels)
};

// A recording built from the fuzz input (layout in the flags above and the
// code below), then get_image on its events. The image, when there is one,
// must have the shape the configuration gives.
inline void image_input(const std::uint8_t* data, std::size_t size) {
  Consumer in(data, size);
  const std::uint8_t flags = in.u8();
  const std::uint32_t channels = flags & kRawChannels ? in.u32() : 1u + in.u8() % 4u;
  const std::uint32_t window = flags & kRawWindow ? in.u32() : 4u + in.u8() % 29u;
  std::uint32_t min_freq, max_freq;
  if (flags & kRawBand) {
    min_freq = in.u32();
    max_freq = in.u32();
  } else {
    const std::uint32_t bins = window / 2 + 1;
    min_freq = in.u8() % bins;
    max_freq = min_freq + 1 + in.u8() % bins;  // may reach past the last bin
  }
  const std::int64_t light_loss =
      flags & kRawLightLoss ? static_cast<std::int32_t>(in.u32()) : static_cast<std::int64_t>(in.u8() % (channels % 8 + 1));
  const std::size_t extra = in.u8() % 4u;
  std::vector<std::int64_t> names{light_loss};
  for (std::size_t k = 0; k < extra; ++k) names.push_back(static_cast<std::int64_t>(in.u8() % (channels % 8 + 2)));
  const std::uint8_t intrinsic_mask = in.u8();

  // Phasor lists: as long as the band (capped, so that a huge band costs
  // nothing here), or one off when asked.
  const std::int64_t width = static_cast<std::int64_t>(max_freq) - static_cast<std::int64_t>(min_freq);
  std::int64_t count = std::clamp<std::int64_t>(width, 0, 128);
  if (flags & kPhasorCountOff) count = std::max<std::int64_t>(0, count + (in.u8() & 1 ? 1 : -1));
  auto phasors = [&] {
    std::vector<std::complex<double>> list;
    for (std::int64_t j = 0; j < count; ++j) {
      double re, im;
      if (flags & kRawPhasors) {
        re = in.f32();
        im = in.f32();
        if (!std::isfinite(re)) re = 0;  // JSON has no NaN or infinity
        if (!std::isfinite(im)) im = 0;
      } else {
        re = static_cast<std::int8_t>(in.u8()) / 8.0;
        im = static_cast<std::int8_t>(in.u8()) / 8.0;
      }
      list.emplace_back(re, im);
    }
    return list;
  };

  // The metadata first: the builder's default one would hold a reference
  // phasor for every bin of the band, however wide.
  fixture::RecordingBuilder rb;
  Json& m = rb.metadata();
  rb.channels(channels).samples_per_row(window).band(min_freq, max_freq);
  Json& laser = m["lasers"][0];
  laser["lightlossIndex"] = light_loss;
  laser["refPhasors"] = fixture::ref_phasor_list(phasors());
  Json names_json = Json::object();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string key = std::to_string(names[k]);
    names_json[key] = "C" + key;
    if (intrinsic_mask & (1u << k)) laser["intrinsicPhasors"][key] = fixture::phasor_list(phasors());
  }
  m["namesForImageChannels"] = names_json;

  fixture::Bytes payload = in.rest();
  const std::uint64_t row_bytes = 2ull * channels;
  std::uint64_t rows = 0;
  const bool whole_rows = !(flags & kRawPayload) && channels != 0;
  if (whole_rows) {
    rows = payload.size() / row_bytes;
    payload.resize(static_cast<std::size_t>(rows * row_bytes));
    payload.insert(payload.end(), format::kTrailerSize, 0);
  }
  rb.add_event(1, payload);
  if ((flags & kSecondEvent) && payload.size() >= row_bytes) {
    fixture::Bytes shorter(payload.begin() + static_cast<std::ptrdiff_t>(row_bytes), payload.end());
    rb.add_event(2, shorter);
  }

  MemFile& file = MemFile::instance();
  file.assign(rb.bytes());
  try {
    const Recording rd(file.path(), null_stream());
    Reconstructor reconstructor(rd.settings());
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(rd.num_events()); ++p) {
      try {
        const ImageStack img = to_stack(reconstructor.reconstruct(rd.read_payload(*rd.at_position(p))));
        require(img.channels == rd.settings().img_channels.size(),
                "image has a page count other than the image channels");
        require(static_cast<std::int64_t>(img.cols) == rd.settings().num_columns, "image width is not the band");
        require(img.data.size() == img.rows * img.cols * img.channels, "image data size");
        require(window >= 4 && img.rows >= 1, "an image from windows that cannot advance");
        if (whole_rows) {
          const std::uint64_t event_rows = rows - static_cast<std::uint64_t>(p);
          require(img.rows == (event_rows - window) / (window / 4) + 1, "image height");
        }
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {
  }
}

// -------------------------------------------------------------- properties

// The properties file reader on arbitrary bytes.
inline void properties_input(const std::uint8_t* data, std::size_t size) {
  MemFile& file = MemFile::instance();
  file.assign(data, size);
  Properties props;
  try {
    props = readProperties(file.path());
  } catch (const Error&) {
    return;
  }
  for (const auto& [key, value] : props) {
    for (const std::string* s : {&key, &value}) {
      const auto text = decode_utf8(*s);
      require(text.has_value(), "a key or value that is not UTF-8");
      require(trim(*text).size() == text->size(), "a key or value that is not trimmed");
      require(s->find_first_of("\r\n") == std::string::npos, "a line end inside a key or value");
    }
    require(key.find('=') == std::string::npos, "a key holding \"=\"");
  }
}

// The decimal grammar for ASCII text, written out independently: white
// space around, an optional sign, digits with single underscores between
// two digits. The magnitude saturates at 2^64 - 1 (flagged as saturated).
inline std::optional<DecimalValue> reference_decimal_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  DecimalValue v;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    v.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_' || s.find("__") != std::string_view::npos) return std::nullopt;
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    if (v.saturated) continue;
    if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      v.saturated = true;
    } else {
      v.magnitude = v.magnitude * 10 + d;
    }
  }
  return v;
}

// Decimal integer text: the parser agrees with the reference on ASCII text,
// white space around any text changes nothing, and a value in range reads
// back the same from its canonical text. The same bytes also go through the
// line escaping of the run report, which must give one line of valid UTF-8
// without control characters whatever it is given.
inline void decimal_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string line = escape_line(text);
  const auto decoded = decode_utf8(line);
  require(decoded.has_value(), "an escaped line that is not UTF-8");
  for (const char32_t c : *decoded)
    require(!(c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029),
            "a control character or line end left in an escaped line");
  const auto v = parse_decimal_utf8(text);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto ref = reference_decimal_ascii(text);
    require(ref.has_value() == v.has_value(), "accepts or rejects ASCII text unlike the grammar");
    if (ref)
      require(ref->negative == v->negative && ref->saturated == v->saturated &&
                  (ref->saturated || ref->magnitude == v->magnitude),
              "value of ASCII text differs from the grammar's");
  }
  // U+3000 ideographic space and U+0085 next line are white space too.
  const auto wrapped = parse_decimal_utf8("\xE3\x80\x80 " + std::string(text) + "\xC2\x85");
  require(wrapped.has_value() == v.has_value(), "white space around the text changes acceptance");
  if (!v) return;
  require(wrapped->negative == v->negative && wrapped->saturated == v->saturated &&
              wrapped->magnitude == v->magnitude,
          "white space around the text changes the value");
  if (const auto exact = v->exact()) {
    const auto again = parse_decimal_utf8(std::to_string(*exact));
    require(again && again->exact() == exact, "canonical text does not read back");
    require(v->clamped() == *exact, "clamped differs from exact in range");
  } else {
    require(v->clamped() == (v->negative ? std::numeric_limits<std::int64_t>::min()
                                         : std::numeric_limits<std::int64_t>::max()),
            "an out-of-range value does not clamp to the end of the range");
  }
}

// -------------------------------------------------------------------- tiff

// The event image reader on arbitrary bytes: an image it returns has the
// shape it says, one name per page, within the reader's limits.
inline void tiff_input(const std::uint8_t* data, std::size_t size) {
  MemFile& file = MemFile::instance();
  file.assign(data, size);
  try {
    const tiff::ReadImage r = tiff::read_event_image(file.path());
    const MultipageImage& img = r.image;
    require(img.pages >= 1 && img.pages <= tiff::kMaxPages, "page count");
    require(img.rows >= 1 && img.rows <= tiff::kMaxSide && img.cols >= 1 && img.cols <= tiff::kMaxSide, "page size");
    require(img.data.size() == img.pages * img.rows * img.cols, "pixels other than pages x rows x cols");
    require(r.page_names.size() == img.pages, "a page name per page");
  } catch (const Error&) {
  }
}

}  // namespace wfx::fuzz
