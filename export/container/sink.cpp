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
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/errors.h"
#include "common/hdf5_id.h"
#include "common/text.h"
#include "export/container/check.h"
#include "export/container/hdf5_driver.h"
#include "export/naming.h"

namespace wfx {

namespace fs = std::filesystem;

namespace {

// About this many bytes per chunk of /images. Uncompressed, a chunk larger
// than a reader's chunk cache (1 MiB by default) is not cached: reading one
// event then reads only its rows of each page, straight from the file,
// where a cached chunk would be read whole for a fraction of it. Deflated,
// a chunk must be read and inflated whole, so small chunks keep reading one
// event cheap (the ratio hardly changes with the chunk size).
//
// An uncompressed chunk is stored whole even when the rows end within it,
// so the rows per chunk are bounded too: a container of a few small events
// does not take megabytes.
constexpr std::uint64_t kChunkBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kDeflatedChunkBytes = std::uint64_t{64} << 10;
constexpr std::uint64_t kMaxChunkRows = 4096;

// Writeback of a container being written is started every this many bytes.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{32} << 20;

// Deflate level 1: most of what deflate can take from float32 images after
// shuffling, at a fraction of the time of the higher levels.
constexpr unsigned kDeflateLevel = 1;

const char* const kImages = "/images";

// The library prints its error stack on stderr by default; we turn its
// failures into our own errors instead. Process-wide, set once.
//
// Nor does the library tidy up at exit: a file whose close failed (a full
// disk) stays in its tables half closed, and closing it again at exit
// crashes inside the library. Every file this program opens is closed, or
// has failed to close, before the run ends, so there is nothing to tidy.
void silence_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  });
}

// The innermost failure on the library's error stack: its description,
// and the system's error number when the library's file driver put one in
// it ("..., errno = 27, error message = 'File too large', ...").
struct LibraryFailure {
  std::string description;
  int err = 0;
};

LibraryFailure library_failure() {
  LibraryFailure failure;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        if (n == 0 && e->desc) static_cast<LibraryFailure*>(data)->description = e->desc;
        return 0;
      },
      &failure);
  H5Eclear2(H5E_DEFAULT);
  const std::size_t at = failure.description.find("errno = ");
  if (at != std::string::npos) failure.err = std::atoi(failure.description.c_str() + at + 8);
  if (failure.description.empty()) failure.description = "the HDF5 library failed";
  return failure;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  const LibraryFailure failure = library_failure();
  if (failure.err > 0) throw IOError(path, what, failure.err);
  throw IOError(path, what + " \"" + path + "\": " + failure.description);
}

// Each made identifier is checked: a negative one is the library's failure.
Hid checked(hid_t id, herr_t (*close)(hid_t), const std::string& path, const std::string& what) {
  if (id < 0) fail(path, what);
  return Hid(id, close);
}

void check(herr_t status, const std::string& path, const std::string& what) {
  if (status < 0) fail(path, what);
}

// File access through the run's file system (export/container/hdf5_driver.h),
// without the library's own file locks: the hidden temporary is locked by
// the store (the lock tells a sweeping run that its writer lives).
Hid file_access(container::SeamFile& io, const std::string& path) {
  Hid fapl = checked(container::seam_file_access(io), H5Pclose, path, "cannot set up");
  check(H5Pset_file_locking(fapl.get(), false, true), path, "cannot set up");
  return fapl;
}

Hid utf8_strings(const std::string& path) {
  Hid type = checked(H5Tcopy(H5T_C_S1), H5Tclose, path, "cannot write");
  check(H5Tset_size(type.get(), H5T_VARIABLE), path, "cannot write");
  check(H5Tset_cset(type.get(), H5T_CSET_UTF8), path, "cannot write");
  return type;
}

// The text of a well's name part as the metadata holds it: the string, or
// empty when the member is missing, or the JSON text of another value.
const std::string& shown(const NameText& t) {
  static const std::string none;
  return t.kind == NameText::Kind::missing ? none : t.value;
}

// Object creation without modification times: the same events give the
// same bytes, whatever the threads, shares or day.
Hid untimed(hid_t kind, const std::string& path) {
  Hid plist = checked(H5Pcreate(kind), H5Pclose, path, "cannot write");
  check(H5Pset_obj_track_times(plist.get(), false), path, "cannot write");
  return plist;
}

template <class T>
void write_column(hid_t group, const char* name, hid_t type, const std::vector<T>& values, const std::string& path) {
  const hsize_t n = values.size();
  Hid space = checked(H5Screate_simple(1, &n, nullptr), H5Sclose, path, "cannot write");
  Hid dcpl = untimed(H5P_DATASET_CREATE, path);
  Hid set = checked(H5Dcreate2(group, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose, path,
                    "cannot write");
  if (n > 0) check(H5Dwrite(set.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), path, "cannot write");
}

void write_strings(hid_t where, const char* name, const std::vector<std::string>& values, bool attribute,
                   const std::string& path) {
  Hid type = utf8_strings(path);
  std::vector<const char*> pointers;
  for (const std::string& v : values) pointers.push_back(v.c_str());
  const hsize_t n = values.size();
  Hid space = checked(H5Screate_simple(1, &n, nullptr), H5Sclose, path, "cannot write");
  if (attribute) {
    Hid a = checked(H5Acreate2(where, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, path,
                    "cannot write");
    if (n > 0) check(H5Awrite(a.get(), type.get(), pointers.data()), path, "cannot write");
  } else {
    Hid dcpl = untimed(H5P_DATASET_CREATE, path);
    Hid set = checked(H5Dcreate2(where, name, type.get(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                      H5Dclose, path, "cannot write");
    if (n > 0) check(H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, pointers.data()), path,
                     "cannot write");
  }
}

void write_text_attribute(hid_t where, const char* name, const std::string& value, const std::string& path) {
  Hid type = utf8_strings(path);
  Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, path, "cannot write");
  Hid a = checked(H5Acreate2(where, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, path,
                  "cannot write");
  const char* text = value.c_str();
  check(H5Awrite(a.get(), type.get(), &text), path, "cannot write");
}

// A one-dimensional dataset of the container read whole, or none when it
// is missing or not of `n` entries.
template <class T>
bool read_column(hid_t file, const char* name, hid_t type, std::vector<T>& out, std::optional<hsize_t> n,
                 hsize_t most = std::numeric_limits<hsize_t>::max()) {
  if (H5Lexists(file, name, H5P_DEFAULT) <= 0) return false;
  Hid set(H5Dopen2(file, name, H5P_DEFAULT), H5Dclose);
  if (!set) return false;
  Hid space(H5Dget_space(set.get()), H5Sclose);
  if (!space || H5Sget_simple_extent_ndims(space.get()) != 1) return false;
  hsize_t size = 0;
  H5Sget_simple_extent_dims(space.get(), &size, nullptr);
  if ((n && size != *n) || size > most) return false;
  out.resize(size);
  return size == 0 || H5Dread(set.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
}

// A one-dimensional array of `n` variable-length strings (an attribute or a
// dataset; a scalar counts as one entry), or none when it is missing or of
// another length or type. The length is checked before anything is read.
std::optional<std::vector<std::string>> read_strings(hid_t where, const char* name, bool attribute, hsize_t n) {
  Hid object = attribute ? Hid(H5Aexists(where, name) > 0 ? H5Aopen(where, name, H5P_DEFAULT) : -1, H5Aclose)
                         : Hid(H5Lexists(where, name, H5P_DEFAULT) > 0 ? H5Dopen2(where, name, H5P_DEFAULT) : -1,
                               H5Dclose);
  if (!object) return std::nullopt;
  Hid space(attribute ? H5Aget_space(object.get()) : H5Dget_space(object.get()), H5Sclose);
  Hid type(attribute ? H5Aget_type(object.get()) : H5Dget_type(object.get()), H5Tclose);
  if (!space || !type || H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) <= 0)
    return std::nullopt;
  const int dims = H5Sget_simple_extent_ndims(space.get());
  hsize_t size = 1;
  if (dims == 1) H5Sget_simple_extent_dims(space.get(), &size, nullptr);
  if ((dims != 0 && dims != 1) || size != n) return std::nullopt;
  Hid memory_type(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!memory_type || H5Tset_size(memory_type.get(), H5T_VARIABLE) < 0 ||
      H5Tset_cset(memory_type.get(), H5Tget_cset(type.get())) < 0)
    return std::nullopt;
  std::vector<char*> text(n, nullptr);
  if (n == 0) return std::vector<std::string>();
  const herr_t read = attribute ? H5Aread(object.get(), memory_type.get(), text.data())
                                : H5Dread(object.get(), memory_type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data());
  if (read < 0) return std::nullopt;
  std::vector<std::string> out;
  for (const char* t : text) out.emplace_back(t ? t : "");
  H5Dvlen_reclaim(memory_type.get(), space.get(), H5P_DEFAULT, text.data());
  return out;
}

}  // namespace

std::string container_name(const Recording& recording, std::uint64_t event_index) {
  const NameText& name = recording.recording_name();
  switch (name.kind) {
    case NameText::Kind::missing: throw MissingKeyError("recordingName");
    case NameText::Kind::other:
      throw TypeError("recordingName", "recordingName must be a string, not " + name.value);
    case NameText::Kind::text: break;
  }
  std::string out = naming::name_part(name.value, "recordingName");
  out += '_';
  out += naming::bucket_folder_name(event_index);
  out += ".h5";
  return out;
}

// The container of one block being added to: the one found at its name
// (kept while it holds every event added), and the new one under its
// temporary name once an event is missing there.
struct Hdf5Sink::Container {
  std::string name;
  fs::path path;  // in the images folder
  std::uint64_t first_sequence = 0;  // of the first event added
  std::uint64_t added = 0;           // events added

  // The container found at the name, if any: its event table, which of
  // its events are trusted (export/container_check.h), and whether it must
  // be rebuilt even when it holds every event added (one of its events is
  // not trusted, or its images run past its events).
  bool had_old = false;
  Descriptor old_fd;
  container::SeamFile old_io;  // what the library reads it through
  Hid old_file;
  ContainerTable old;
  std::vector<bool> old_trusted;
  bool rebuild = false;
  std::unordered_set<std::uint64_t> old_indexes;  // of the trusted events
  std::size_t old_next = 0;  // the old events before it are copied (when writing)

  // The new container, once writing.
  bool writing = false;
  store::Store::File temporary;  // the new container, while writing
  store::FileSystem* fs = nullptr;
  container::SeamFile io;  // what the library writes the new container through
  Hid file, images;
  std::uint64_t pages = 0, cols = 0, chunk_rows = 0;
  std::vector<float> chunk;       // pages x chunk_rows x cols
  std::uint64_t chunk_fill = 0;   // rows of the chunk filled
  std::uint64_t total_rows = 0;   // rows appended, the chunk's included
  std::uint64_t unsynced = 0;     // bytes written since writeback was last started
  Compression compression = Compression::none;
  std::vector<std::uint64_t> ids, indexes, row_starts;
  std::vector<std::int64_t> positions;
  std::vector<std::uint32_t> rows;
  std::vector<std::int32_t> wells;
  std::vector<std::uint32_t> checksums;

  ~Container() {
    images.reset();
    file.reset();
    old_file.reset();
  }

  std::string where() const { return path.string(); }

  // Writes the chunk buffer as the next chunk of /images.
  void write_chunk() {
    if (chunk_fill == 0) return;
    const std::uint64_t first = total_rows - chunk_fill;  // a multiple of chunk_rows
    const hsize_t extent[3] = {pages, total_rows, cols};
    check(H5Dset_extent(images.get(), extent), where(), "cannot write");
    const hsize_t offset[3] = {0, first, 0};
    if (compression == Compression::none) {
      if (chunk_fill < chunk_rows)  // the edge chunk is stored whole: no stale rows in it
        for (std::uint64_t p = 0; p < pages; ++p)
          std::fill(chunk.begin() + static_cast<std::ptrdiff_t>((p * chunk_rows + chunk_fill) * cols),
                    chunk.begin() + static_cast<std::ptrdiff_t>((p + 1) * chunk_rows * cols), 0.0f);
      check(H5Dwrite_chunk(images.get(), H5P_DEFAULT, 0, offset, chunk.size() * sizeof(float), chunk.data()),
            where(), "cannot write");
    } else {
      // The library shuffles and deflates the chunk as it writes it.
      const hsize_t whole[3] = {pages, chunk_rows, cols};
      const hsize_t count[3] = {pages, chunk_fill, cols};
      const hsize_t zero[3] = {0, 0, 0};
      Hid memory = checked(H5Screate_simple(3, whole, nullptr), H5Sclose, where(), "cannot write");
      check(H5Sselect_hyperslab(memory.get(), H5S_SELECT_SET, zero, nullptr, count, nullptr), where(),
            "cannot write");
      Hid file_space = checked(H5Dget_space(images.get()), H5Sclose, where(), "cannot write");
      check(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr),
            where(), "cannot write");
      check(H5Dwrite(images.get(), H5T_NATIVE_FLOAT, memory.get(), file_space.get(), H5P_DEFAULT, chunk.data()),
            where(), "cannot write");
    }
    chunk_fill = 0;
    // Start writing the data back now and then, so that the sync before
    // the container is named finds little left to write.
    unsynced += chunk.size() * sizeof(float);
    if (unsynced >= kWritebackBytes) {
      (void)fs->start_writeback(temporary.descriptor());  // a hint: nothing rests on it
      unsynced = 0;
    }
  }

  // Appends an image of `event_rows` rows, pages x rows x cols in memory.
  void append_rows(const float* data, std::uint64_t event_rows) {
    for (std::uint64_t done = 0; done < event_rows;) {
      const std::uint64_t take = std::min(event_rows - done, chunk_rows - chunk_fill);
      for (std::uint64_t p = 0; p < pages; ++p)
        std::memcpy(chunk.data() + (p * chunk_rows + chunk_fill) * cols, data + (p * event_rows + done) * cols,
                    take * cols * sizeof(float));
      chunk_fill += take;
      total_rows += take;
      done += take;
      if (chunk_fill == chunk_rows) write_chunk();
    }
  }

  void append(std::uint64_t id, std::uint64_t index, std::int64_t position, std::int32_t well, const float* data,
              std::uint64_t event_rows, std::uint32_t checksum) {
    ids.push_back(id);
    indexes.push_back(index);
    positions.push_back(position);
    row_starts.push_back(total_rows);
    rows.push_back(static_cast<std::uint32_t>(event_rows));
    wells.push_back(well);
    checksums.push_back(checksum);
    append_rows(data, event_rows);
  }

  // Reads old event k's pixels, as stored there, into `buffer`.
  void read_old(std::size_t k, std::vector<float>& buffer) const {
    const std::string at = where();
    const std::uint64_t n = old.rows[k];
    buffer.resize(pages * n * cols);
    if (n == 0) return;
    Hid set = checked(H5Dopen2(old_file.get(), kImages, H5P_DEFAULT), H5Dclose, at, "cannot read");
    Hid space = checked(H5Dget_space(set.get()), H5Sclose, at, "cannot read");
    const hsize_t start[3] = {0, old.row_start[k], 0};
    const hsize_t count[3] = {pages, n, cols};
    check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), at, "cannot read");
    Hid memory = checked(H5Screate_simple(3, count, nullptr), H5Sclose, at, "cannot read");
    check(H5Dread(set.get(), H5T_NATIVE_FLOAT, memory.get(), space.get(), H5P_DEFAULT, buffer.data()), at,
          "cannot read");
  }

  // A container found at the name that differs from what this run writes
  // in what describes the whole recording (the images' shape, channel
  // names, resolution, recording name, wells) is another recording's, or
  // damaged beyond single events: it is refused and left alone.
  void check_recording(const Recording& recording) const {
    const Settings& s = recording.settings();
    const auto refuse = [&](const std::string& what) {
      H5Eclear2(H5E_DEFAULT);
      return IOError(where(), "\"" + where() + "\" " + what +
                                  "; it is left alone (move it away to write the container)");
    };
    if (pages != s.img_channels.size() || s.num_columns < 0 || cols != static_cast<std::uint64_t>(s.num_columns))
      throw refuse("holds images of " + std::to_string(pages) + " pages and " + std::to_string(cols) +
                   " columns, not " + std::to_string(s.img_channels.size()) + " and " +
                   std::to_string(s.num_columns) + " as this recording's");
    const hid_t f = old_file.get();
    const auto differs = [&](const char* what) {
      return refuse("is not a container of this recording: its " + std::string(what) + " differ from the recording's");
    };
    if (read_strings(f, "channel_names", true, s.img_channel_names.size()) != s.img_channel_names)
      throw differs("channel names");
    double resolution[2] = {0, 0};
    {
      Hid a(H5Aexists(f, "resolution") > 0 ? H5Aopen(f, "resolution", H5P_DEFAULT) : -1, H5Aclose);
      Hid space(a ? H5Aget_space(a.get()) : -1, H5Sclose);
      hsize_t n = 0;
      if (!space || H5Sget_simple_extent_ndims(space.get()) != 1 ||
          (H5Sget_simple_extent_dims(space.get(), &n, nullptr), n != 2) ||
          H5Aread(a.get(), H5T_NATIVE_DOUBLE, resolution) < 0 || resolution[0] != s.resolutions.first ||
          resolution[1] != s.resolutions.second)
        throw differs("resolution");
    }
    if (read_strings(f, "recording_name", true, 1) != std::vector<std::string>{recording.recording_name().value})
      throw differs("recording name");
    std::vector<std::string> well_ids, populations;
    for (const WellName& w : recording.wells()) {
      well_ids.push_back(shown(w.wellId));
      populations.push_back(shown(w.populationName));
    }
    if (read_strings(f, "/wells/well_id", false, well_ids.size()) != well_ids ||
        read_strings(f, "/wells/population", false, populations.size()) != populations)
      throw differs("wells");
  }

  // Takes the trust from the events whose pixels do not match their
  // checksums. Containers without checksums are trusted on their table.
  void verify_pixels() {
    if (old.checksum.empty()) return;
    std::vector<float> buffer;
    for (std::size_t k = 0; k < old.size(); ++k) {
      if (!old_trusted[k]) continue;
      read_old(k, buffer);
      if (pixel_checksum(buffer) != old.checksum[k]) old_trusted[k] = false;
    }
  }

  // Copies old event k, as stored there, into the new container.
  void copy_old(std::size_t k) {
    std::vector<float> buffer;
    read_old(k, buffer);
    append(old.id[k], old.index[k], old.position[k], old.well[k], buffer.data(), old.rows[k],
           old.checksum.empty() ? pixel_checksum(buffer) : old.checksum[k]);
  }

  // Copies the trusted old events before relative position `position` (all
  // of them when none), skipping the one at it: the new event replaces it.
  void copy_old_before(std::optional<std::int64_t> position) {
    while (old_next < old.size() && (!old_trusted[old_next] || !position || old.position[old_next] <= *position)) {
      const std::size_t k = old_next++;
      if (!old_trusted[k] || (position && old.position[k] == *position)) continue;
      copy_old(k);
    }
  }
};

Hdf5Sink::Hdf5Sink(const Recording& recording, ContainerOptions options, store::FileSystem& fs)
    : recording_(recording), options_(std::move(options)), fs_(fs) {
  silence_library();
}

Hdf5Sink::~Hdf5Sink() = default;

void Hdf5Sink::begin(std::size_t in_flight) { store_.emplace(fs_, in_flight); }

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

// The pages of one event's image, copied on its preparing thread.
struct Hdf5Sink::Pixels final : Encoded {
  std::uint64_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;  // pages x rows x cols; its capacity is reused
  std::uint32_t checksum = 0;  // of `data` (export/container/check.h)
};

class Hdf5Sink::Encoder final : public SinkEncoder {
 public:
  void encode(const MultipageImage& image, Prepared& p) override {
    if (image.data.size() != image.pages * image.rows * image.cols) {
      p.encode_error = std::make_exception_ptr(
          InternalError({std::to_string(image.data.size())}, "image data do not match its pages, rows and columns"));
      return;
    }
    if (!p.encoded) p.encoded = std::make_unique<Pixels>();
    Pixels& pixels = static_cast<Pixels&>(*p.encoded);
    pixels.pages = image.pages;
    pixels.rows = image.rows;
    pixels.cols = image.cols;
    pixels.data.assign(image.data.begin(), image.data.end());
    pixels.checksum = pixel_checksum(pixels.data);
  }
};

std::unique_ptr<SinkEncoder> Hdf5Sink::encoder() const { return std::make_unique<Encoder>(); }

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
  c->fs = &fs_;
  c->name = first.target.name;
  c->path = fs::path(options_.images_folder->empty() ? "." : *options_.images_folder) / c->name;
  if (options_.images_folder->empty()) c->path = c->name;
  c->compression = options_.compression;
  const std::string where = c->where();

  struct stat st;
  const int looked = fs_.stat(&folder, c->name.c_str(), AT_SYMLINK_NOFOLLOW, st);
  if (looked == 0) {
    // Something stands at the name: it is kept or replaced only when it is
    // a readable container of this layout.
    const auto foreign = [&]() -> IOError {
      H5Eclear2(H5E_DEFAULT);
      return IOError(where, "\"" + where + "\" is not a container of format version " +
                                std::to_string(kContainerFormatVersion) +
                                " of this tool; it is left alone (move it away to write the container)");
    };
    if (!S_ISREG(st.st_mode)) throw foreign();
    if (const int err = fs_.open(&folder, c->name.c_str(), O_RDONLY, 0, c->old_fd))
      throw IOError(where, "cannot read", err);
    c->old_io = container::SeamFile{&fs_, &c->old_fd, 0};
    Hid fapl = file_access(c->old_io, where);
    c->old_file = Hid(H5Fopen(where.c_str(), H5F_ACC_RDONLY, fapl.get()), H5Fclose);
    if (!c->old_file && c->old_io.err != 0) throw IOError(where, "cannot read", c->old_io.err);
    if (!c->old_file) throw foreign();
    const hid_t f = c->old_file.get();
    int version = 0;
    {
      if (H5Aexists(f, "format_version") <= 0) throw foreign();
      Hid a(H5Aopen(f, "format_version", H5P_DEFAULT), H5Aclose);
      if (!a || H5Aread(a.get(), H5T_NATIVE_INT, &version) < 0 || version != kContainerFormatVersion) throw foreign();
    }
    std::uint64_t total_rows = 0;
    {
      if (H5Lexists(f, "images", H5P_DEFAULT) <= 0) throw foreign();
      Hid set(H5Dopen2(f, kImages, H5P_DEFAULT), H5Dclose);
      if (!set) throw foreign();
      Hid space(H5Dget_space(set.get()), H5Sclose);
      Hid type(H5Dget_type(set.get()), H5Tclose);
      hsize_t dims[3] = {0, 0, 0};
      if (!space || !type || H5Sget_simple_extent_ndims(space.get()) != 3 ||
          H5Tequal(type.get(), H5T_IEEE_F32LE) <= 0)
        throw foreign();
      H5Sget_simple_extent_dims(space.get(), dims, nullptr);
      c->pages = dims[0];
      total_rows = dims[1];
      c->cols = dims[2];
      // A block holds at most kNumPerFolder events: a longer table is not
      // one this tool wrote, and is not read into memory.
      if (H5Lexists(f, "events", H5P_DEFAULT) <= 0) throw foreign();
      ContainerTable& t = c->old;
      if (!read_column(f, "/events/event_index", H5T_NATIVE_UINT64, t.index, std::nullopt, naming::kNumPerFolder))
        throw foreign();
      const hsize_t n = t.index.size();
      if (!read_column(f, "/events/event_id", H5T_NATIVE_UINT64, t.id, n) ||
          !read_column(f, "/events/position", H5T_NATIVE_INT64, t.position, n) ||
          !read_column(f, "/events/row_start", H5T_NATIVE_UINT64, t.row_start, n) ||
          !read_column(f, "/events/rows", H5T_NATIVE_UINT32, t.rows, n) ||
          !read_column(f, "/events/well", H5T_NATIVE_INT32, t.well, n))
        throw foreign();
      // Containers written before checksums were stored have none.
      if (H5Lexists(f, "/events/checksum", H5P_DEFAULT) > 0 &&
          !read_column(f, "/events/checksum", H5T_NATIVE_UINT32, t.checksum, n))
        throw foreign();
    }
    c->check_recording(recording_);
    c->old_trusted = trusted_events(recording_, c->name, c->old, total_rows);
    c->verify_pixels();
    if (c->old_io.err != 0) throw IOError(where, "cannot read", c->old_io.err);
    std::uint64_t rows_held = 0;
    for (std::size_t k = 0; k < c->old.size(); ++k) {
      if (c->old_trusted[k]) {
        c->old_indexes.insert(c->old.index[k]);
        rows_held += c->old.rows[k];
      } else {
        c->rebuild = true;
      }
    }
    // Rows that no event owns (a declared extent past the last event): the
    // container is rewritten without them.
    if (rows_held != total_rows) c->rebuild = true;
    c->had_old = true;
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
  if (!c.writing && !c.rebuild && c.old_indexes.count(event.event.index) != 0) {
    ++c.added;
    ++taken_;
    return;
  }
  if (event.encode_error) std::rethrow_exception(event.encode_error);
  const Pixels* pixels = static_cast<const Pixels*>(event.encoded.get());
  if (!pixels) throw InternalError("an event reached the container without its image");
  const std::uint64_t pages = pixels->pages, event_rows = pixels->rows, cols = pixels->cols;
  if (pixels->data.size() != pages * event_rows * cols || pages == 0 || cols == 0)
    throw InternalError({std::to_string(pages), std::to_string(event_rows), std::to_string(cols)},
                        "image data do not match its pages, rows and columns");
  if (event_rows > std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(event_rows)}, "an image of more rows than a container's row count holds");

  if (c.writing && (c.pages != pages || c.cols != cols))
    throw InternalError({std::to_string(pages), std::to_string(cols)},
                        "an image of another shape than the images before it in its container");

  // From here on a failure is the container's: it is dropped whole with its
  // temporary, never put in place with a gap.
  try {
    append_to_container(c, event, *pixels);
  } catch (...) {
    container_.reset();
    throw;
  }
}

void Hdf5Sink::append_to_container(Container& c, const Prepared& event, const Pixels& pixels) {
  const std::uint64_t pages = pixels.pages, event_rows = pixels.rows, cols = pixels.cols;
  const std::string where = c.where();
  if (!c.writing) {
    // A container at the name of another image shape was refused when it
    // was opened (Container::check_recording).
    // Start the new container under a hidden temporary name.
    images_folder();
    c.temporary = store_->create(c.path);
    c.writing = true;
    const std::string tmp = c.temporary.temporary_path().string();
    c.io = container::SeamFile{c.fs, &c.temporary.descriptor(), 0};
    Hid fapl = file_access(c.io, tmp);
    Hid fcpl = untimed(H5P_FILE_CREATE, where);
    c.file = checked(H5Fcreate(tmp.c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()), H5Fclose, where, "cannot create");
    c.pages = pages;
    c.cols = cols;
    const std::uint64_t row_bytes = pages * cols * sizeof(float);
    if (row_bytes > std::numeric_limits<std::uint32_t>::max())
      throw FormatError({std::to_string(pages), std::to_string(cols)}, "an image row too large for a container chunk");
    const std::uint64_t chunk_bytes = c.compression == Compression::deflate ? kDeflatedChunkBytes : kChunkBytes;
    c.chunk_rows = std::clamp<std::uint64_t>(chunk_bytes / row_bytes, 1, kMaxChunkRows);
    c.chunk.assign(pages * c.chunk_rows * cols, 0.0f);
    const hsize_t dims[3] = {pages, 0, cols};
    const hsize_t max[3] = {pages, H5S_UNLIMITED, cols};
    const hsize_t chunk[3] = {pages, c.chunk_rows, cols};
    Hid space = checked(H5Screate_simple(3, dims, max), H5Sclose, where, "cannot create");
    Hid dcpl = untimed(H5P_DATASET_CREATE, where);
    check(H5Pset_chunk(dcpl.get(), 3, chunk), where, "cannot create");
    check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), where, "cannot create");
    if (c.compression == Compression::deflate) {
      check(H5Pset_shuffle(dcpl.get()), where, "cannot create");
      check(H5Pset_deflate(dcpl.get(), kDeflateLevel), where, "cannot create");
    }
    c.images = checked(H5Dcreate2(c.file.get(), kImages, H5T_IEEE_F32LE, space.get(), H5P_DEFAULT, dcpl.get(),
                                  H5P_DEFAULT),
                       H5Dclose, where, "cannot create");
  }
  const auto position = static_cast<std::int64_t>(event.event.position);
  c.copy_old_before(position);
  const std::int32_t well = event.event.well == kNoWell ? -1 : static_cast<std::int32_t>(event.event.well);
  c.append(event.event.id, event.event.index, position, well, pixels.data.data(), event_rows, pixels.checksum);
  ++c.added;
  ++taken_;
}

void Hdf5Sink::finish_bucket() {
  if (!container_) return;
  std::unique_ptr<Container> owned = std::move(container_);
  Container& c = *owned;
  const std::string where = c.where();
  if (!c.writing) {
    // Every event added is in the container at the name: it is kept.
    if (c.added > 0) stored_.found.emplace_back(c.first_sequence, "Found existing image file " + where);
    stored_.through = c.first_sequence + c.added;
    ++kept_;
    return;
  }
  c.copy_old_before(std::nullopt);
  c.write_chunk();
  {
    const hid_t f = c.file.get();
    Hid gcpl = untimed(H5P_GROUP_CREATE, where);
    Hid events = checked(H5Gcreate2(f, "events", H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose, where,
                         "cannot write");
    write_column(events.get(), "event_id", H5T_STD_U64LE, c.ids, where);
    write_column(events.get(), "event_index", H5T_STD_U64LE, c.indexes, where);
    write_column(events.get(), "position", H5T_STD_I64LE, c.positions, where);
    write_column(events.get(), "row_start", H5T_STD_U64LE, c.row_starts, where);
    write_column(events.get(), "rows", H5T_STD_U32LE, c.rows, where);
    write_column(events.get(), "well", H5T_STD_I32LE, c.wells, where);
    write_column(events.get(), "checksum", H5T_STD_U32LE, c.checksums, where);
    Hid wells = checked(H5Gcreate2(f, "wells", H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose, where,
                        "cannot write");
    std::vector<std::string> ids, populations;
    for (const WellName& w : recording_.wells()) {
      ids.push_back(shown(w.wellId));
      populations.push_back(shown(w.populationName));
    }
    write_strings(wells.get(), "well_id", ids, false, where);
    write_strings(wells.get(), "population", populations, false, where);

    const Settings& s = recording_.settings();
    write_strings(f, "channel_names", s.img_channel_names, true, where);
    {
      const double resolution[2] = {s.resolutions.first, s.resolutions.second};
      const hsize_t two = 2;
      Hid space = checked(H5Screate_simple(1, &two, nullptr), H5Sclose, where, "cannot write");
      Hid a = checked(H5Acreate2(f, "resolution", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                      where, "cannot write");
      check(H5Awrite(a.get(), H5T_NATIVE_DOUBLE, resolution), where, "cannot write");
    }
    write_text_attribute(f, "recording_name", recording_.recording_name().value, where);
    write_text_attribute(f, "software", std::string(kSoftware), where);
    {
      Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, where, "cannot write");
      Hid a = checked(H5Acreate2(f, "format_version", H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                      where, "cannot write");
      const int version = kContainerFormatVersion;
      check(H5Awrite(a.get(), H5T_NATIVE_INT, &version), where, "cannot write");
    }
  }
  // Everything to the file, then the file to the disk, then its name.
  if (!c.images.close()) fail(where, "cannot write");
  check(H5Fflush(c.file.get(), H5F_SCOPE_GLOBAL), where, "cannot write");
  if (!c.file.close()) fail(where, "cannot write");
  // The library takes some failed writes in its stride: a metadata block
  // that could not be written may stay behind as zeros while every call
  // reports success. A container any write of which failed is never named.
  if (c.io.err != 0) throw IOError(where, "cannot write", c.io.err);
  if (c.old_io.err != 0) throw IOError(where, "cannot read", c.old_io.err);
  // The container to the disk, then its name (a container of this layout
  // that lacked events is replaced whole), then the folder's entry.
  c.old_file.reset();
  const bool named = store_->publish(std::move(c.temporary),
                                     c.had_old ? store::Replace::allowed : store::Replace::never);
  c.writing = false;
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
