// What the code that reads or writes containers shares of the HDF5
// library; only it includes the library's header.
//
// Hid: an identifier of the library (a file, dataset, dataspace, type,
// property list...), owned: closed with its own close function when it
// goes away. Where closing can fail and the failure matters (a file being
// written), `close` says whether it worked.
#pragma once

#include <hdf5.h>

#include <string>
#include <utility>

namespace wfx {

class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*closer)(hid_t)) : id_(id), close_(closer) {}
  ~Hid() { reset(); }
  Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, -1);
      close_ = o.close_;
    }
    return *this;
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;

  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }
  // Closes it: whether that worked.
  bool close() {
    if (id_ < 0) return true;
    return close_(std::exchange(id_, -1)) >= 0;
  }
  void reset() {
    if (id_ >= 0) close_(std::exchange(id_, -1));
  }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// The library prints its error stack on stderr by default; its failures
// become our errors instead. Nor does the library tidy up at exit: a file
// whose close failed (a full disk) stays in its tables half closed, and
// closing it again at exit crashes inside the library. Every file this
// program opens is closed, or has failed to close, before it ends, so
// there is nothing to tidy. Process-wide, set once; every opening or
// creating of a container calls it first.
void quiet_hdf5_library();

// The innermost failure on the library's error stack (which is cleared):
// its description, and the system's error number when the library's file
// driver put one in it ("..., errno = 27, error message = 'File too large',
// ...").
struct LibraryFailure {
  std::string description;
  int err = 0;
};
LibraryFailure library_failure();

// IOError for `what` failing on `path`, with the library's reason.
[[noreturn]] void fail(const std::string& path, const std::string& what);

// Each made identifier is checked: a negative one is the library's failure.
inline Hid checked(hid_t id, herr_t (*close)(hid_t), const std::string& path, const std::string& what) {
  if (id < 0) fail(path, what);
  return Hid(id, close);
}

inline void check(herr_t status, const std::string& path, const std::string& what) {
  if (status < 0) fail(path, what);
}

// A creation property list (`kind`: H5P_FILE_CREATE, H5P_GROUP_CREATE,
// H5P_DATASET_CREATE) whose objects carry no modification times, which
// the library otherwise stamps into every object header: with it, the same
// content gives the same file bytes on any day, so that a rerun's output
// can be compared with `cmp` or a checksum.
Hid untimed(hid_t kind, const std::string& path);

}  // namespace wfx
