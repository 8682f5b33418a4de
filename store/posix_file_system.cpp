/*
 * Carries the seam's calls out on Linux, turning the kernel's -1 and errno into a returned error
 * number. The functions work only on their arguments and keep nothing between calls. Asynchronous
 * syncs share a kernel context that the caller holds: sync_setup makes it, sync_submit queues
 * requests in it, sync_collect takes their results, and sync_destroy ends it.
 */
#include "store/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace wfx::store {

namespace {

int at_fd(const Descriptor* at) { return at ? at->get() : AT_FDCWD; }

// The result of a call that returns -1 and sets errno.
int result(long rc) { return rc < 0 ? errno : 0; }

// Runs the whole call again after a signal, so it must be one that can be repeated with the same
// arguments.
template <class Call>
int retrying(Call call) {
  for (;;) {
    const long rc = call();
    if (rc >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int PosixFileSystem::open(const Descriptor* at, const char* path, int flags, mode_t mode, Descriptor& out) {
  for (;;) {
    // Setting O_CLOEXEC in the open itself leaves no moment in which another thread could start a
    // program that inherits the descriptor.
    const int fd = ::openat(at_fd(at), path, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      out = Descriptor(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Not put through retrying: Linux releases the number even when close reports EINTR, so a second
// close could hit a file another thread has just opened.
int PosixFileSystem::close(Descriptor& fd) { return fd.close(); }

int PosixFileSystem::write(const Descriptor& fd, const void* data, std::size_t size, std::size_t& done) {
  done = 0;
  for (;;) {
    // Counts above SSIZE_MAX have no portable meaning, so a larger size becomes a short write that
    // write_all continues.
    const ssize_t n = ::write(fd.get(), data, std::min<std::size_t>(size, SSIZE_MAX));
    if (n >= 0) {
      done = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int PosixFileSystem::pwrite(const Descriptor& fd, const void* data, std::size_t size, std::uint64_t offset,
                            std::size_t& done) {
  done = 0;
  // off_t is signed: an offset of 2^63 would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return EFBIG;
  for (;;) {
    const ssize_t n = ::pwrite(fd.get(), data, std::min<std::size_t>(size, SSIZE_MAX), static_cast<off_t>(offset));
    if (n >= 0) {
      done = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int PosixFileSystem::pread(const Descriptor& fd, void* data, std::size_t size, std::uint64_t offset,
                           std::size_t& done) {
  done = 0;
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return EINVAL;
  for (;;) {
    const ssize_t n = ::pread(fd.get(), data, std::min<std::size_t>(size, SSIZE_MAX), static_cast<off_t>(offset));
    if (n >= 0) {
      done = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int PosixFileSystem::truncate(const Descriptor& fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(LLONG_MAX)) return EFBIG;
  return retrying([&] { return ::ftruncate(fd.get(), static_cast<off_t>(size)); });
}

int PosixFileSystem::fsync(const Descriptor& fd) { return retrying([&] { return ::fsync(fd.get()); }); }
int PosixFileSystem::fdatasync(const Descriptor& fd) { return retrying([&] { return ::fdatasync(fd.get()); }); }
int PosixFileSystem::syncfs(const Descriptor& fd) { return retrying([&] { return ::syncfs(fd.get()); }); }
int PosixFileSystem::start_writeback(const Descriptor& fd) {
  // A length of 0 reaches to the end of the file.
  return retrying([&] { return ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE); });
}

// The C library offers no wrappers for the AIO system calls.
int PosixFileSystem::sync_setup(std::size_t capacity, SyncContext& out) {
  // io_setup demands a context that is 0 beforehand and fails with EINVAL otherwise.
  aio_context_t context = 0;
  // The kernel refuses 0 requests, so 0 becomes 1. The upper bound also protects the cast: 2^32
  // becomes 1048576 instead of wrapping to 0.
  const unsigned nr = static_cast<unsigned>(std::clamp<std::size_t>(capacity, 1, 1u << 20));
  if (::syscall(SYS_io_setup, nr, &context) != 0) return errno;
  out = context;
  return 0;
}

int PosixFileSystem::sync_submit(SyncContext context, std::span<const SyncRequest> requests, std::size_t& accepted) {
  accepted = 0;
  // The kernel copies each control block when it is submitted; these only
  // need to live through io_submit.
  std::vector<iocb> blocks(requests.size());
  // These point into blocks, which must not be resized before the last io_submit.
  std::vector<iocb*> pointers(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    blocks[i] = iocb{};
    blocks[i].aio_data = requests[i].tag;
    blocks[i].aio_fildes = static_cast<std::uint32_t>(requests[i].file->get());
    blocks[i].aio_lio_opcode = requests[i].everything ? IOCB_CMD_FSYNC : IOCB_CMD_FDSYNC;
    pointers[i] = &blocks[i];
  }
  // The kernel may take only part of a batch: if 3 of 5 go in, the next round passes the 2
  // pointers from index 3. It reports an error only when the first request of a round fails, so
  // accepted is then that request's index.
  while (accepted < requests.size()) {
    const long n = ::syscall(SYS_io_submit, context, static_cast<long>(requests.size() - accepted),
                             pointers.data() + accepted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing taken and no error would otherwise repeat without end.
    if (n == 0) return EAGAIN;
    accepted += static_cast<std::size_t>(n);
  }
  return 0;
}

int PosixFileSystem::sync_collect(SyncContext context, std::size_t min, std::span<SyncCompletion> out,
                                  std::size_t& got) {
  got = 0;
  std::vector<io_event> events(out.size());
  for (;;) {
    // The null timeout means waiting without limit until min events have arrived.
    const long n = ::syscall(SYS_io_getevents, context, static_cast<long>(min), static_cast<long>(out.size()),
                             events.data(), nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A failed sync carries its error number negated in res: -5 becomes err 5 (EIO).
    for (long e = 0; e < n; ++e)
      out[static_cast<std::size_t>(e)] = {events[static_cast<std::size_t>(e)].data,
                                          events[static_cast<std::size_t>(e)].res < 0
                                              ? static_cast<int>(-events[static_cast<std::size_t>(e)].res)
                                              : 0};
    got = static_cast<std::size_t>(n);
    return 0;
  }
}

void PosixFileSystem::sync_destroy(SyncContext context) {
  // Blocks until every request still in flight is done.
  if (context != 0) ::syscall(SYS_io_destroy, context);
}

int PosixFileSystem::link(const Descriptor* from_at, const char* from, const Descriptor* to_at, const char* to,
                          int flags) {
  return result(::linkat(at_fd(from_at), from, at_fd(to_at), to, flags));
}

int PosixFileSystem::rename(const Descriptor* from_at, const char* from, const Descriptor* to_at, const char* to,
                            unsigned flags) {
  return result(::renameat2(at_fd(from_at), from, at_fd(to_at), to, flags));
}

int PosixFileSystem::unlink(const Descriptor* at, const char* path, int flags) {
  return result(::unlinkat(at_fd(at), path, flags));
}

int PosixFileSystem::mkdir(const Descriptor* at, const char* path, mode_t mode) {
  return result(::mkdirat(at_fd(at), path, mode));
}

int PosixFileSystem::stat(const Descriptor* at, const char* path, int flags, struct stat& out) {
  return result(::fstatat(at_fd(at), path, &out, flags));
}

int PosixFileSystem::fstat(const Descriptor& fd, struct stat& out) { return result(::fstat(fd.get(), &out)); }

// On a read error, names keeps the entries gathered so far, so the list is complete only when the
// result is 0.
int PosixFileSystem::list_folder(const Descriptor& folder, std::vector<std::string>& names) {
  names.clear();
  // Through a descriptor of its own: the stream owns and closes it, the
  // caller's stays open.
  const int own = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errno;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    // Saved first, since the close below may overwrite errno.
    const int err = errno;
    ::close(own);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return err;
}

int PosixFileSystem::name_max(const char* path, std::size_t& out) {
  errno = 0;
  const long v = ::pathconf(path, _PC_NAME_MAX);
  // pathconf returns -1 with errno untouched when there is no fixed limit; that case is reported
  // as EINVAL.
  if (v <= 0) return errno != 0 ? errno : EINVAL;
  out = static_cast<std::size_t>(v);
  return 0;
}

int PosixFileSystem::flock(const Descriptor& fd, int operation) {
  // Without LOCK_NB this can block, and a signal may interrupt the wait.
  return retrying([&] { return ::flock(fd.get(), operation); });
}

int PosixFileSystem::fcntl_lock(const Descriptor& fd, short type) {
  // The zeroed l_start and l_len, with SEEK_SET, cover the file from its first byte to its end,
  // however far it grows. F_SETLK does not wait: a conflicting lock gives EACCES or EAGAIN at
  // once. Such locks belong to the process, which loses them when it closes any descriptor of the
  // same file.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return result(::fcntl(fd.get(), F_SETLK, &lock));
}

}  // namespace wfx::store
