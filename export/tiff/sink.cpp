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

// The folder an event's file goes into, made with its missing parents when
// nothing stands at its path. Something else standing there (a file, a
// dangling link) is left alone; the write into it fails later. The store
// makes the entries of the folders it made durable with the files in them.
fs::path TiffSink::folder_for(const Event& event) {
  fs::path folder = folder_path(event);
  std::string bucket = options_.sort ? std::string(".") : folder.filename().string();
  if (bucket == known_bucket_) return folder;
  if (!options_.sort) store_->make_folders(folder);
  // Temporaries a killed or failed run left there go before this run
  // writes into the folder.
  store_->sweep(folder);
  known_bucket_ = std::move(bucket);
  return folder;
}

void TiffSink::begin(std::size_t in_flight) {
  store_.emplace(fs_, in_flight, store::Store::Options{options_.batch_files});
  if (options_.images_folder && !holds_nul(*options_.images_folder))
    name_max_ = store_->name_max(*options_.images_folder);
}

Target TiffSink::target(const Event& event) const {
  Target t;
  try {
    t.name = tiff_name(recording_, event, options_.naming);
  } catch (...) {
    t.name_error = std::current_exception();
    t.write_fails = true;
    return t;
  }
  if (!options_.images_folder || holds_nul(*options_.images_folder) || t.name.size() > name_max_) t.write_fails = true;
  return t;
}

// A TIFF file in memory, and the unnamed file an encoder may have written
// it into already.
struct TiffSink::File final : Encoded {
  std::vector<std::uint8_t> bytes;  // its capacity is reused from event to event
  Descriptor written;
};

class TiffSink::Encoder final : public SinkEncoder {
 public:
  explicit Encoder(const TiffSink& sink) : sink_(sink) {}
  void encode(MultipageImage& image, Prepared& p) override {
    if (!p.encoded) p.encoded = std::make_unique<File>();
    File& file = static_cast<File&>(*p.encoded);
    file.written.reset();
    try {
      sink_.encode(image, file.bytes, memory_);
    } catch (...) {
      p.encode_error = std::current_exception();
      return;
    }
    // The file's bytes go to the disk from this thread too, unnamed: the
    // committing thread only names it (or drops it, should the name be
    // taken). "Found existing" is the committing thread's to say.
    const store::Store& store = *sink_.store_;
    if (!store.writes_ahead() || p.target.write_fails) return;
    const fs::path folder = sink_.folder_path(p.event);
    if (store.fs().exists(nullptr, (folder / p.target.name).c_str())) return;
    file.written = store.write_ahead(folder, file.bytes);
  }

 private:
  const TiffSink& sink_;
  tiff::EncoderMemory memory_;  // this thread's: each preparing thread has its own encoder
};

std::unique_ptr<SinkEncoder> TiffSink::encoder() const { return std::make_unique<Encoder>(*this); }

void TiffSink::name_too_long(const Event& event, const std::string& name) {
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
  throw IOError::with_code(std::move(path),
                           "cannot write \"" + shown + "\" into \"" + folder + "\": a file name of " +
                               std::to_string(size) + " bytes is longer than the file system allows (" +
                               std::to_string(name_max_) + ")",
                           ENAMETOOLONG);
}

void TiffSink::add(std::uint64_t sequence, Prepared& event) {
  // The unnamed file written beforehand, if any: taken over by the store,
  // or closed (and gone) on every other path.
  File* file = static_cast<File*>(event.encoded.get());
  Descriptor written = file ? std::move(file->written) : Descriptor();
  const Target& target = event.target;
  if (target.name_error) std::rethrow_exception(target.name_error);
  const std::string& name = target.name;
  if (!options_.images_folder)
    throw MissingKeyError("IMAGE_DIR",
                          "IMAGE_DIR is not set" + options_.folder_hint + ": no images folder to write " + name + " into");
  if (holds_nul(*options_.images_folder))
    throw IOError(*options_.images_folder, "cannot write into the images folder \"" + *options_.images_folder +
                                               "\": the path holds a NUL character, so it names no folder");
  if (name.size() > name_max_) name_too_long(event.event, name);
  fs::path path = folder_for(event.event) / name;

  // A file of this run that waits for its name counts as existing, just as
  // it would once named (the same event requested twice).
  if (store_->taken(path)) {
    stored_.found.emplace_back(sequence, "Found existing image file " + name);
    added_ = sequence + 1;
    collect();
    return;
  }
  if (event.encode_error) std::rethrow_exception(event.encode_error);
  try {
    store_->put(path, file->bytes, sequence, std::move(written));
  } catch (const IOError& e) {
    collect();
    if (e.code() != ENOENT) throw;
    if (options_.sort) throw e.annotated(" (sort mode writes into an existing folder and does not create it)");
    // The bucket folder this run made has gone since: make it again, once.
    if (known_bucket_.empty()) throw;
    known_bucket_.clear();
    path = folder_for(event.event) / name;
    store_->put(path, file->bytes, sequence);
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
