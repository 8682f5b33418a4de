#include "store/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Asynchronous syncs go through an io_uring ring where the kernel offers
// one: a ring is released at once (the kernel finishes tearing it down on
// its own), where the release of an AIO context waits for the kernel, 30
// to 90 ms, at io_destroy or, without it, at exit. Where io_uring is
// missing or forbidden (older kernels, some container runtimes), Linux AIO.
//
// A context is the address of a Ring with its lowest bit set, or an AIO
// context (the address of a page the kernel mapped: lowest bit clear).
//
// The ring is used without a polling thread: the kernel reads submissions
// only inside io_uring_enter, so entries it did not take there can be taken
// back by moving the tail back to the head.
class Ring {
 public:
  // A ring of at least `entries` submissions, or none (errno set).
  static Ring* make(unsigned entries) {
    io_uring_params p{};
    const long fd = ::syscall(SYS_io_uring_setup, entries, &p);
    if (fd < 0) return nullptr;
    auto* r = new Ring(static_cast<int>(fd), p);
    if (!r->mapped()) {
      const int err = errno;
      delete r;
      errno = err;
      return nullptr;
    }
    return r;
  }
  ~Ring() {
    if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqes_size_);
    if (cq_ring_ != MAP_FAILED && cq_ring_ != sq_ring_) ::munmap(cq_ring_, cq_size_);
    if (sq_ring_ != MAP_FAILED) ::munmap(sq_ring_, sq_size_);
    ::close(fd_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int submit(std::span<const SyncRequest> requests, std::size_t& accepted) {
    accepted = 0;
    const unsigned head = load(sq_head_);
    unsigned tail = *sq_tail_;
    const std::size_t room = sq_entries_ - (tail - head);
    const std::size_t n = std::min(room, requests.size());
    for (std::size_t i = 0; i < n; ++i, ++tail) {
      const unsigned slot = tail & *sq_mask_;
      io_uring_sqe& e = sqes_[slot];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_FSYNC;
      e.fd = requests[i].file->get();
      e.fsync_flags = requests[i].everything ? 0 : IORING_FSYNC_DATASYNC;
      e.user_data = requests[i].tag;
      sq_array_[slot] = slot;
    }
    store(sq_tail_, tail);
    if (n == 0) return EAGAIN;
    for (;;) {
      const long got = ::syscall(SYS_io_uring_enter, fd_, static_cast<unsigned>(n), 0u, 0u, nullptr, 0);
      if (got < 0 && errno == EINTR) continue;
      const int err = got < 0 ? errno : 0;
      accepted = got < 0 ? 0 : static_cast<std::size_t>(got);
      // What the kernel did not take is taken back.
      if (accepted < n) store(sq_tail_, load(sq_head_));
      if (err != 0) return err;
      return accepted == 0 ? EAGAIN : 0;
    }
  }

  int collect(std::size_t min, std::span<SyncCompletion> out, std::size_t& got) {
    got = 0;
    min = std::min(min, out.size());
    for (;;) {
      const unsigned ready = load(cq_tail_) - *cq_head_;
      if (ready >= min) break;
      const long rc = ::syscall(SYS_io_uring_enter, fd_, 0u, static_cast<unsigned>(min - ready),
                                static_cast<unsigned>(IORING_ENTER_GETEVENTS), nullptr, 0);
      if (rc < 0 && errno != EINTR) return errno;
    }
    unsigned head = *cq_head_;
    const unsigned tail = load(cq_tail_);
    for (; head != tail && got < out.size(); ++head) {
      const io_uring_cqe& c = cqes_[head & *cq_mask_];
      out[got++] = {c.user_data, c.res < 0 ? -c.res : 0};
    }
    store(cq_head_, head);
    return 0;
  }

 private:
  Ring(int fd, const io_uring_params& p) : fd_(fd), sq_entries_(p.sq_entries) {
    sq_size_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_size_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_size_ = cq_size_ = std::max(sq_size_, cq_size_);
    sq_ring_ = ::mmap(nullptr, sq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sq_ring_ == MAP_FAILED) return;
    cq_ring_ = single ? sq_ring_
                      : ::mmap(nullptr, cq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                               IORING_OFF_CQ_RING);
    if (cq_ring_ == MAP_FAILED) return;
    sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return;
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    auto* sq = static_cast<unsigned char*>(sq_ring_);
    auto* cq = static_cast<unsigned char*>(cq_ring_);
    sq_head_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  }
  bool mapped() const { return sqes_ != MAP_FAILED; }

  // The ring's indexes are shared with the kernel.
  static unsigned load(const unsigned* at) {
    return std::atomic_ref<unsigned>(*const_cast<unsigned*>(at)).load(std::memory_order_acquire);
  }
  static void store(unsigned* at, unsigned value) {
    std::atomic_ref<unsigned>(*at).store(value, std::memory_order_release);
  }

  int fd_;
  unsigned sq_entries_;
  std::size_t sq_size_ = 0, cq_size_ = 0, sqes_size_ = 0;
  void* sq_ring_ = MAP_FAILED;
  void* cq_ring_ = MAP_FAILED;
  io_uring_sqe* sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
  unsigned *sq_head_ = nullptr, *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
  unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
};

Ring* ring_of(SyncContext context) {
  return (context & 1u) != 0 ? reinterpret_cast<Ring*>(context & ~SyncContext{1}) : nullptr;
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
int PosixFileSystem::start_writeback(const Descriptor& fd) {
  return retrying([&] { return ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE); });
}

// The C library offers no wrappers for the AIO system calls.
int PosixFileSystem::sync_setup(std::size_t capacity, SyncContext& out) {
  // A ring's completion queue is twice its submission queue, which the
  // kernel makes a power of two of at most 32768 entries.
  if (Ring* ring = Ring::make(static_cast<unsigned>(std::clamp<std::size_t>(capacity, 1, 32768)))) {
    out = reinterpret_cast<SyncContext>(ring) | 1u;
    return 0;
  }
  aio_context_t context = 0;
  const unsigned nr = static_cast<unsigned>(std::clamp<std::size_t>(capacity, 1, 1u << 20));
  if (::syscall(SYS_io_setup, nr, &context) != 0) return errno;
  out = context;
  return 0;
}

int PosixFileSystem::sync_submit(SyncContext context, std::span<const SyncRequest> requests, std::size_t& accepted) {
  accepted = 0;
  if (Ring* ring = ring_of(context)) return ring->submit(requests, accepted);
  // The kernel copies each control block when it is submitted; these only
  // need to live through io_submit.
  std::vector<iocb> blocks(requests.size());
  std::vector<iocb*> pointers(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    blocks[i] = iocb{};
    blocks[i].aio_data = requests[i].tag;
    blocks[i].aio_fildes = static_cast<std::uint32_t>(requests[i].file->get());
    blocks[i].aio_lio_opcode = requests[i].everything ? IOCB_CMD_FSYNC : IOCB_CMD_FDSYNC;
    pointers[i] = &blocks[i];
  }
  while (accepted < requests.size()) {
    const long n = ::syscall(SYS_io_submit, context, static_cast<long>(requests.size() - accepted),
                             pointers.data() + accepted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EAGAIN;
    accepted += static_cast<std::size_t>(n);
  }
  return 0;
}

int PosixFileSystem::sync_collect(SyncContext context, std::size_t min, std::span<SyncCompletion> out,
                                  std::size_t& got) {
  got = 0;
  if (Ring* ring = ring_of(context)) return ring->collect(min, out, got);
  std::vector<io_event> events(out.size());
  for (;;) {
    const long n = ::syscall(SYS_io_getevents, context, static_cast<long>(min), static_cast<long>(out.size()),
                             events.data(), nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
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
  if (Ring* ring = ring_of(context)) {
    delete ring;  // requests still in flight finish in the kernel
    return;
  }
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
