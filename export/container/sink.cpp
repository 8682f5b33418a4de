#include "export/container/sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "export/container/chunked_images.h"
#include "export/container/hdf5_driver.h"
#include "formats/container.h"
#include "formats/container_check.h"
#include "formats/container_writer.h"
#include "formats/naming.h"

namespace wfx {

namespace fs = std::filesystem;

namespace {

// The text of a well's name part as the metadata holds it: the string, or
// empty when the member is missing, or the JSON text of another value.
const std::string& shown(const NameText& t) {
  static const std::string none;
  return t.kind == NameText::Kind::missing ? none : t.value;
}

// What a container of `recording` says about it as a whole.
formats::Description describe(const Recording& recording) {
  formats::Description d;
  const Settings& s = recording.settings();
  d.channel_names = s.img_channel_names;
  d.resolution = s.resolutions;
  d.recording_name = recording.recording_name().value;
  d.software = std::string(kSoftware);
  for (const WellName& w : recording.wells()) {
    d.well_ids.push_back(shown(w.wellId));
    d.populations.push_back(shown(w.populationName));
  }
  return d;
}

}  // namespace

// A container found at a block's name, read through the run's file system,
// with formats' verdict on it (formats/container_check.h).
struct FoundContainer {
  Descriptor fd;
  container::SeamFile io;  // what the library reads it through
  formats::Verdict verdict;
  std::size_t next = 0;  // its trusted events before it are copied (once writing)
};

// One block's container: the one found at its name (kept while it holds
// every event added), and the new one under a hidden temporary name of the
// store once an event is missing there.
struct Hdf5Sink::Block {
  std::string name;
  fs::path path;  // in the images folder
  std::uint64_t first_sequence = 0;  // of the first event added
  std::uint64_t added = 0;           // events added

  std::unique_ptr<FoundContainer> found;  // none: nothing stood at the name
  store::Store::File temporary;
  std::unique_ptr<NewContainer> written;  // once writing

  std::string where() const { return path.string(); }

  // Copies the found container's trusted events before relative position
  // `position` (all of them when none), as stored there, skipping the one
  // at it: the new event replaces it.
  void copy_found_before(std::optional<std::int64_t> position) {
    if (!found) return;
    formats::Container& old = *found->verdict.container;
    const std::vector<std::size_t>& trusted = found->verdict.trusted;
    for (std::size_t& i = found->next; i < trusted.size(); ++i) {
      formats::EventRow e = old.table()[trusted[i]];
      if (position && e.position >= *position) {
        if (e.position > *position) break;
        continue;  // replaced by the new event
      }
      auto pixels = std::make_shared<container::Pixels>();
      found->io.guarded(where(), "cannot read", [&] { old.read_pixels(trusted[i], pixels->data); });
      pixels->pages = written->pages();
      pixels->rows = e.rows;
      pixels->cols = written->cols();
      if (!old.has_checksums()) e.checksum = formats::pixel_checksum(pixels->data);
      pixels->checksum = e.checksum;
      written->append(e, std::move(pixels));
    }
  }
};

Hdf5Sink::Hdf5Sink(const Recording& recording, ContainerOptions options, store::FileSystem& fs)
    : recording_(recording), options_(std::move(options)), fs_(fs), work_(std::make_shared<container::WorkQueue>()) {}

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
  t.name = container_name(recording_, event.index);
  require_images_folder(options_.images_folder, options_.folder_hint, t.name);
  return t;
}

// Takes the image's pixels (leaving a new buffer of their size in their
// place, for the next image), checksums them, then runs the tasks queued.
class Hdf5Sink::Encoder final : public SinkEncoder {
 public:
  explicit Encoder(std::shared_ptr<container::WorkQueue> work) : work_(std::move(work)) {}
  void encode(MultipageImage& image, Prepared& p) override {
    if (image.data.size() != image.pages * image.rows * image.cols) {
      throw InternalError({std::to_string(image.data.size())}, "image data do not match its pages, rows and columns");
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

void Hdf5Sink::open_block(std::uint64_t sequence, const Prepared& first) {
  const Descriptor& folder = images_folder();
  auto b = std::make_unique<Block>();
  b->first_sequence = sequence;
  b->name = first.target.name;
  b->path = options_.images_folder->empty() ? fs::path(b->name) : fs::path(*options_.images_folder) / b->name;
  const std::string where = b->where();

  struct stat st;
  const int looked = fs_.stat(&folder, b->name.c_str(), AT_SYMLINK_NOFOLLOW, st);
  if (looked == 0) {
    // Something stands at the name: it is kept or replaced only when it is
    // a readable container of this layout and of this recording.
    auto found = std::make_unique<FoundContainer>();
    if (!S_ISREG(st.st_mode)) {
      found->verdict = formats::Verdict::foreign("it is not a file");
    } else {
      if (const int err = fs_.open(&folder, b->name.c_str(), O_RDONLY, 0, found->fd))
        throw IOError(where, "cannot read", err);
      found->io = container::SeamFile{&fs_, &found->fd, 0};
      found->verdict = found->io.guarded(where, "cannot read", [&] {
        Hid fapl = found->io.file_access(where);
        return formats::judge_found(recording_, where, b->name, fapl.get());
      });
    }
    if (found->verdict.refused) throw IOError(where, "\"" + where + "\" " + *found->verdict.refused);
    b->found = std::move(found);
  } else if (looked != ENOENT) {
    throw IOError(where, "cannot look at", looked);
  }
  block_ = std::move(b);
}

void Hdf5Sink::add(std::uint64_t sequence, Prepared& event) {
  const Target& target = event.target;
  if (block_ && block_->name != target.name) finish_block();
  if (!block_) open_block(sequence, event);
  Block& b = *block_;

  // Held by the container at the name, and nothing written yet: nothing to do.
  if (!b.written && b.found && b.found->verdict.holds(event.event.index)) {
    ++b.added;
    ++taken_;
    return;
  }
  const auto* pixels = static_cast<const container::Pixels*>(event.encoded.get());
  if (!pixels) throw InternalError("an event reached the container without its image");
  const std::uint64_t pages = pixels->pages, event_rows = pixels->rows, cols = pixels->cols;
  if (pixels->data.size() != pages * event_rows * cols || pages == 0 || cols == 0)
    throw InternalError({std::to_string(pages), std::to_string(event_rows), std::to_string(cols)},
                        "image data do not match its pages, rows and columns");
  if (event_rows > std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(event_rows)}, "an image of more rows than a container's row count holds");
  if (b.written && (b.written->pages() != pages || b.written->cols() != cols))
    throw InternalError({std::to_string(pages), std::to_string(cols)},
                        "an image of another shape than the images before it in its container");

  // From here on a failure is the container's: it is dropped whole with its
  // temporary, never put in place with a gap.
  try {
    append_to_block(b, event);
  } catch (...) {
    block_.reset();
    throw;
  }
}

void Hdf5Sink::append_to_block(Block& b, Prepared& event) {
  const auto& pixels = static_cast<const container::Pixels&>(*event.encoded);
  if (!b.written) {
    // The new container, under a hidden temporary name. (A container at
    // the name of another image shape was refused when it was found.)
    b.temporary = store_->create(b.path);
    b.written = std::make_unique<NewContainer>(fs_, b.temporary.descriptor(), b.temporary.temporary_path().string(),
                                               b.where(), pixels.pages, pixels.cols,
                                               options_.deflate ? Compression::deflate : Compression::none, *work_);
  }
  formats::EventRow row;
  row.event_id = event.event.id;
  row.event_index = event.event.index;
  row.position = static_cast<std::int64_t>(event.event.position);
  row.rows = static_cast<std::uint32_t>(pixels.rows);
  row.well = event.event.well == kNoWell ? -1 : static_cast<std::int32_t>(event.event.well);
  row.checksum = pixels.checksum;
  b.copy_found_before(row.position);
  // The pixels go with the chunks that take their rows.
  std::unique_ptr<container::Pixels> taken(static_cast<container::Pixels*>(event.encoded.release()));
  b.written->append(row, std::shared_ptr<const container::Pixels>(std::move(taken)));
  ++b.added;
  ++taken_;
}

void Hdf5Sink::finish_block() {
  if (!block_) return;
  std::unique_ptr<Block> owned = std::move(block_);
  Block& b = *owned;
  const std::string where = b.where();
  bool named = false;
  if (b.written) {
    b.copy_found_before(std::nullopt);
    b.written->finish(describe(recording_));
    // The container to the disk, then its name (a container of this layout
    // that lacked events is replaced whole), then the folder's entry.
    const bool replace = b.found != nullptr;
    b.found.reset();
    named = store_->publish(std::move(b.temporary), replace ? store::Replace::allowed : store::Replace::never);
  }
  // Not named by this run: the container at the name holds the block's
  // events, kept as it was found or made by another run meanwhile.
  if (!named && b.added > 0) stored_.found.emplace_back(b.first_sequence, "Found existing image file " + where);
  ++(named ? written_ : kept_);
  stored_.through = b.first_sequence + b.added;
}

void Hdf5Sink::finish() { finish_block(); }

StoredEvents Hdf5Sink::take_stored() { return std::exchange(stored_, {stored_.through, {}}); }

SinkProgress Hdf5Sink::progress(std::uint64_t, std::uint64_t) const {
  const auto count = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " container" : " containers"); };
  return {taken_, count(written_) + " written, " + std::to_string(kept_) + " kept"};
}

}  // namespace wfx
