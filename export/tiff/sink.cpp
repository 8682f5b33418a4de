#include "export/tiff/sink.h"

#include <utility>

#include <cerrno>
#include <limits>
#include <ostream>
#include <system_error>

#include "common/errors.h"
#include "common/text.h"
#include "formats/naming.h"

namespace wfx {

namespace fs = std::filesystem;

TiffSink::TiffSink(const Recording& recording, ExportOptions options, store::FileSystem& fs)
    : recording_(recording), options_(std::move(options)), fs_(fs) {}

TiffSink::~TiffSink() = default;

fs::path TiffSink::folder_path(const Event& event) const {
  const fs::path images(*options_.images_folder);  // "" is the working folder: "" / "x" is "x"
  return options_.sort ? images : images / naming::bucket_folder_name(event.index);
}

// The folder of the event's file, made anew only when the event is in
// another bucket than the one before (events come in position order).
const fs::path& TiffSink::event_folder(const Event& event) {
  const std::uint64_t bucket = options_.sort ? 0 : event.index / naming::kNumPerFolder;
  if (!folder_ || bucket != folder_bucket_) {
    folder_ = folder_path(event);
    folder_bucket_ = bucket;
  }
  return *folder_;
}

// Temporaries a killed or failed run left in the folder an event's file
// goes into are swept before this run first writes there (a folder that is
// not there yet has none).
void TiffSink::sweep(const fs::path& folder) {
  if (folder.native() == swept_) return;
  store_->sweep(folder);
  swept_ = folder.native();
}

// With events prepared ahead on other threads, each holds at most one file
// written unnamed beforehand, and the one being added one more.
void TiffSink::begin(std::size_t ahead) {
  store_.emplace(fs_, store::Store::Options{options_.batch_files, !options_.sort, ahead == 0 ? 0 : ahead + 1});
  if (options_.images_folder && !holds_nul(*options_.images_folder))
    name_max_ = store_->name_max(*options_.images_folder);
}

// Everything that stops an event whatever its pixels is found here, once:
// a name that cannot be made, no images folder, and a name too long for
// the file system. The first two are raised here, in the event's place,
// before its folder is made; the last by `add` once it is, as a file's
// open would fail.
Target TiffSink::target(const Event& event) const {
  Target t;
  t.name = tiff_name(recording_, event, options_.naming);
  require_images_folder(options_.images_folder, options_.folder_hint, t.name);
  t.write_fails = t.name.size() > name_max_;
  return t;
}

// An event whose name was found taken, or its TIFF file in memory (the
// capacity is reused from event to event) and, when events are prepared
// ahead, the same bytes written unnamed into the event's folder by the
// preparing thread.
struct TiffSink::File final : Encoded {
  bool found = false;
  std::vector<std::uint8_t> bytes;
  store::UnnamedFile written;
};

class TiffSink::Encoder final : public SinkEncoder {
 public:
  explicit Encoder(const TiffSink& sink) : sink_(sink) {}
  void encode(MultipageImage& image, Prepared& p) override {
    if (!p.encoded) p.encoded = std::make_unique<File>();
    File& file = static_cast<File&>(*p.encoded);
    file.written = {};  // an earlier event's file that `add` did not take (its name was taken) vanishes
    // The name is looked at once, here, before anything is encoded: an
    // event whose name is taken (a rerun's file: a file, a folder, a link)
    // is found, and nothing of it encoded or written. What appears at the
    // name later, a file of this run named first (the same event requested
    // twice) included, the link refuses: the event is found in its place
    // then (collect).
    const fs::path path = sink_.folder_path(p.event) / p.target.name;
    file.found = sink_.store_->taken(path);
    if (file.found) return;
    sink_.encode(image, file.bytes, memory_);
    // The file's bytes go to the disk from this thread: the committing
    // thread only queues it to be named. (None when there are no other
    // threads: `put` writes it.)
    file.written = sink_.store_->write_unnamed(path, file.bytes);
  }

 private:
  const TiffSink& sink_;
  tiff::EncoderMemory memory_;  // this thread's: each preparing thread has its own encoder
};

std::unique_ptr<SinkEncoder> TiffSink::encoder() const { return std::make_unique<Encoder>(*this); }

// Raised once the folder is made with its missing parents (when nothing
// stands at its path: something else there, a file or a dangling link, is
// left alone), as a file's open would fail after making it.
void TiffSink::name_too_long(const fs::path& folder_path, const std::string& name) {
  if (!options_.sort) store_->make_folders(folder_path);
  // The path is the report's value; the message shows the name's ends
  // only, since a name can be megabytes long.
  const std::size_t size = name.size();
  const std::string shown = name.substr(0, 40) + "..." + name.substr(size - 20);
  const std::string& folder = folder_path.native();
  std::string path;
  path.reserve(folder.size() + 1 + size);
  path += folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  throw IOError::with_code(std::move(path),
                           "cannot write \"" + shown + "\" into \"" + folder + "\": a file name of " +
                               std::to_string(size) + " bytes is longer than the file system allows (" +
                               std::to_string(name_max_) + ")",
                           ENAMETOOLONG);
}

void TiffSink::add(std::uint64_t sequence, Prepared& event) {
  const Target& target = event.target;
  const fs::path& folder = event_folder(event.event);
  sweep(folder);
  if (target.write_fails) name_too_long(folder, target.name);
  auto& file = static_cast<File&>(*event.encoded);
  if (file.found) {
    stored_.found.emplace_back(sequence, "Found existing image file " + target.name);
    added_ = sequence + 1;
    collect();
    return;
  }
  try {
    store_->put(folder / target.name, file.bytes, sequence, std::move(file.written));
  } catch (const IOError& e) {
    collect();
    if (options_.sort && e.code() == ENOENT)
      throw e.annotated(" (sort mode writes into an existing folder and does not create it)");
    throw;
  }
  added_ = sequence + 1;
  collect();
}

// What the store has named: every event before the oldest file it has not
// stored is stored. A name that something else took while the file waited
// is reported as found existing, in the file's place.
void TiffSink::collect() {
  for (const store::Stored& s : store_->take_stored())
    if (s.taken_meanwhile) stored_.found.emplace_back(s.tag, "Found existing image file " + s.path.filename().string());
  stored_.through = store_->unstored().value_or(added_);
}

StoredEvents TiffSink::take_stored() { return std::exchange(stored_, {stored_.through, {}}); }

void TiffSink::finish() {
  struct Collect {
    TiffSink& sink;
    ~Collect() {
      if (sink.store_) sink.collect();
    }
  } collect{*this};
  if (store_) store_->flush();
}

void TiffSink::encode(const MultipageImage& image, std::vector<std::uint8_t>& bytes,
                      tiff::EncoderMemory& memory) const {
  const Settings& s = recording_.settings();
  tiff::encode_pages(image, s.img_channel_names, s.resolutions, kSoftware, bytes, memory);
}

SinkProgress TiffSink::progress(std::uint64_t stored, std::uint64_t found) const {
  return {stored, std::to_string(stored - found) + " files written, " + std::to_string(found) + " found"};
}

}  // namespace wfx
