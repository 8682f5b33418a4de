#include "store/file_system.h"

#include <fcntl.h>

#include <cerrno>

#include "common/errors.h"

namespace wfx::store {

int FileSystem::write_all(const Descriptor& fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    if (const int err = write(fd, bytes.data(), bytes.size(), n)) return err;
    // Without this, a write that succeeds but moves nothing would loop forever on the same span.
    if (n == 0) return EIO;
    bytes = bytes.subspan(n);
  }
  return 0;
}

int FileSystem::pwrite_all(const Descriptor& fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    if (const int err = pwrite(fd, bytes.data(), bytes.size(), offset, n)) return err;
    if (n == 0) return EIO;
    bytes = bytes.subspan(n);
    // After 4 of 10 bytes at offset 100, the next call sends 6 at 104.
    offset += n;
  }
  return 0;
}

bool FileSystem::exists(const Descriptor* at, const char* path) {
  struct stat st;
  // Any error counts as absent, not only ENOENT.
  return stat(at, path, AT_SYMLINK_NOFOLLOW, st) == 0;
}

void check(int err, const std::string& path, const char* what) {
  if (err != 0) throw IOError(path, what, err);
}

}  // namespace wfx::store
