// The containers' module's side of the container reader
// (formats/container_access.h): the HDF5 library's calls that open a
// container, read its attributes, its table and the rows of one event, and
// the CRC-32 of pixels.
#include "formats/container_access.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/errors.h"
#include "formats/crc32.h"
#include "formats/hdf5.h"

namespace wfx::formats {

namespace {

std::string library_reason() { return library_failure().description; }

// Deflate, the strongest filter the layout allows, packs at most about
// 1032 bytes into one; a filtered dataset storing fewer than 1/kMaxRatio of
// the bytes its extent claims is not one that a writer filled.
constexpr std::uint64_t kMaxRatio = 1100;

// At most this many strings in an attribute: channel names.
constexpr std::uint64_t kMaxAttributeStrings = std::uint64_t{1} << 16;

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {}

  // "<path>" is not a container ...: the file is something else.
  [[noreturn]] void not_container(const std::string& why) const {
    throw ContainerError({path_}, "\"" + path_ + "\" is not a container of waveform-extract (OUTPUT=hdf5): " + why,
                         why);
  }
  [[noreturn]] void damaged(const std::string& why) const {
    throw ContainerError({path_}, "\"" + path_ + "\" is a damaged container: " + why, why);
  }
  [[noreturn]] void read_failed(const std::string& what) const {
    throw IOError(path_, "cannot read " + what + " of \"" + path_ + "\": " + library_reason());
  }

  Hid open_dataset(hid_t file, const char* name) const {
    if (H5Lexists(file, name, H5P_DEFAULT) <= 0) return {};
    H5O_info_t info;
    if (H5Oget_info_by_name(file, name, &info, H5P_DEFAULT) < 0 || info.type != H5O_TYPE_DATASET) return {};
    return Hid(H5Dopen2(file, name, H5P_DEFAULT), H5Dclose);
  }

  // The extent of a dataset of `rank` dimensions; none for another rank.
  std::optional<std::vector<hsize_t>> extent(hid_t set, int rank) const {
    Hid space(H5Dget_space(set), H5Sclose);
    if (!space || H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE ||
        H5Sget_simple_extent_ndims(space.get()) != rank)
      return std::nullopt;
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) return std::nullopt;
    return dims;
  }

  // Whether the dataset stores what `bytes` of content need: all of them
  // unfiltered, at least 1/kMaxRatio of them filtered.
  bool stores(hid_t set, std::uint64_t bytes) const {
    const std::uint64_t stored = H5Dget_storage_size(set);
    Hid dcpl(H5Dget_create_plist(set), H5Pclose);
    const bool filtered = dcpl && H5Pget_layout(dcpl.get()) == H5D_CHUNKED && H5Pget_nfilters(dcpl.get()) > 0;
    const std::uint64_t ratio = filtered ? kMaxRatio : 1;
    return bytes / ratio <= stored;
  }

  // A one-dimensional integer column of `n` entries of exactly the type
  // `file_type`, read as `memory_type`.
  template <class T>
  std::vector<T> column(hid_t file, const char* name, hid_t file_type, hid_t memory_type,
                        std::optional<hsize_t> n) const {
    Hid set = open_dataset(file, name);
    if (!set) damaged(std::string("no dataset ") + name);
    Hid type(H5Dget_type(set.get()), H5Tclose);
    if (!type || H5Tequal(type.get(), file_type) <= 0) damaged(std::string(name) + " is not of the layout's type");
    const auto dims = extent(set.get(), 1);
    if (!dims) damaged(std::string(name) + " is not one-dimensional");
    const hsize_t count = (*dims)[0];
    if (n && count != *n)
      damaged(std::string(name) + " has " + std::to_string(count) + " entries, not " + std::to_string(*n) +
              " as /events/event_index");
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) || !stores(set.get(), count * sizeof(T)))
      damaged(std::string(name) + " claims " + std::to_string(count) + " entries but does not store them");
    std::vector<T> out(static_cast<std::size_t>(count));
    if (count > 0 && H5Dread(set.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
      read_failed(name);
    return out;
  }

  // The strings of a dataset or attribute (`is_attribute`) whose space is
  // one-dimensional, or scalar when `scalar` is set; none when it is not of
  // strings or not of that shape.
  std::optional<std::vector<std::string>> strings(hid_t object, bool is_attribute, bool scalar,
                                                  const std::string& what) const {
    Hid type(is_attribute ? H5Aget_type(object) : H5Dget_type(object), H5Tclose);
    Hid space(is_attribute ? H5Aget_space(object) : H5Dget_space(object), H5Sclose);
    if (!type || !space || H5Tget_class(type.get()) != H5T_STRING) return std::nullopt;
    const H5S_class_t shape = H5Sget_simple_extent_type(space.get());
    hsize_t n = 1;
    if (scalar) {
      if (shape != H5S_SCALAR) return std::nullopt;
    } else {
      if (shape != H5S_SIMPLE || H5Sget_simple_extent_ndims(space.get()) != 1) return std::nullopt;
      H5Sget_simple_extent_dims(space.get(), &n, nullptr);
    }
    if (is_attribute ? n > kMaxAttributeStrings : !stores(object, n)) damaged(what + " claims more strings than it stores");
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    if (n == 0) return out;
    const htri_t variable = H5Tis_variable_str(type.get());
    if (variable < 0) return std::nullopt;
    Hid memory(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!memory || H5Tset_cset(memory.get(), H5Tget_cset(type.get())) < 0) read_failed(what);
    if (variable > 0) {
      if (H5Tset_size(memory.get(), H5T_VARIABLE) < 0) read_failed(what);
      std::vector<char*> pointers(static_cast<std::size_t>(n), nullptr);
      const herr_t status = is_attribute ? H5Aread(object, memory.get(), pointers.data())
                                         : H5Dread(object, memory.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, pointers.data());
      if (status < 0) read_failed(what);
      for (const char* p : pointers) out.emplace_back(p ? p : "");
      H5Dvlen_reclaim(memory.get(), space.get(), H5P_DEFAULT, pointers.data());
    } else {
      const std::size_t size = H5Tget_size(type.get());
      if (size == 0 || n > std::numeric_limits<std::size_t>::max() / size) return std::nullopt;
      if (H5Tset_size(memory.get(), size) < 0 || H5Tset_strpad(memory.get(), H5Tget_strpad(type.get())) < 0)
        read_failed(what);
      std::vector<char> bytes(static_cast<std::size_t>(n) * size);
      const herr_t status = is_attribute ? H5Aread(object, memory.get(), bytes.data())
                                         : H5Dread(object, memory.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
      if (status < 0) read_failed(what);
      for (std::size_t i = 0; i < n; ++i) {
        const char* p = bytes.data() + i * size;
        out.emplace_back(p, strnlen(p, size));
      }
    }
    return out;
  }

  Hid attribute(hid_t file, const char* name) const {
    if (H5Aexists(file, name) <= 0) return {};
    return Hid(H5Aopen(file, name, H5P_DEFAULT), H5Aclose);
  }

 private:
  std::string path_;
};

// "/<group>/<name>".
std::string member(const char* group, const char* name) { return std::string("/") + group + "/" + name; }

class Hdf5Container final : public OpenContainer {
 public:
  Hdf5Container(const std::string& path) : path_(path) {}

  std::vector<EventRow> read_table(bool has_checksums) override {
    const Reader r(path_);
    const hid_t f = file.get();
    const auto column = [&]<class T>(const ColumnName& c, hid_t file_type, hid_t memory_type, std::optional<hsize_t> n,
                                     T) {
      const std::string name = member(kEventsGroup, c.name);
      return r.column<T>(f, name.c_str(), file_type, memory_type, n);
    };
    const auto index = column(kEventIndex, H5T_STD_U64LE, H5T_NATIVE_UINT64, std::nullopt, std::uint64_t{});
    const hsize_t n = index.size();
    // A block holds at most kBlockEvents events: a longer table is not one
    // this tool wrote.
    if (n > kBlockEvents)
      r.damaged(std::to_string(n) + " events, more than the " + std::to_string(kBlockEvents) + " of a block");
    const auto id = column(kEventId, H5T_STD_U64LE, H5T_NATIVE_UINT64, n, std::uint64_t{});
    const auto position = column(kPosition, H5T_STD_I64LE, H5T_NATIVE_INT64, n, std::int64_t{});
    const auto row_start = column(kRowStart, H5T_STD_U64LE, H5T_NATIVE_UINT64, n, std::uint64_t{});
    const auto rows = column(kRows, H5T_STD_U32LE, H5T_NATIVE_UINT32, n, std::uint32_t{});
    const auto well = column(kWell, H5T_STD_I32LE, H5T_NATIVE_INT32, n, std::int32_t{});
    const auto checksum = has_checksums ? column(kChecksum, H5T_STD_U32LE, H5T_NATIVE_UINT32, n, std::uint32_t{})
                                        : std::vector<std::uint32_t>();
    std::vector<EventRow> out(index.size());
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = {id[k], index[k], position[k], row_start[k], rows[k], well[k], has_checksums ? checksum[k] : 0};
    return out;
  }

  bool stores_images(std::uint64_t bytes) override { return Reader(path_).stores(images.get(), bytes); }

  void read_pixels(const EventRow& e, std::span<float> out) override {
    const Reader r(path_);
    const hsize_t start[3] = {0, e.row_start, 0};
    const hsize_t count[3] = {pages, e.rows, cols};
    if (out.size() != pages * e.rows * cols)
      throw InternalError({path_}, "the pixels of event " + std::to_string(e.event_index) + " asked into " +
                                       std::to_string(out.size()) + " floats");
    Hid file_space(H5Dget_space(images.get()), H5Sclose);
    Hid memory_space(H5Screate_simple(3, count, nullptr), H5Sclose);
    if (!file_space || !memory_space ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(images.get(), H5T_NATIVE_FLOAT, memory_space.get(), file_space.get(), H5P_DEFAULT, out.data()) < 0)
      r.read_failed("the image of event " + std::to_string(e.event_index));
  }

  Hid file;
  Hid images;
  hsize_t pages = 0, cols = 0;

 private:
  std::string path_;
};

class Hdf5Access final : public ContainerAccess {
 public:
  std::unique_ptr<OpenContainer> open(const std::string& path, std::int64_t file_access,
                                      ContainerAttributes& out) const override {
    static_assert(std::is_same_v<hid_t, std::int64_t>, "file_access carries an hid_t");
    quiet_hdf5_library();
    const Reader r(path);
    auto c = std::make_unique<Hdf5Container>(path);
    Hid own;
    if (file_access < 0) {
      own = Hid(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
      if (!own || H5Pset_file_locking(own.get(), false, true) < 0) r.read_failed("the file");
    }
    c->file = Hid(H5Fopen(path.c_str(), H5F_ACC_RDONLY, file_access < 0 ? own.get() : file_access), H5Fclose);
    if (!c->file) {
      // A file cut short (a copy or a download that stopped) is named as such:
      // the library says "truncated file: eof = <bytes>, ..., stored_eof =
      // <bytes its superblock declares>".
      const std::string reason = library_reason();
      const std::size_t eof = reason.find("eof = "), stored = reason.find("stored_eof = ");
      if (reason.starts_with("truncated file") && eof != std::string::npos && stored != std::string::npos)
        r.not_container("it is cut short: the file has " +
                        reason.substr(eof + 6, reason.find_first_not_of("0123456789", eof + 6) - eof - 6) +
                        " bytes of the " +
                        reason.substr(stored + 13, reason.find_first_not_of("0123456789", stored + 13) - stored - 13) +
                        " that its HDF5 superblock declares");
      // Opened through a caller's file driver, the file was not looked at
      // first: one without the signature is not HDF5 at all.
      if (reason.find("signature not found") != std::string::npos) r.not_container("it is not an HDF5 file");
      r.not_container("it is an HDF5 file that the library cannot open (" + reason + ")");
    }
    const hid_t f = c->file.get();

    {
      Hid a = r.attribute(f, kFormatVersionAttr);
      if (!a) r.not_container("it is an HDF5 file without the attribute format_version");
      Hid type(H5Aget_type(a.get()), H5Tclose);
      Hid space(H5Aget_space(a.get()), H5Sclose);
      long long version = 0;
      if (!type || !space || H5Tget_class(type.get()) != H5T_INTEGER ||
          H5Sget_simple_extent_type(space.get()) != H5S_SCALAR || H5Aread(a.get(), H5T_NATIVE_LLONG, &version) < 0)
        r.not_container("its attribute format_version is not one integer");
      if (version != kContainerVersion) {
        const std::string why = "it is of format version " + std::to_string(version) +
                                ", which this reader does not know: it reads format version " +
                                std::to_string(kContainerVersion) + " (a newer waveform-extract may read it)";
        throw ContainerError({path, std::to_string(version)},
                             "\"" + path + "\" is a container of format version " + std::to_string(version) +
                                 ", which this reader does not know: it reads format version " +
                                 std::to_string(kContainerVersion) + " (a newer waveform-extract may read it)",
                             why);
      }
      out.format_version = static_cast<int>(version);
    }

    c->images = r.open_dataset(f, kImages);
    if (!c->images) r.damaged("no dataset /images");
    {
      Hid type(H5Dget_type(c->images.get()), H5Tclose);
      if (!type || H5Tequal(type.get(), H5T_IEEE_F32LE) <= 0) r.damaged("/images is not of float32");
      const auto dims = r.extent(c->images.get(), 3);
      if (!dims) r.damaged("/images is not three-dimensional");
      out.pages = (*dims)[0];
      out.total_rows = (*dims)[1];
      out.cols = (*dims)[2];
      // Whether /images stores what its extent claims is checked with the
      // events (`events`): the extraction's check reads a container whose
      // extent runs past its events, to rebuild it.
    }

    {
      Hid a = r.attribute(f, kChannelNamesAttr);
      auto names = a ? r.strings(a.get(), true, false, kChannelNamesAttr) : std::nullopt;
      if (!names) r.damaged("no attribute channel_names of strings");
      if (names->size() != out.pages)
        r.damaged(std::to_string(names->size()) + " channel names for " + std::to_string(out.pages) + " pages");
      out.channel_names = std::move(*names);
    }
    {
      Hid a = r.attribute(f, kResolutionAttr);
      Hid type(a ? H5Aget_type(a.get()) : -1, H5Tclose);
      Hid space(a ? H5Aget_space(a.get()) : -1, H5Sclose);
      hsize_t n = 0;
      double xy[2] = {0, 0};
      if (!a || !type || !space || H5Tget_class(type.get()) != H5T_FLOAT ||
          H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE || H5Sget_simple_extent_ndims(space.get()) != 1 ||
          H5Sget_simple_extent_dims(space.get(), &n, nullptr) < 0 || n != 2 ||
          H5Aread(a.get(), H5T_NATIVE_DOUBLE, xy) < 0)
        r.damaged("no attribute resolution of two numbers");
      out.resolution = {xy[0], xy[1]};
    }
    for (const auto& [name, field] : {std::pair<const char*, std::string*>{kRecordingNameAttr, &out.recording_name},
                                      std::pair<const char*, std::string*>{kSoftwareAttr, &out.software}}) {
      Hid a = r.attribute(f, name);
      auto text = a ? r.strings(a.get(), true, true, name) : std::nullopt;
      if (!text || text->size() != 1) r.damaged(std::string("no attribute ") + name + " of one string");
      *field = std::move(text->front());
    }
    {
      const std::string ids_name = member(kWellsGroup, kWellId), pops_name = member(kWellsGroup, kPopulation);
      Hid ids = r.open_dataset(f, ids_name.c_str());
      Hid pops = r.open_dataset(f, pops_name.c_str());
      auto i = ids ? r.strings(ids.get(), false, false, ids_name) : std::nullopt;
      auto p = pops ? r.strings(pops.get(), false, false, pops_name) : std::nullopt;
      if (!i || !p) r.damaged("no /wells/well_id and /wells/population of strings");
      if (i->size() != p->size())
        r.damaged(std::to_string(i->size()) + " well ids but " + std::to_string(p->size()) + " populations");
      out.well_ids = std::move(*i);
      out.populations = std::move(*p);
    }
    const std::string checksums = member(kEventsGroup, kChecksum.name);
    out.has_checksums = H5Lexists(f, kEventsGroup, H5P_DEFAULT) > 0 && H5Lexists(f, checksums.c_str(), H5P_DEFAULT) > 0;
    c->pages = out.pages;
    c->cols = out.cols;
    return c;
  }

  std::uint32_t checksum(std::span<const float> pixels) const override {
    static_assert(std::endian::native == std::endian::little, "pixels are checksummed as little-endian floats");
    return crc32({reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size_bytes()});
  }
};

}  // namespace

const ContainerAccess& hdf5_container_access() {
  static const Hdf5Access access;
  return access;
}

}  // namespace wfx::formats
