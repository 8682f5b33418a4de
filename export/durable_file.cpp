#include "export/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/errors.h"

namespace wfx::publish {

namespace fs = std::filesystem;

namespace {

// A temporary name in a folder, unlinked when the object goes away unless
// released.
class TemporaryName {
 public:
  TemporaryName(int folder_fd, std::string name) : folder_fd_(folder_fd), name_(std::move(name)) {}
  ~TemporaryName() {
    if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  void release() { name_.clear(); }

 private:
  int folder_fd_;
  std::string name_;
};

void write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, std::min<std::size_t>(left, SSIZE_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IOError(path.string(), "cannot write", errno);
    }
    if (n == 0) throw IOError(path.string(), "cannot write", EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The file system or kernel lacks the feature (EOPNOTSUPP is ENOTSUP on
// Linux). EISDIR is what kernels without O_TMPFILE answer, since the flag
// includes O_DIRECTORY.
bool tmpfile_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }
// A file system without hard links.
bool link_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }
// renameat2 without RENAME_NOREPLACE support.
bool noreplace_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

constexpr std::string_view kTempPrefix = ".wfx-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 12;

void proc_fd_path(int fd, char (&out)[64]) { std::snprintf(out, sizeof out, "/proc/self/fd/%d", fd); }

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Descriptor write_unnamed_file(const fs::path& folder, std::span<const std::uint8_t> bytes) {
  Descriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) return {};
  try {
    write_all(fd.get(), bytes, folder);
  } catch (const IOError&) {
    return {};  // the unnamed file vanishes with its descriptor
  }
  return fd;
}

void remove_stale_temporaries(const Descriptor& folder_descriptor) {
  const int folder = folder_descriptor.get();
  FolderStream entries(folder_descriptor);
  while (const char* name = entries.next()) {
    if (!is_temporary_name(name)) continue;
    Descriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      ::unlinkat(folder, name, 0);
  }
}

void DurableFile::throw_write_error(const fs::path& path, int err) { throw IOError(path.string(), "cannot write", err); }

bool DurableFile::create_unnamed(const Descriptor& folder, std::span<const std::uint8_t> bytes, const fs::path& path,
                                 bool& proc_checked, bool start_writeback, DurableFile& out) {
  Descriptor fd(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) {
    if (tmpfile_unsupported(errno)) return false;
    throw_write_error(path, errno);
  }
  // The link step goes through /proc; without it the file could never get
  // a name.
  if (!proc_checked) {
    char proc[64];
    proc_fd_path(fd.get(), proc);
    if (::access(proc, F_OK) != 0) return false;
    proc_checked = true;
  }
  write_all(fd.get(), bytes, path);  // on failure the unnamed file just vanishes
  if (start_writeback) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  out = DurableFile(folder, std::move(fd));
  return true;
}

int DurableFile::try_temporary(const Descriptor& folder_descriptor, const std::string& name,
                               std::span<const std::uint8_t> bytes, const fs::path& path) {
  const int folder = folder_descriptor.get();
  Descriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return EEXIST;
    throw_write_error(path, errno);
  }
  TemporaryName guard(folder, name);
  // The lock tells a sweeping run that this temporary is alive. Between
  // the open and the lock another run may have taken the unlocked file
  // for stale and removed it: then the name no longer leads to this file,
  // and another name is tried.
  struct stat mine, named;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &mine) != 0 ||
      ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_ino != named.st_ino ||
      mine.st_dev != named.st_dev) {
    guard.release();  // the name is not (or no longer) ours to remove
    return EAGAIN;
  }
  write_all(fd.get(), bytes, path);
  guard.release();
  folder_ = &folder_descriptor;
  fd_ = std::move(fd);
  temporary_ = name;
  return 0;
}

void DurableFile::drop() {
  if (!temporary_.empty()) ::unlinkat(folder_->get(), temporary_.c_str(), 0);
  temporary_.clear();
  fd_.reset();
}

int DurableFile::replace(const std::string& name) {
  if (temporary_.empty()) return EINVAL;
  const int dir = folder_->get();
  if (::renameat(dir, temporary_.c_str(), dir, name.c_str()) != 0) return errno;
  temporary_.clear();
  return 0;
}

int DurableFile::link(const std::string& name) {
  const int dir = folder_->get();
  if (temporary_.empty()) {
    char proc[64];
    proc_fd_path(fd_.get(), proc);
    return ::linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (::linkat(dir, temporary_.c_str(), dir, name.c_str(), 0) == 0) {
    ::unlinkat(dir, temporary_.c_str(), 0);
    temporary_.clear();
    return 0;
  }
  int err = errno;
  if (!link_unsupported(err)) return err;
  if (::renameat2(dir, temporary_.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    temporary_.clear();
    return 0;
  }
  err = errno;
  if (!noreplace_unsupported(err)) return err;
  // Last resort, with a short race window (see durable_file.h).
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(dir, temporary_.c_str(), dir, name.c_str()) == 0) {
    temporary_.clear();
    return 0;
  }
  return errno;
}

FileWriter::FileWriter(bool try_unnamed) : try_unnamed_(try_unnamed), random_(std::random_device{}()) {}

std::string FileWriter::temporary_name() {
  static constexpr char hex[] = "0123456789abcdef";
  std::uint64_t v = random_();
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempDigits; ++i, v >>= 4) name += hex[v & 15];
  return name += kTempSuffix;
}

DurableFile FileWriter::write(const Descriptor& folder, dev_t dev, ino_t ino, std::span<const std::uint8_t> bytes,
                              const fs::path& path, Descriptor written,
                              const std::function<bool()>& start_writeback) {
  DurableFile file;
  if (written && adopts_unnamed()) {
    // Written beforehand, unnamed, in this folder (its device must be the
    // folder's for the link to work; anything else is written anew).
    struct stat st;
    if (::fstat(written.get(), &st) == 0 && st.st_dev == dev) file = DurableFile(folder, std::move(written));
  }
  written.reset();
  if (!file && try_unnamed_ &&
      !DurableFile::create_unnamed(folder, bytes, path, proc_checked_, start_writeback(), file))
    try_unnamed_ = false;
  if (!file) {
    if (swept_.insert({dev, ino}).second) remove_stale_temporaries(folder);
    file = DurableFile::create_temporary(folder, bytes, path, [this] { return temporary_name(); });
  }
  return file;
}

}  // namespace wfx::publish
