// Owned file descriptors and folder streams: move-only, closed when they go
// away. Where closing can fail and the failure matters (a file whose data
// must be on disk), `close()` reports it; the destructor only cleans up.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace wfx {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes it; returns 0 or the error number of close.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(release()) == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(release());
  }

 private:
  int fd_ = -1;
};

// A folder's entries, read through its own descriptor.
class FolderStream {
 public:
  // Reads the folder open as `folder` (which stays open for the caller);
  // an empty stream when it cannot be read.
  explicit FolderStream(const Descriptor& folder) {
    Descriptor own(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return;
    dir_ = ::fdopendir(own.get());
    if (dir_) own.release();  // the stream owns it now
  }
  ~FolderStream() {
    if (dir_) ::closedir(dir_);
  }
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;

  // The next entry's name, or null at the end.
  const char* next() {
    if (!dir_) return nullptr;
    const dirent* e = ::readdir(dir_);
    return e ? e->d_name : nullptr;
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace wfx
