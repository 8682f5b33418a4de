// The file-system seam: every system call the output path makes, behind one
// interface. Production uses PosixFileSystem (store/posix_file_system.h),
// one instance per run, handed down to whatever writes; tests put a file
// system in its place that fails the k-th call of a kind, or that simulates
// a crash at a sync (tests/fixture/file_systems.h).
//
// Conventions, the same for every method:
//   - A result is an error number: 0 when the call worked, else the
//     system's errno (never -1, never a negative number). Results are
//     [[nodiscard]]: every caller decides what a failure means. Callers
//     that only raise use `check`, which makes an IOError with the system's
//     words and the file's name.
//   - `at` is the folder a relative path is resolved in: null for the
//     working folder (AT_FDCWD), else an open folder's Descriptor.
//   - Descriptors are the project's owned Descriptor (common/descriptor.h).
//     `close` goes through the seam where its result matters (a file about
//     to be named); a Descriptor that simply goes away closes itself.
//   - EINTR is retried inside; short writes are completed by write_all and
//     pwrite_all.
//   - Every method may be called from any thread at the same time (the
//     preparing threads write files ahead).
//
// Asynchronous syncs: an io_uring ring, or Linux AIO (io_setup, io_submit,
// io_getevents, io_destroy) where there is none, runs fsync and fdatasync
// in the kernel while the caller goes on. The seam offers them as a context, submitted requests tagged by the
// caller, and completions carrying the tag and the request's own result.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/descriptor.h"

namespace wfx::store {

// One asynchronous sync request: the descriptor (borrowed; its owner keeps
// it open until the request is collected), what to sync, and a tag that
// comes back with its completion.
struct SyncRequest {
  const Descriptor* file = nullptr;
  bool everything = false;  // fsync (entries of a folder, all metadata); else fdatasync
  std::uint64_t tag = 0;
};

struct SyncCompletion {
  std::uint64_t tag = 0;
  int err = 0;  // the sync's own result: 0 or the error number
};

// An asynchronous sync context; 0 is none.
using SyncContext = unsigned long;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // --- Files and folders -------------------------------------------------
  // openat(2): `flags` as for open, O_CLOEXEC is added. O_TMPFILE makes an
  // unnamed file in the folder `path` (given with O_WRONLY or O_RDWR).
  [[nodiscard]] virtual int open(const Descriptor* at, const char* path, int flags, mode_t mode, Descriptor& out) = 0;
  // close(2) of the descriptor, which is empty afterwards whatever the result.
  [[nodiscard]] virtual int close(Descriptor& fd) = 0;
  // One write(2) / pwrite(2) / pread(2): bytes moved in `done` (0 at the end
  // of the file for a read).
  [[nodiscard]] virtual int write(const Descriptor& fd, const void* data, std::size_t size, std::size_t& done) = 0;
  [[nodiscard]] virtual int pwrite(const Descriptor& fd, const void* data, std::size_t size, std::uint64_t offset,
                                   std::size_t& done) = 0;
  [[nodiscard]] virtual int pread(const Descriptor& fd, void* data, std::size_t size, std::uint64_t offset,
                                  std::size_t& done) = 0;
  // ftruncate(2).
  [[nodiscard]] virtual int truncate(const Descriptor& fd, std::uint64_t size) = 0;

  // --- Syncs -------------------------------------------------------------
  [[nodiscard]] virtual int fsync(const Descriptor& fd) = 0;
  [[nodiscard]] virtual int fdatasync(const Descriptor& fd) = 0;
  // sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE): starts writing the
  // file's data back; makes nothing durable.
  [[nodiscard]] virtual int start_writeback(const Descriptor& fd) = 0;

  // Asynchronous syncs. sync_setup: a context for `capacity` requests in
  // flight (ENOSYS, EAGAIN... where the kernel offers none).
  [[nodiscard]] virtual int sync_setup(std::size_t capacity, SyncContext& out) = 0;
  // Submits the requests in order; `accepted` says how many the kernel took
  // (those come back as completions). A nonzero result is the error of the
  // request at `accepted`, which was not taken.
  [[nodiscard]] virtual int sync_submit(SyncContext context, std::span<const SyncRequest> requests,
                                        std::size_t& accepted) = 0;
  // Waits for at least `min` completions (at most out.size()); `got` says how
  // many were filled in. A nonzero result means none can be collected.
  [[nodiscard]] virtual int sync_collect(SyncContext context, std::size_t min, std::span<SyncCompletion> out,
                                         std::size_t& got) = 0;
  // Waits for every request still in flight and releases the context.
  virtual void sync_destroy(SyncContext context) = 0;

  // --- Names -------------------------------------------------------------
  // linkat(2). To name an unnamed file: `from_at` is its descriptor and
  // `from` "" with AT_EMPTY_PATH, or `from_at` the folder /proc/self/fd
  // and `from` the descriptor's number, with AT_SYMLINK_FOLLOW.
  [[nodiscard]] virtual int link(const Descriptor* from_at, const char* from, const Descriptor* to_at, const char* to,
                                 int flags) = 0;
  // renameat2(2); `flags` 0 or RENAME_NOREPLACE.
  [[nodiscard]] virtual int rename(const Descriptor* from_at, const char* from, const Descriptor* to_at, const char* to,
                                   unsigned flags) = 0;
  // unlinkat(2); `flags` 0 or AT_REMOVEDIR.
  [[nodiscard]] virtual int unlink(const Descriptor* at, const char* path, int flags) = 0;
  // mkdirat(2).
  [[nodiscard]] virtual int mkdir(const Descriptor* at, const char* path, mode_t mode) = 0;

  // --- Looking -----------------------------------------------------------
  // fstatat(2); `flags` 0 or AT_SYMLINK_NOFOLLOW. `path` "" with
  // AT_EMPTY_PATH looks at `at` itself.
  [[nodiscard]] virtual int stat(const Descriptor* at, const char* path, int flags, struct stat& out) = 0;
  // fstat(2).
  [[nodiscard]] virtual int fstat(const Descriptor& fd, struct stat& out) = 0;
  // The names in the folder open as `folder`, "." and ".." left out.
  [[nodiscard]] virtual int list_folder(const Descriptor& folder, std::vector<std::string>& names) = 0;
  // pathconf(path, _PC_NAME_MAX): the longest file name in that folder.
  [[nodiscard]] virtual int name_max(const char* path, std::size_t& out) = 0;

  // --- Locks -------------------------------------------------------------
  // flock(2): `operation` LOCK_EX, LOCK_SH, LOCK_UN, with LOCK_NB.
  [[nodiscard]] virtual int flock(const Descriptor& fd, int operation) = 0;
  // fcntl(2) record locks over the whole file: F_SETLK with `type`
  // F_RDLCK, F_WRLCK or F_UNLCK.
  [[nodiscard]] virtual int fcntl_lock(const Descriptor& fd, short type) = 0;

  // --- Helpers over the calls above (not virtual) ------------------------
  // Writes all of `bytes`, at the current offset or at `offset`; a write
  // that moves nothing is EIO.
  [[nodiscard]] int write_all(const Descriptor& fd, std::span<const std::uint8_t> bytes);
  [[nodiscard]] int pwrite_all(const Descriptor& fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // Whether anything at all stands at `path` (never following a final link).
  bool exists(const Descriptor* at, const char* path);
};

// Raises IOError "<what> \"<path>\": <the system's words>" when `err` is not 0.
void check(int err, const std::string& path, const char* what);

}  // namespace wfx::store
