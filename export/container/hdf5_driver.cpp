#include "export/container/hdf5_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/errors.h"
#include "formats/hdf5.h"

namespace wfx::container {

namespace {

// The library's view of one open file, with ours behind it. The library
// fills in `pub`; it must come first, as the library casts between them.
struct DriverFile {
  H5FD_t pub;
  SeamFile* file;
  haddr_t eoa;  // end of the address space the library allocated
  haddr_t eof;  // end of the bytes in the file
  int number;   // the descriptor's number, for get_handle
};

// What H5Pset_driver stores in a file-access property list.
struct DriverInfo {
  SeamFile* file;
};

// Addresses are file offsets, which the seam takes as 64-bit unsigned and
// the system as signed: the largest is that of a signed 64-bit offset.
constexpr haddr_t kMaxAddress = static_cast<haddr_t>(std::numeric_limits<std::int64_t>::max());

DriverFile* of(H5FD_t* f) { return reinterpret_cast<DriverFile*>(f); }
const DriverFile* of(const H5FD_t* f) { return reinterpret_cast<const DriverFile*>(f); }

// Records the failure for the caller (the first one counts) and puts it on
// the library's error stack in the form its own driver uses, with the
// system's error number, so that every caller reads it the same way.
herr_t failed(SeamFile& file, int err, const char* what, hid_t minor) {
  if (file.err == 0) file.err = err;
  H5Epush2(H5E_DEFAULT, __FILE__, what, __LINE__, H5E_ERR_CLS, H5E_VFL, minor,
           "%s failed, errno = %d, error message = '%s'", what, err, std::strerror(err));
  return -1;
}

H5FD_t* open_file(const char*, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(fapl));
  if (!info || !info->file || !info->file->fs || !info->file->fd) {
    H5Epush2(H5E_DEFAULT, __FILE__, "open", __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_CANTOPENFILE,
             "no file was given to the seam driver");
    return nullptr;
  }
  SeamFile& file = *info->file;
  if (maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > kMaxAddress) maxaddr = kMaxAddress;
  if ((flags & H5F_ACC_TRUNC) != 0) {
    if (const int err = file.fs->truncate(*file.fd, 0); err != 0) {
      failed(file, err, "truncate", H5E_CANTOPENFILE);
      return nullptr;
    }
  }
  struct stat st {};
  if (const int err = file.fs->fstat(*file.fd, st); err != 0) {
    failed(file, err, "fstat", H5E_CANTOPENFILE);
    return nullptr;
  }
  auto* f = new DriverFile{};
  f->file = &file;
  f->eoa = 0;
  f->eof = static_cast<haddr_t>(st.st_size);
  f->number = file.fd->get();
  return &f->pub;
}

herr_t close_file(H5FD_t* f) {
  delete of(f);  // the descriptor is the caller's
  return 0;
}

int compare(const H5FD_t* a, const H5FD_t* b) {
  const SeamFile *x = of(a)->file, *y = of(b)->file;
  return x < y ? -1 : x > y ? 1 : 0;
}

herr_t query(const H5FD_t*, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t get_eoa(const H5FD_t* f, H5FD_mem_t) { return of(f)->eoa; }

herr_t set_eoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  of(f)->eoa = addr;
  return 0;
}

haddr_t get_eof(const H5FD_t* f, H5FD_mem_t) { return of(f)->eof; }

herr_t get_handle(H5FD_t* f, hid_t, void** handle) {
  if (!handle) return -1;
  // A pointer to the number, as the library's own POSIX drivers hand out.
  *handle = &of(f)->number;
  return 0;
}

bool out_of_range(haddr_t addr, std::size_t size) {
  return addr == HADDR_UNDEF || addr > kMaxAddress || size > kMaxAddress - addr;
}

herr_t read(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void* buffer) {
  DriverFile& d = *of(f);
  if (out_of_range(addr, size)) return failed(*d.file, EINVAL, "read", H5E_READERROR);
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    std::size_t done = 0;
    if (const int err = d.file->fs->pread(*d.file->fd, out, size, addr, done); err != 0)
      return failed(*d.file, err, "read", H5E_READERROR);
    if (done == 0) {  // past the end of the file: zeros, as the library expects
      std::memset(out, 0, size);
      break;
    }
    out += done;
    addr += done;
    size -= done;
  }
  return 0;
}

herr_t write(H5FD_t* f, H5FD_mem_t type, hid_t, haddr_t addr, std::size_t size, const void* buffer) {
  DriverFile& d = *of(f);
  if (out_of_range(addr, size)) return failed(*d.file, EINVAL, "write", H5E_WRITEERROR);
  if (type == H5FD_MEM_DRAW && buffer != nullptr && buffer == d.file->deferred) {
    d.file->deferred = nullptr;
    d.file->deferred_address = addr;
    d.file->deferred_past_end = addr >= d.eof;
    if (addr + size > d.eof) d.eof = addr + size;
    return 0;
  }
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer), size);
  if (const int err = d.file->fs->pwrite_all(*d.file->fd, bytes, addr); err != 0)
    return failed(*d.file, err, "write", H5E_WRITEERROR);
  if (addr + size > d.eof) d.eof = addr + size;
  return 0;
}

herr_t flush(H5FD_t*, hid_t, hbool_t) { return 0; }

// The file ends where the library's allocations end.
herr_t truncate(H5FD_t* f, hid_t, hbool_t) {
  DriverFile& d = *of(f);
  if (d.eoa == d.eof) return 0;
  if (const int err = d.file->fs->truncate(*d.file->fd, d.eoa); err != 0)
    return failed(*d.file, err, "truncate", H5E_WRITEERROR);
  d.eof = d.eoa;
  return 0;
}

// The caller locks what needs locking (a temporary's lock tells a sweeping
// run that its writer lives).
herr_t lock(H5FD_t*, hbool_t) { return 0; }
herr_t unlock(H5FD_t*) { return 0; }

H5FD_class_t make_class() {
  H5FD_class_t c{};
  c.name = "wfx_seam";
  c.maxaddr = kMaxAddress;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.fapl_size = sizeof(DriverInfo);
  c.open = open_file;
  c.close = close_file;
  c.cmp = compare;
  c.query = query;
  c.get_eoa = get_eoa;
  c.set_eoa = set_eoa;
  c.get_eof = get_eof;
  c.get_handle = get_handle;
  c.read = read;
  c.write = write;
  c.flush = flush;
  c.truncate = truncate;
  c.lock = lock;
  c.unlock = unlock;
  const H5FD_mem_t dichotomy[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(c.fl_map, dichotomy, sizeof dichotomy);
  return c;
}

// Registered once per process; it stays registered until the library ends.
hid_t driver() {
  static const H5FD_class_t cls = make_class();
  static hid_t id = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    quiet_hdf5_library();
    id = H5FDregister(&cls);
  });
  return id;
}

}  // namespace

void SeamFile::raise_failure(const std::string& where, const char* what) const {
  if (err != 0) throw IOError(where, what, err);
}

Hid SeamFile::file_access(const std::string& where) {
  const hid_t id = driver();
  Hid fapl = checked(id < 0 ? id : H5Pcreate(H5P_FILE_ACCESS), H5Pclose, where, "cannot set up");
  const DriverInfo info{this};
  check(H5Pset_driver(fapl.get(), id, &info), where, "cannot set up");
  check(H5Pset_file_locking(fapl.get(), false, true), where, "cannot set up");
  return fapl;
}

}  // namespace wfx::container
