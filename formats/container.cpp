#include "formats/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "common/errors.h"
#include "common/file.h"
#include "common/module.h"
#include "formats/container_access.h"

namespace wfx::formats {

namespace fs = std::filesystem;

namespace {

// The reader's two verdicts on a file, with the reason beside the message.
[[noreturn]] void not_container(const std::string& path, const std::string& why) {
  throw ContainerError({path}, "\"" + path + "\" is not a container of waveform-extract (OUTPUT=hdf5): " + why, why);
}
[[noreturn]] void damaged_container(const std::string& path, const std::string& why) {
  throw ContainerError({path}, "\"" + path + "\" is a damaged container: " + why, why);
}

// The uint64 that the 8 bytes at `p` hold, little-endian.
std::uint64_t load_u64(const unsigned char* p) {
  // Starts at the highest byte and shifts it up as the lower ones follow, so the result does not
  // depend on the machine's byte order. The bytes 2, 1, 0, 0, 0, 0, 0, 0 give 1 * 256 + 2 = 258.
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The open file, on the containers' module's side.
struct Container::Handles {
  std::unique_ptr<OpenContainer> file;
};

const ContainerAccess& container_access() {
  // Looked up once; the module stays loaded until the process ends.
  static const ContainerAccess* const access =
      reinterpret_cast<const ContainerAccess* (*)()>(module::containers_entry("wfx_container_access"))();
  return *access;
}

// A question, not a check: whatever keeps the file from being read answers false instead of
// raising. Only regular files are opened, because opening a named pipe could block until somebody
// writes to it. A file shorter than 8 bytes fails the length comparison.
bool has_hdf5_signature(const std::string& path) {
  try {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    InputFile file(path);
    std::uint8_t b[8] = {};
    return file.read_at(0, b, sizeof b) == sizeof b && std::memcmp(b, kHdf5Signature, sizeof b) == 0;
  } catch (const Error&) {
    return false;
  }
}

Container::Container(const std::string& path, std::int64_t file_access)
    : path_(path), h_(std::make_unique<Handles>()) {
  if (file_access < 0) {
    // What the file is, before the library sees it: a folder or a missing
    // file is the system's error, a file of another kind says what it is.
    InputFile file(path);  // IOError when it cannot be opened
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw IOError(path, "cannot open", EISDIR);
    std::uint8_t b[88] = {};
    const std::size_t got = file.read_at(0, b, sizeof b);
    if (got < 8 || std::memcmp(b, kHdf5Signature, 8) != 0) {
      // A recording: its header's metadata position (at byte 80) leads to a
      // JSON object at the end of the file.
      const std::uint64_t size = file.size();
      bool recording = false;
      if (got == sizeof b) {
        const std::uint64_t at = load_u64(b + 80);
        std::uint8_t c = 0;
        for (std::uint64_t p = at; p < size && p < at + 64 && file.read_at(p, &c, 1) == 1; ++p)
          if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        recording = at >= 256 && at < size && c == '{';
      }
      not_container(path, recording ? "it is a waveform recording (read it with waveform-info or "
                                      "waveform_extract.Recording)"
                                    : "it is not an HDF5 file");
    }
  }
  h_->file = container_access().open(path, file_access, a_);
}

// Defaulted here and not in the class, because destroying or moving the owner of `Handles` needs
// its complete definition.
Container::~Container() = default;
Container::Container(Container&&) noexcept = default;
Container& Container::operator=(Container&&) noexcept = default;

const std::vector<EventRow>& Container::table() {
  if (!table_) table_ = h_->file->read_table(a_.has_checksums);
  return *table_;
}

const std::vector<EventRow>& Container::events() {
  const std::vector<EventRow>& rows = table();
  if (events_checked_) return rows;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(a_.pages, a_.total_rows, &bytes) || __builtin_mul_overflow(bytes, a_.cols, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{sizeof(float)}, &bytes) || !h_->file->stores_images(bytes))
    damaged("/images claims more pixels than it stores");
  for (const EventRow& e : rows) {
    if (e.row_start > a_.total_rows || e.rows > a_.total_rows - e.row_start)
      damaged("event " + std::to_string(e.event_index) + " lies beyond the " + std::to_string(a_.total_rows) +
              " rows of /images");
    if (e.well < -1 || (e.well >= 0 && static_cast<std::uint64_t>(e.well) >= a_.well_ids.size()))
      damaged("event " + std::to_string(e.event_index) + " names well " + std::to_string(e.well) + " of " +
              std::to_string(a_.well_ids.size()));
  }
  events_checked_ = true;
  return rows;
}

void Container::damaged(const std::string& why) const { damaged_container(path_, why); }

const std::string* Container::population_of(const EventRow& e) const {
  if (e.well < 0 || static_cast<std::size_t>(e.well) >= a_.populations.size()) return nullptr;
  return &a_.populations[static_cast<std::size_t>(e.well)];
}

const std::string* Container::well_id_of(const EventRow& e) const {
  if (e.well < 0 || static_cast<std::size_t>(e.well) >= a_.well_ids.size()) return nullptr;
  return &a_.well_ids[static_cast<std::size_t>(e.well)];
}

void Container::read_pixels(std::size_t k, std::vector<float>& out) {
  const std::vector<EventRow>& rows = table();
  if (k >= rows.size())
    throw std::out_of_range("event " + std::to_string(k) + " of a container of " + std::to_string(rows.size()));
  const EventRow& e = rows[k];
  if (e.row_start > a_.total_rows || e.rows > a_.total_rows - e.row_start)
    damaged("event " + std::to_string(e.event_index) + " lies beyond the " + std::to_string(a_.total_rows) +
            " rows of /images");
  // Within /images, whose whole size was checked against its storage.
  out.resize(static_cast<std::size_t>(a_.pages * e.rows * a_.cols));
  if (out.empty()) return;
  h_->file->read_pixels(e, out);
}

bool Container::matches_checksum(std::size_t k, std::span<const float> pixels) {
  return !a_.has_checksums || pixel_checksum(pixels) == table().at(k).checksum;
}

EventImage Container::image(std::size_t k, Verify verify) {
  events();
  EventImage img;
  read_pixels(k, img.data);
  const EventRow& e = table()[k];
  img.pages = a_.pages;
  img.rows = e.rows;
  img.cols = a_.cols;
  if (verify == Verify::checksum) verify_pixels(path_, e, a_.has_checksums, img.data);
  return img;
}

void verify_pixels(const std::string& path, const EventRow& e, bool has_checksums, std::span<const float> pixels) {
  if (has_checksums && pixel_checksum(pixels) != e.checksum)
    damaged_container(path, "the pixels of event " + std::to_string(e.event_index) + " (event id " +
                                std::to_string(e.event_id) + ") do not match their checksum");
}

std::uint32_t pixel_checksum(std::span<const float> pixels) {
  return container_access().checksum(pixels);
}

void check_same_recording(const Container& first, const Container& c) {
  if (c.recording_name() != first.recording_name() || c.channel_names() != first.channel_names() ||
      c.columns() != first.columns())
    throw FormatError({c.path()}, "\"" + c.path() + "\" holds events of another recording than \"" + first.path() +
                                      "\" (recording name, channel names or columns differ): read the containers "
                                      "of one recording at a time");
}

// Reads the block number from the digits between the last underscore and ".h5": "plate_a_0012.h5"
// gives 12. There is no value for another ending, no underscore, nothing after it, a character
// that is not a digit, or a number beyond 64 bits, so a result of 0 is a real block 0.
std::optional<std::uint64_t> block_of_name(const std::string& file_name) {
  constexpr std::string_view suffix = ".h5";
  static_assert(suffix.substr(1) == kContainerExtension);
  if (file_name.size() <= suffix.size() || file_name.compare(file_name.size() - 3, 3, suffix) != 0) return std::nullopt;
  const std::string stem = file_name.substr(0, file_name.size() - 3);
  const std::size_t at = stem.rfind('_');
  if (at == std::string::npos || at + 1 == stem.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = at + 1; i < stem.size(); ++i) {
    const char c = stem[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// A path that is not a folder is returned as it stands, whatever its name; opening it will tell
// whether it is a container. A folder gives its regular .h5 files, dot files left out, and an
// empty list when it has none.
std::vector<std::string> find_containers(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) throw IOError(path, "cannot open", ec ? ec.value() : ENOENT);
  if (!fs::is_directory(st)) return {path};
  struct Found {
    std::string prefix;
    std::uint64_t block;
    std::string name;
  };
  std::vector<Found> found;
  fs::directory_iterator it(path, ec);
  if (ec) throw IOError(path, "cannot read the folder", ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw IOError(path, "cannot read the folder", ec.value());
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name.size() <= 3 || name.compare(name.size() - 3, 3, ".h5") != 0) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    const auto block = block_of_name(name);
    const std::size_t at = name.rfind('_');
    // A name without a block number sorts by the whole name, as block 0.
    found.push_back({block ? name.substr(0, at) : name, block.value_or(0), name});
  }
  // When `increment` fails it turns the iterator into the end iterator, so the loop just stops;
  // the error has to be looked at here, or a partly read folder would pass for a complete one.
  if (ec) throw IOError(path, "cannot read the folder", ec.value());
  // Blocks compare as numbers, so "rec_2.h5" comes before "rec_10.h5", which sorting by name would
  // reverse. The name decides last, for equal numbers written differently such as "rec_2.h5" and
  // "rec_02.h5", and makes the order independent of how the folder lists them.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.prefix, a.block, a.name) < std::tie(b.prefix, b.block, b.name);
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const Found& f : found) out.push_back((fs::path(path) / f.name).string());
  return out;
}

}  // namespace wfx::formats
