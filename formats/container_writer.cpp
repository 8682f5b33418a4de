#include "formats/container_writer.h"

#include <algorithm>

#include "formats/container_layout.h"

namespace wfx::formats {

namespace {

// H5T_C_S1 starts as a one-byte ASCII string, so both length and character set must be changed.
// With a variable length, an element in memory is a char pointer, not the characters.
Hid utf8_strings(const std::string& path) {
  Hid type = checked(H5Tcopy(H5T_C_S1), H5Tclose, path, "cannot write");
  check(H5Tset_size(type.get(), H5T_VARIABLE), path, "cannot write");
  check(H5Tset_cset(type.get(), H5T_CSET_UTF8), path, "cannot write");
  return type;
}

// The transfer of `n` variable-length strings: the library converts them
// (pointers in memory, heap references in the file) through a buffer whose
// size the transfer sets, 1 MiB unless told, and zeroes a second buffer of
// that size for the conversion's background; for a few hundred strings
// that is most of a small container's writing. A buffer of the strings'
// own size (in the larger of the two forms, 16 bytes in the file, with
// room to spare) converts them in one pass as well.
Hid string_transfer(hsize_t n, const std::string& path) {
  Hid plist = checked(H5Pcreate(H5P_DATASET_XFER), H5Pclose, path, "cannot write");
  check(H5Pset_buffer(plist.get(), static_cast<std::size_t>(std::max<hsize_t>(n, 1) * 32), nullptr, nullptr), path,
        "cannot write");
  return plist;
}

// `type` describes the elements both in the file and in `values`, so it must match T in width and
// signedness: a uint32_t vector goes with H5T_STD_U32LE. column.dtype is not consulted, so the two
// must be kept in agreement by hand.
template <class T>
void write_column(hid_t group, const ColumnName& column, hid_t type, const std::vector<T>& values,
                  const std::string& path) {
  const hsize_t n = values.size();
  Hid space = checked(H5Screate_simple(1, &n, nullptr), H5Sclose, path, "cannot write");
  Hid dcpl = untimed(H5P_DATASET_CREATE, path);
  Hid set = checked(H5Dcreate2(group, column.name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                    H5Dclose, path, "cannot write");
  // An empty column still gets its dataset, of extent 0; just the write is left out, since data()
  // of an empty vector may be null.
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
    if (n > 0)
      check(H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, string_transfer(n, path).get(), pointers.data()), path,
            "cannot write");
  }
}

void write_text_attribute(hid_t where, const char* name, const std::string& value, const std::string& path) {
  Hid type = utf8_strings(path);
  Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, path, "cannot write");
  Hid a = checked(H5Acreate2(where, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, path,
                  "cannot write");
  // The library wants the address of the char pointer, as for an array with one element.
  const char* text = value.c_str();
  check(H5Awrite(a.get(), type.get(), &text), path, "cannot write");
}

}  // namespace

Hid create_container(const std::string& file, hid_t file_access, const std::string& path) {
  quiet_hdf5_library();
  Hid fcpl = untimed(H5P_FILE_CREATE, path);
  // H5F_ACC_TRUNC discards what an existing file of this name held.
  return checked(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, fcpl.get(), file_access), H5Fclose, path, "cannot create");
}

Hid create_images(hid_t file, std::uint64_t pages, std::uint64_t cols, std::uint64_t chunk_rows,
                  unsigned deflate_level, const std::string& path) {
  const hsize_t dims[3] = {pages, 0, cols};
  const hsize_t max[3] = {pages, H5S_UNLIMITED, cols};
  // A chunk spans all pages and columns, so it is a band of rows through the whole stack: 3 pages,
  // 100 chunk rows and 500 columns make 150,000 floats, or 600,000 bytes. No chunk dimension may
  // be 0, and the unlimited row dimension is possible only with chunked storage.
  const hsize_t chunk[3] = {pages, chunk_rows, cols};
  Hid space = checked(H5Screate_simple(3, dims, max), H5Sclose, path, "cannot create");
  Hid dcpl = untimed(H5P_DATASET_CREATE, path);
  check(H5Pset_chunk(dcpl.get(), 3, chunk), path, "cannot create");
  // Rows added later hold undefined values until they are written, so whoever extends the dataset
  // must write every row of it.
  check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), path, "cannot create");
  if (deflate_level > 0) {
    // Filters run in the order they are added. Shuffle has to come first: it groups the
    // corresponding bytes of the floats, which deflate then compresses better.
    check(H5Pset_shuffle(dcpl.get()), path, "cannot create");
    check(H5Pset_deflate(dcpl.get(), deflate_level), path, "cannot create");
  }
  const std::string name = std::string("/") + kImages;
  return checked(H5Dcreate2(file, name.c_str(), H5T_IEEE_F32LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                 H5Dclose, path, "cannot create");
}

// Meant to run once per file, as creating a group or attribute that exists already fails. The
// columns are written as they come, so the caller must keep them equally long and in the same
// event order.
void write_tables(hid_t f, const EventColumns& c, const Description& d, const std::string& path) {
  Hid gcpl = untimed(H5P_GROUP_CREATE, path);
  Hid events = checked(H5Gcreate2(f, kEventsGroup, H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose, path,
                       "cannot write");
  write_column(events.get(), kEventId, H5T_STD_U64LE, c.ids, path);
  write_column(events.get(), kEventIndex, H5T_STD_U64LE, c.indexes, path);
  write_column(events.get(), kPosition, H5T_STD_I64LE, c.positions, path);
  write_column(events.get(), kRowStart, H5T_STD_U64LE, c.row_starts, path);
  write_column(events.get(), kRows, H5T_STD_U32LE, c.rows, path);
  write_column(events.get(), kWell, H5T_STD_I32LE, c.wells, path);
  write_column(events.get(), kChecksum, H5T_STD_U32LE, c.checksums, path);
  Hid wells = checked(H5Gcreate2(f, kWellsGroup, H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose, path,
                      "cannot write");
  // Both lists must have the same order, since a number in the well column picks the entry at that
  // index from each.
  write_strings(wells.get(), kWellId, d.well_ids, false, path);
  write_strings(wells.get(), kPopulation, d.populations, false, path);

  write_strings(f, kChannelNamesAttr, d.channel_names, true, path);
  {
    const double resolution[2] = {d.resolution.first, d.resolution.second};
    const hsize_t two = 2;
    Hid space = checked(H5Screate_simple(1, &two, nullptr), H5Sclose, path, "cannot write");
    Hid a = checked(H5Acreate2(f, kResolutionAttr, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                    path, "cannot write");
    check(H5Awrite(a.get(), H5T_NATIVE_DOUBLE, resolution), path, "cannot write");
  }
  write_text_attribute(f, kRecordingNameAttr, d.recording_name, path);
  write_text_attribute(f, kSoftwareAttr, d.software, path);
  {
    Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, path, "cannot write");
    Hid a = checked(H5Acreate2(f, kFormatVersionAttr, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                    H5Aclose, path, "cannot write");
    // H5Awrite takes an address, hence the local copy; the library converts from the native int to
    // the stored 32-bit little-endian form.
    const int version = kContainerVersion;
    check(H5Awrite(a.get(), H5T_NATIVE_INT, &version), path, "cannot write");
  }
}

}  // namespace wfx::formats
