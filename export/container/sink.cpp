#include "export/container/sink.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "export/container/chunked_images.h"
#include "export/container/hdf5_driver.h"
#include "formats/container.h"
#include "formats/container_check.h"
#include "formats/container_writer.h"
#include "formats/hdf5.h"
#include "formats/naming.h"

namespace wfx {

namespace fs = std::filesystem;

namespace {

// File access through the run's file system (export/container/hdf5_driver.h),
// without the library's own file locks: the hidden temporary is locked by
// the store (the lock tells a sweeping run that its writer lives).
Hid file_access(container::SeamFile& io, const std::string& path) {
  Hid fapl = checked(container::seam_file_access(io), H5Pclose, path, "cannot set up");
  check(H5Pset_file_locking(fapl.get(), false, true), path, "cannot set up");
  return fapl;
}

// The text of a well's name part as the metadata holds it: the string, or
// empty when the member is missing, or the JSON text of another value.
const std::string& shown(const NameText& t) {
  static const std::string none;
  return t.kind == NameText::Kind::missing ? none : t.value;
}

}  // namespace

// A container found at a block's name, read through the run's file system
// and judged against the recording (formats/container_check.h).
struct FoundContainer {
  Descriptor fd;
  container::SeamFile io;  // what the library reads it through
  std::optional<formats::Container> reader;
  formats::Judgement judgement;
  std::unordered_set<std::uint64_t> indexes;  // of the trusted events
  std::size_t next = 0;  // its trusted events before it are copied (once writing)

  // Whether it holds event `index` as it stands: the container is whole
  // (every event trusted, every row owned) and the event is one of them.
  bool holds(std::uint64_t index) const { return judgement.whole() && indexes.count(index) != 0; }
};

// The container of one block being added to: the one found at its name
// (kept while it holds every event added), and the new one under its
// temporary name once an event is missing there (`file` is open).
struct Hdf5Sink::Container {
  std::string name;
  fs::path path;  // in the images folder
  std::uint64_t first_sequence = 0;  // of the first event added
  std::uint64_t added = 0;           // events added

  std::unique_ptr<FoundContainer> found;  // none: nothing stood at the name

  // The new container, once writing: its file open, then its images.
  store::Store::File temporary;
  container::SeamFile io;  // what the library writes the new container through
  Hid file;
  std::optional<ChunkedImages> images;
  formats::EventColumns columns;

  ~Container() {
    images.reset();
    file.reset();
    found.reset();
  }

  bool writing() const { return images.has_value(); }

  std::string where() const { return path.string(); }

  void append(std::uint64_t id, std::uint64_t index, std::int64_t position, std::int32_t well,
              std::shared_ptr<const container::Pixels> pixels) {
    columns.ids.push_back(id);
    columns.indexes.push_back(index);
    columns.positions.push_back(position);
    columns.row_starts.push_back(images->rows());
    columns.rows.push_back(static_cast<std::uint32_t>(pixels->rows));
    columns.wells.push_back(well);
    columns.checksums.push_back(pixels->checksum);
    images->append(std::move(pixels));
  }

  // Copies the found container's trusted events before relative position
  // `position` (all of them when none), as stored there, skipping the one
  // at it: the new event replaces it.
  void copy_old_before(std::optional<std::int64_t> position) {
    if (!found) return;
    formats::Container& old = *found->reader;
    const std::vector<formats::EventRow>& table = old.table();
    for (std::size_t& k = found->next;
         k < table.size() && (!found->judgement.trusted(k) || !position || table[k].position <= *position); ++k) {
      const formats::EventRow& e = table[k];
      if (!found->judgement.trusted(k) || (position && e.position == *position)) continue;
      auto pixels = std::make_shared<container::Pixels>();
      old.read_pixels(k, pixels->data);
      pixels->pages = images->pages();
      pixels->rows = e.rows;
      pixels->cols = images->cols();
      pixels->checksum = old.has_checksums() ? e.checksum : formats::pixel_checksum(pixels->data);
      append(e.event_id, e.event_index, e.position, e.well, std::move(pixels));
    }
  }
};

Hdf5Sink::Hdf5Sink(const Recording& recording, ContainerOptions options, store::FileSystem& fs)
    : recording_(recording), options_(std::move(options)), fs_(fs), work_(std::make_shared<container::WorkQueue>()) {
  quiet_hdf5_library();
}

Hdf5Sink::~Hdf5Sink() = default;

std::size_t Hdf5Sink::ahead(unsigned workers) const {
  // Uncompressed, eight events per preparing thread, four times the
  // default. A container's rows go into one file, one write at a time,
  // mostly from the preparing threads between events; when more than a few
  // wait, the committing thread writes them itself, and while it does a
  // shallow ring fills at once and the workers wait for room (at
  // THREADS=2, with four slots, the run's threads slept about 3,000 times
  // in 20,000 events, about 100 times with sixteen). With eight per thread
  // they prepare on meanwhile and the committing thread finds their events
  // ready afterwards (docs/performance.md, "The ring's depth"). The
  // prepared events are images: the ring may hold eight per thread.
  // Deflated containers keep the default: their chunks' tasks deflate and
  // do not write, so they do not run one at a time.
  if (options_.deflate) return Sink::ahead(workers);
  return 8 * (std::size_t{workers} + 1);
}

void Hdf5Sink::begin(std::size_t) { store_.emplace(fs_); }

Target Hdf5Sink::target(const Event& event) const {
  Target t;
  try {
    t.name = container_name(recording_, event.index);
  } catch (...) {
    t.name_error = std::current_exception();
    t.write_fails = true;
    return t;
  }
  if (!options_.images_folder || holds_nul(*options_.images_folder)) t.write_fails = true;
  return t;
}

// Takes the image's pixels (leaving a new buffer of their size in their
// place, for the next image), checksums them, then runs the tasks queued.
class Hdf5Sink::Encoder final : public SinkEncoder {
 public:
  explicit Encoder(std::shared_ptr<container::WorkQueue> work) : work_(std::move(work)) {}
  void encode(MultipageImage& image, Prepared& p) override {
    if (image.data.size() != image.pages * image.rows * image.cols) {
      p.encode_error = std::make_exception_ptr(
          InternalError({std::to_string(image.data.size())}, "image data do not match its pages, rows and columns"));
      return;
    }
    if (!p.encoded) p.encoded = std::make_unique<container::Pixels>();
    auto& pixels = static_cast<container::Pixels&>(*p.encoded);
    pixels.pages = image.pages;
    pixels.rows = image.rows;
    pixels.cols = image.cols;
    pixels.data.swap(image.data);
    // The buffer now the image's holds the next image without growing
    // (images differ in rows, and a growing buffer copies what it held).
    image.data.reserve(pixels.data.capacity());
    pixels.checksum = formats::pixel_checksum(pixels.data);
    work_->help();
  }

 private:
  std::shared_ptr<container::WorkQueue> work_;
};

std::unique_ptr<SinkEncoder> Hdf5Sink::encoder() const { return std::make_unique<Encoder>(work_); }

const Descriptor& Hdf5Sink::images_folder() {
  if (folder_) return folder_;
  const std::string& images = *options_.images_folder;
  const fs::path where = images.empty() ? fs::path(".") : fs::path(images);
  // The images folder with its missing parents; the store syncs their
  // entries before a container in it is put in place.
  if (!options_.sort) store_->make_folders(where);
  store_->sweep(where);
  if (const int err = fs_.open(nullptr, where.c_str(), O_RDONLY | O_DIRECTORY, 0, folder_)) {
    IOError e = store_->folder_error(where, where, "cannot open the images folder", err);
    if (options_.sort && err == ENOENT)
      throw e.annotated(" (sort mode writes into an existing folder and does not create it)");
    throw e;
  }
  return folder_;
}

void Hdf5Sink::open_container(std::uint64_t sequence, const Prepared& first) {
  const Descriptor& folder = images_folder();
  auto c = std::make_unique<Container>();
  c->first_sequence = sequence;
  c->name = first.target.name;
  c->path = fs::path(options_.images_folder->empty() ? "." : *options_.images_folder) / c->name;
  if (options_.images_folder->empty()) c->path = c->name;
  const std::string where = c->where();

  struct stat st;
  const int looked = fs_.stat(&folder, c->name.c_str(), AT_SYMLINK_NOFOLLOW, st);
  if (looked == 0) {
    // Something stands at the name: it is kept or replaced only when it is
    // a readable container of this layout.
    const auto foreign = [&](const std::string& why) -> IOError {
      H5Eclear2(H5E_DEFAULT);
      return IOError(where, "\"" + where + "\" is not a container of format version " +
                                std::to_string(formats::kContainerVersion) + " of this tool: " + why +
                                "; it is left alone (move it away to write the container)");
    };
    if (!S_ISREG(st.st_mode)) throw foreign("it is not a file");
    auto found = std::make_unique<FoundContainer>();
    if (const int err = fs_.open(&folder, c->name.c_str(), O_RDONLY, 0, found->fd))
      throw IOError(where, "cannot read", err);
    found->io = container::SeamFile{&fs_, &found->fd, 0};
    try {
      Hid fapl = file_access(found->io, where);
      found->reader.emplace(where, fapl.get());
      found->judgement = formats::judge(recording_, *found->reader, c->name);
    } catch (const formats::ContainerError& e) {
      found->io.raise_failure(where, "cannot read");
      throw foreign(e.reason());
    } catch (const IOError&) {
      found->io.raise_failure(where, "cannot read");
      throw;
    }
    found->io.raise_failure(where, "cannot read");
    if (found->judgement.refused) {
      H5Eclear2(H5E_DEFAULT);
      throw IOError(where, "\"" + where + "\" " + *found->judgement.refused +
                               "; it is left alone (move it away to write the container)");
    }
    // An event not trusted, or rows that no event owns (a declared extent
    // past the last event): the container is rewritten without them.
    const std::vector<formats::EventRow>& table = found->reader->table();
    for (std::size_t k = 0; k < table.size(); ++k)
      if (found->judgement.trusted(k)) found->indexes.insert(table[k].event_index);
    c->found = std::move(found);
  } else if (looked != ENOENT) {
    throw IOError(where, "cannot look at", looked);
  }
  container_ = std::move(c);
}

void Hdf5Sink::add(std::uint64_t sequence, Prepared& event) {
  Target& target = event.target;
  if (target.name_error) std::rethrow_exception(target.name_error);
  if (!options_.images_folder)
    throw MissingKeyError("IMAGE_DIR", "IMAGE_DIR is not set" + options_.folder_hint +
                                           ": no images folder to write " + target.name + " into");
  if (holds_nul(*options_.images_folder))
    throw IOError(*options_.images_folder, "cannot write into the images folder \"" + *options_.images_folder +
                                               "\": the path holds a NUL character, so it names no folder");
  if (container_ && container_->name != target.name) finish_bucket();
  if (!container_) open_container(sequence, event);
  Container& c = *container_;
  const std::string where = c.where();

  // Held by the container at the name, and nothing written yet: nothing to do.
  if (!c.writing() && c.found && c.found->holds(event.event.index)) {
    ++c.added;
    ++taken_;
    return;
  }
  if (event.encode_error) std::rethrow_exception(event.encode_error);
  const auto* pixels = static_cast<const container::Pixels*>(event.encoded.get());
  if (!pixels) throw InternalError("an event reached the container without its image");
  const std::uint64_t pages = pixels->pages, event_rows = pixels->rows, cols = pixels->cols;
  if (pixels->data.size() != pages * event_rows * cols || pages == 0 || cols == 0)
    throw InternalError({std::to_string(pages), std::to_string(event_rows), std::to_string(cols)},
                        "image data do not match its pages, rows and columns");
  if (event_rows > std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(event_rows)}, "an image of more rows than a container's row count holds");

  if (c.writing() && (c.images->pages() != pages || c.images->cols() != cols))
    throw InternalError({std::to_string(pages), std::to_string(cols)},
                        "an image of another shape than the images before it in its container");

  // From here on a failure is the container's: it is dropped whole with its
  // temporary, never put in place with a gap.
  try {
    append_to_container(c, event);
  } catch (...) {
    container_.reset();
    throw;
  }
}

void Hdf5Sink::append_to_container(Container& c, Prepared& event) {
  const auto& pixels = static_cast<const container::Pixels&>(*event.encoded);
  const std::uint64_t pages = pixels.pages, cols = pixels.cols;
  const std::string where = c.where();
  if (!c.writing()) {
    // A container at the name of another image shape was refused when it
    // was opened (formats::differs_from_recording).
    // Start the new container under a hidden temporary name.
    images_folder();
    c.temporary = store_->create(c.path);
    const std::string tmp = c.temporary.temporary_path().string();
    c.io = container::SeamFile{&fs_, &c.temporary.descriptor(), 0};
    Hid fapl = file_access(c.io, tmp);
    c.file = formats::create_container(tmp, fapl.get(), where);
    c.images.emplace(c.file.get(), c.io, pages, cols, options_.deflate ? Compression::deflate : Compression::none, where, *work_);
  }
  const auto position = static_cast<std::int64_t>(event.event.position);
  c.copy_old_before(position);
  const std::int32_t well = event.event.well == kNoWell ? -1 : static_cast<std::int32_t>(event.event.well);
  // The pixels go with the chunks that take their rows.
  std::unique_ptr<container::Pixels> taken(static_cast<container::Pixels*>(event.encoded.release()));
  c.append(event.event.id, event.event.index, position, well, std::shared_ptr<const container::Pixels>(std::move(taken)));
  ++c.added;
  ++taken_;
}

void Hdf5Sink::finish_bucket() {
  if (!container_) return;
  std::unique_ptr<Container> owned = std::move(container_);
  Container& c = *owned;
  const std::string where = c.where();
  if (!c.writing()) {
    // Every event added is in the container at the name: it is kept.
    if (c.added > 0) stored_.found.emplace_back(c.first_sequence, "Found existing image file " + where);
    stored_.through = c.first_sequence + c.added;
    ++kept_;
    return;
  }
  c.copy_old_before(std::nullopt);
  c.images->finish();
  {
    formats::Description d;
    const Settings& s = recording_.settings();
    d.channel_names = s.img_channel_names;
    d.resolution = s.resolutions;
    d.recording_name = recording_.recording_name().value;
    d.software = std::string(kSoftware);
    for (const WellName& w : recording_.wells()) {
      d.well_ids.push_back(shown(w.wellId));
      d.populations.push_back(shown(w.populationName));
    }
    formats::write_tables(c.file.get(), c.columns, d, where);
  }
  // Everything to the file, then the file to the disk, then its name.
  c.images->close();
  check(H5Fflush(c.file.get(), H5F_SCOPE_GLOBAL), where, "cannot write");
  if (!c.file.close()) fail(where, "cannot write");
  // The library takes some failed writes in its stride: a metadata block
  // that could not be written may stay behind as zeros while every call
  // reports success. A container any call of which failed is never named.
  c.io.raise_failure(where, "cannot write");
  if (c.found) c.found->io.raise_failure(where, "cannot read");
  // The container to the disk, then its name (a container of this layout
  // that lacked events is replaced whole), then the folder's entry.
  const bool replace = c.found != nullptr;
  c.found.reset();
  const bool named = store_->publish(std::move(c.temporary), replace ? store::Replace::allowed : store::Replace::never);
  // Made by another run meanwhile: left alone, and found in its place.
  if (!named && c.added > 0) stored_.found.emplace_back(c.first_sequence, "Found existing image file " + where);
  ++(named ? written_ : kept_);
  stored_.through = c.first_sequence + c.added;
}

void Hdf5Sink::finish() { finish_bucket(); }

StoredEvents Hdf5Sink::take_stored() { return std::exchange(stored_, {stored_.through, {}}); }

SinkProgress Hdf5Sink::progress(std::uint64_t, std::uint64_t) const {
  const auto count = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " container" : " containers"); };
  return {taken_, count(written_) + " written, " + std::to_string(kept_) + " kept"};
}

}  // namespace wfx
