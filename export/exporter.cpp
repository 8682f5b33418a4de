#include "export/exporter.h"

#include <unistd.h>

#include <utility>

#include <cerrno>
#include <limits>
#include <ostream>
#include <system_error>

#include "common/errors.h"
#include "export/naming.h"

namespace wfx {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kPageName = 285;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::string_view kSoftware = "NOLU";
constexpr std::string_view kTiffExtension = "tiff";
constexpr int kIndexDigits = 8;

// A name part from the metadata: it must be a JSON string.
const std::string& text_of(const NameText& value, const std::string& key) {
  switch (value.kind) {
    case NameText::Kind::missing: throw MissingKeyError(key);
    case NameText::Kind::other: throw TypeError(key, key + " must be a string, not " + value.value);
    case NameText::Kind::text: break;
  }
  return value.value;
}

// Checks the image's shape against the recording and against its own data
// before anything is handed to the encoder, so that no page reads past the
// end of the data. The reconstruction makes every image this way; another
// shape is a fault of the tool.
void check_shape(const std::vector<std::string>& names, const MultipageImage& image) {
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (image.pages != names.size())
    throw InternalError({std::to_string(image.pages), std::to_string(names.size())},
                        "the image has " + std::to_string(image.pages) + " pages but the recording has " +
                            std::to_string(names.size()) + " image channels");
  if (image.rows == 0 || image.cols == 0)
    throw InternalError({std::to_string(image.rows), std::to_string(image.cols)},
                        "an image of " + std::to_string(image.rows) + " x " + std::to_string(image.cols) +
                            " pixels cannot be stored as a TIFF page");
  if (image.rows > u32_max || image.cols > u32_max)
    throw FormatError({std::to_string(image.rows), std::to_string(image.cols)}, "image too large for a TIFF page");
  // rows and cols both fit 32 bits, so their product fits 64 bits.
  const std::uint64_t page_values = std::uint64_t{image.rows} * image.cols;
  const std::uint64_t max_values = (u32_max - 4096) / sizeof(float);  // classic TIFF: offsets below 4 GiB
  if (page_values > max_values / image.pages)
    throw FormatError({std::to_string(image.pages), std::to_string(image.rows), std::to_string(image.cols)},
                      "image too large for a classic TIFF file");
  if (image.data.size() != page_values * image.pages)
    throw InternalError({std::to_string(image.data.size())}, "image data do not match its pages, rows and columns");
}

}  // namespace

std::string tiff_name(const Recording& recording, const Event& event, const NamingOptions& naming) {
  // The parts are checked in order, then the name is made in one string of
  // its final size: a recording name may be megabytes long.
  std::vector<std::pair<const std::string*, const char*>> texts;
  if (naming.use_recording_name) texts.emplace_back(&text_of(recording.recording_name(), "recordingName"), "recordingName");
  if (naming.use_wellinfo && event.well != kNoWell) {
    const WellName& well = recording.wells()[event.well];
    texts.emplace_back(&text_of(well.wellId, "wellId"), "wellId");
    texts.emplace_back(&text_of(well.populationName, "populationName"), "populationName");
  }
  const std::string index = naming::zero_padded(event.index, kIndexDigits);
  if (naming.suffix) naming::reject_nul(*naming.suffix, "suffix");
  std::size_t size = index.size() + 1 + kTiffExtension.size() + (naming.suffix ? naming.suffix->size() + 1 : 0);
  for (const auto& [text, key] : texts) size += text->size() + 1;
  std::string name;
  name.reserve(size);
  for (const auto& [text, key] : texts) {
    naming::append_name_part(name, *text, key);
    name += '_';
  }
  name += index;
  if (naming.suffix) {
    name += '_';
    name += *naming.suffix;
  }
  name += '.';
  name += kTiffExtension;
  return name;
}

std::vector<TiffTagEntry> page_tags(const std::vector<std::string>& channel_names, std::size_t page) {
  if (page >= channel_names.size())
    throw InternalError({std::to_string(page)}, "no image channel at page " + std::to_string(page));
  const std::string& name = channel_names[page];
  if (name.size() >= std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(page)}, "image channel name too long for a TIFF field");
  // The count of an ASCII field includes the terminating NUL: an empty name
  // is the NUL alone, count 1.
  return {
      TiffTagEntry{kOrientation, kShort, 1, 1, {}, false},
      TiffTagEntry{kPageName, kAscii, static_cast<std::uint32_t>(name.size() + 1), 0, name, false},
  };
}

Exporter::Exporter(const Recording& recording, ExportOptions options, std::ostream& out)
    : recording_(recording), options_(std::move(options)), publisher_(options_.strategy, options_.batch_files) {
  publisher_.set_output(&out);
  batch_.emplace(publisher_);
}

Exporter::~Exporter() = default;

std::size_t Exporter::name_max() const {
  if (name_max_) return *name_max_;
  // The limit of the file system that holds the images folder, or the
  // nearest folder above it that exists (bucket folders are made there).
  fs::path p = options_.images_folder->empty() ? fs::path(".") : fs::path(*options_.images_folder);
  std::size_t limit = 255;
  for (int depth = 0; depth < 4096; ++depth) {
    const long v = ::pathconf(p.c_str(), _PC_NAME_MAX);
    if (v > 0) {
      limit = static_cast<std::size_t>(v);
      break;
    }
    fs::path up = p.parent_path();
    if (up.empty()) up = ".";
    if (up == p) break;
    p = std::move(up);
  }
  name_max_ = limit;
  return limit;
}

void Exporter::settle() const {
  if (options_.images_folder && options_.images_folder->find('\0') == std::string::npos) name_max();
}

Exporter::Target Exporter::target(const Event& event) const {
  Target t;
  try {
    t.name = tiff_name(recording_, event, options_.naming);
  } catch (...) {
    t.name_error = std::current_exception();
    t.write_fails = true;
    return t;
  }
  if (!options_.images_folder || options_.images_folder->find('\0') != std::string::npos) {
    t.write_fails = true;
    return t;
  }
  if (t.name.size() > name_max()) t.name_too_long = t.write_fails = true;
  return t;
}

// The folder an event's file goes into, created with its missing parents
// when nothing stands at its path. Something else standing there (a file,
// a dangling link) is left alone; the write into it fails later. Every
// folder made here is reported to the publisher, which makes its entry in
// its parent durable by the end of the batch, so that the folder's name
// is as durable as the files in it.
fs::path Exporter::folder_path(const Event& event) const {
  const fs::path images(*options_.images_folder);  // "" is the working folder: "" / "x" is "x"
  return options_.sort ? images : images / naming::bucket_folder_name(event.index);
}

fs::path Exporter::folder_for(const Event& event) {
  fs::path folder = folder_path(event);
  if (options_.sort) return folder;
  std::string bucket = folder.filename().string();
  if (bucket == known_bucket_) return folder;
  if (!publish::exists_at(folder)) {
    // The folders about to be made: the bucket folder and each missing
    // ancestor, innermost first.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !publish::exists_at(p);) {
      missing.push_back(p);
      fs::path up = p.parent_path();
      if (up == p) break;
      p = std::move(up);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw IOError(folder.string(), "cannot create folder", ec.value());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (publish::exists_at(*it)) publisher_.folder_created(*it);
  }
  known_bucket_ = std::move(bucket);
  return folder;
}

void Exporter::write(const Event& event, Target target, const MultipageImage& image) {
  write_with(event, std::move(target), [&]() -> const std::vector<std::uint8_t>& {
    encode(image, file_bytes_);
    return file_bytes_;
  });
}

void Exporter::write_encoded(const Event& event, Target target, const std::vector<std::uint8_t>& bytes,
                             const std::exception_ptr& encode_error, int written_fd) {
  write_with(
      event, std::move(target),
      [&]() -> const std::vector<std::uint8_t>& {
        if (encode_error) std::rethrow_exception(encode_error);
        return bytes;
      },
      written_fd);
}

int Exporter::prewrite(const Event& event, const Target& target, const std::vector<std::uint8_t>& bytes) const {
  if (target.write_fails || !options_.images_folder) return -1;
  const fs::path folder = folder_path(event);
  const fs::path& where = folder.empty() ? fs::path(".") : folder;
  if (publish::exists_at(folder / target.name)) return -1;  // "Found existing" is the naming thread's to say
  return publish::write_unnamed_file(where, bytes);
}

void Exporter::write_with(const Event& event, Target target, const std::function<const std::vector<std::uint8_t>&()>& bytes_of,
                          int written_fd) {
  // An unnamed file written beforehand: taken over by the publisher, or
  // closed (and gone) on every other path.
  struct Written {
    int fd;
    ~Written() {
      if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
  } written{written_fd};
  if (target.name_error) std::rethrow_exception(target.name_error);
  const std::string& name = target.name;
  if (!options_.images_folder)
    throw MissingKeyError("IMAGE_DIR",
                          "IMAGE_DIR is not set" + options_.folder_hint + ": no images folder to write " + name + " into");
  if (options_.images_folder->find('\0') != std::string::npos)
    throw IOError(*options_.images_folder, "cannot write into the images folder \"" + *options_.images_folder +
                                               "\": the path holds a NUL character, so it names no folder");
  if (target.name_too_long) {
    // The path is the report's value; the message shows the name's ends
    // only, since a name can be megabytes long.
    const std::size_t size = name.size();
    const std::string shown = name.substr(0, 40) + "..." + name.substr(size - 20);
    const std::string folder = folder_for(event).string();
    std::string path;
    path.reserve(folder.size() + 1 + size);
    path += folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    target.name = std::string();
    throw IOError::with_code(std::move(path),
                             "cannot write \"" + shown + "\" into \"" + folder + "\": a file name of " +
                                 std::to_string(size) + " bytes is longer than the file system allows (" +
                                 std::to_string(name_max()) + ")",
                             ENAMETOOLONG);
  }
  fs::path path = folder_for(event) / name;

  // A file of this run that waits for its name counts as existing, just as
  // it would once named (the same event requested twice).
  const std::string existing = "Found existing image file " + name + "\n";
  if (publisher_.taken(path)) {
    publisher_.say(existing);
    return;
  }
  const std::vector<std::uint8_t>& bytes = bytes_of();
  try {
    publisher_.publish_new(path, bytes, existing, written.release());
    adopts_prewritten_.store(publisher_.adopts_unnamed(), std::memory_order_relaxed);
  } catch (const IOError& e) {
    if (e.code() != ENOENT) throw;
    if (options_.sort)
      throw e.annotated(" (sort mode writes into an existing folder and does not create it)");
    // The bucket folder this run made has gone since: make it again, once.
    if (known_bucket_.empty()) throw;
    known_bucket_.clear();
    path = folder_for(event) / name;
    publisher_.publish_new(path, bytes, existing);
  }
}

void Exporter::say(const std::string& line) { publisher_.say(line + "\n"); }

void Exporter::finish() {
  if (!batch_) return;
  struct Reset {
    std::optional<publish::FilePublisher::Batch>& batch;
    ~Reset() { batch.reset(); }
  } reset{batch_};
  batch_->finish();
}

void Exporter::encode(const MultipageImage& image, std::vector<std::uint8_t>& bytes) const {
  const Settings& s = recording_.settings();
  check_shape(s.img_channel_names, image);
  const std::size_t page_bytes = image.rows * image.cols * sizeof(float);
  std::size_t text_bytes = 0;
  for (const std::string& name : s.img_channel_names) text_bytes += name.size() + 1;

  tiff::PageFields fields;
  fields.x_resolution = s.resolutions.first;
  fields.y_resolution = s.resolutions.second;
  fields.software = kSoftware;
  tiff::MultipageEncoder encoder(bytes, tiff::estimated_file_size(image.pages, page_bytes, text_bytes));
  for (std::size_t p = 0; p < image.pages; ++p) {
    fields.extra = page_tags(s.img_channel_names, p);
    encoder.write_page(image.page(p), static_cast<std::uint32_t>(image.rows), static_cast<std::uint32_t>(image.cols),
                       fields);
  }
  encoder.close();
}

}  // namespace wfx
