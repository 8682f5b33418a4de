#include "formats/hdf5.h"

#include <cstdlib>
#include <mutex>

#include "common/errors.h"

namespace wfx {

void quiet_hdf5_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has an effect only before the library initialises itself.
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  });
}

LibraryFailure library_failure() {
  LibraryFailure failure;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        // The upward walk starts at the innermost call, so record 0 is where the failure arose.
        if (n == 0 && e->desc) static_cast<LibraryFailure*>(data)->description = e->desc;
        return 0;
      },
      &failure);
  H5Eclear2(H5E_DEFAULT);
  const std::size_t at = failure.description.find("errno = ");
  // 8 is the length of "errno = "; atoi stops at the comma, so "errno = 27, error" gives 27.
  if (at != std::string::npos) failure.err = std::atoi(failure.description.c_str() + at + 8);
  if (failure.description.empty()) failure.description = "the HDF5 library failed";
  return failure;
}

void fail(const std::string& path, const std::string& what) {
  const LibraryFailure failure = library_failure();
  if (failure.err > 0) throw IOError(path, what, failure.err);
  throw IOError(path, what + " \"" + path + "\": " + failure.description);
}

Hid untimed(hid_t kind, const std::string& path) {
  Hid plist = checked(H5Pcreate(kind), H5Pclose, path, "cannot write");
  check(H5Pset_obj_track_times(plist.get(), false), path, "cannot write");
  return plist;
}

}  // namespace wfx
