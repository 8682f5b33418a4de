#include "export/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

#include "reader/errors.h"

namespace wfx::publish {

namespace fs = std::filesystem;

namespace {

// An open descriptor, closed when the object goes away unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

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

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

constexpr std::string_view kTempPrefix = ".wfx-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 12;

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void proc_fd_path(int fd, char (&out)[64]) { std::snprintf(out, sizeof out, "/proc/self/fd/%d", fd); }

}  // namespace

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// A batch holds a descriptor per file and at most one per folder; half of
// what the process may open, less a reserve for everything else.
std::size_t batch_limit(std::size_t wanted) {
  constexpr std::size_t reserve = 64;
  struct rlimit lim {};
  std::size_t limit = wanted;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    limit = lim.rlim_cur > 2 * reserve ? static_cast<std::size_t>(lim.rlim_cur - reserve) / 2 : 1;
  return std::max<std::size_t>(std::min(wanted, limit), 1);
}

}  // namespace

FilePublisher::FilePublisher(Strategy strategy, std::size_t batch_files)
    : try_unnamed_(strategy == Strategy::automatic),
      batch_files_(batch_limit(batch_files)),
      random_(std::random_device{}()) {}

FilePublisher::~FilePublisher() {
  for (Pending& p : pending_) drop(p);
  for (Folder& f : folders_) ::close(f.fd);
}

std::string FilePublisher::temporary_name() {
  static constexpr char hex[] = "0123456789abcdef";
  std::uint64_t v = random_();
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempDigits; ++i, v >>= 4) name += hex[v & 15];
  return name += kTempSuffix;
}

bool FilePublisher::waiting_at(const fs::path& path) const {
  if (pending_names_.empty()) return false;
  struct stat st;
  if (::stat(folder_of(path).c_str(), &st) != 0) return false;
  return pending_names_.count(Identity{st.st_dev, st.st_ino, path.filename().string()}) != 0;
}

bool FilePublisher::taken(const fs::path& path) const { return exists_at(path) || waiting_at(path); }

std::size_t FilePublisher::folder_for(const fs::path& folder, const fs::path& path) {
  for (std::size_t i = 0; i < folders_.size(); ++i)
    if (folders_[i].path == folder.native()) return i;
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw IOError(path.string(), "cannot write", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw IOError(path.string(), "cannot write", errno);
  folders_.push_back(Folder{folder.native(), fd.get(), st.st_dev, st.st_ino});
  fd.release();
  return folders_.size() - 1;
}

Outcome FilePublisher::publish(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A NUL would end the path early at the system call and name another file.
  if (path.native().find('\0') != std::string::npos)
    throw FormatError({path.string()}, "file path contains a NUL character");
  if (taken(path)) return Outcome::existing;

  try {
    const std::size_t folder = folder_for(folder_of(path), path);
    Pending p;
    p.folder = folder;
    p.name = path.filename().string();
    p.path = path;
    if (try_unnamed_ && !write_unnamed(folder, path, bytes, p)) try_unnamed_ = false;
    if (p.fd < 0) write_named(folder, path, bytes, p);
    try {
      pending_names_.insert(Identity{folders_[folder].dev, folders_[folder].ino, p.name});
      pending_.push_back(p);
    } catch (...) {
      pending_names_.erase(Identity{folders_[folder].dev, folders_[folder].ino, p.name});
      drop(p);
      throw;
    }
  } catch (...) {
    if (batch_depth_ == 0 && pending_.empty()) {
      for (Folder& f : folders_) ::close(f.fd);
      folders_.clear();
    }
    throw;
  }

  if (batch_depth_ == 0) return flush_counting_taken(true) == 0 ? Outcome::written : Outcome::existing;
  if (pending_.size() >= batch_files_) flush_counting_taken(false);
  return Outcome::written;
}

bool FilePublisher::write_unnamed(std::size_t folder, const fs::path& path, std::span<const std::uint8_t> bytes,
                                  Pending& out) {
  Descriptor fd(::openat(folders_[folder].fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (tmpfile_unsupported(errno)) return false;
    throw IOError(path.string(), "cannot write", errno);
  }
  // The link step goes through /proc; without it the file could never get
  // a name.
  if (!proc_checked_) {
    char proc[64];
    proc_fd_path(fd.get(), proc);
    if (::access(proc, F_OK) != 0) return false;
    proc_checked_ = true;
  }
  write_all(fd.get(), bytes, path);  // on failure the unnamed file just vanishes
  // Start the write-back now, so that the disk works while the next events
  // are computed and the flush finds little left to wait for.
  ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  out.fd = fd.release();
  return true;
}

void FilePublisher::write_named(std::size_t folder, const fs::path& path, std::span<const std::uint8_t> bytes,
                                Pending& out) {
  const Folder& f = folders_[folder];
  if (!swept_.count({f.dev, f.ino})) {
    remove_stale_temporaries(f);
    swept_.insert({f.dev, f.ino});
  }
  for (int attempt = 0;; ++attempt) {
    const std::string name = temporary_name();
    Descriptor fd(::openat(f.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw IOError(path.string(), "cannot write", errno);
    }
    TemporaryName guard(f.fd, name);
    // The lock tells a sweeping run that this temporary is alive. Between
    // the open and the lock another run may have taken the unlocked file
    // for stale and removed it: then the name no longer leads to this file,
    // and another name is tried.
    struct stat mine, named;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &mine) != 0 ||
        ::fstatat(f.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_ino != named.st_ino ||
        mine.st_dev != named.st_dev) {
      guard.release();  // the name is not (or no longer) ours to remove
      if (attempt < 100) continue;
      throw IOError(path.string(), "cannot write", EAGAIN);
    }
    write_all(fd.get(), bytes, path);
    guard.release();
    out.temporary = name;
    out.fd = fd.release();
    return;
  }
}

// Removes temporaries that a killed run left in `folder`. A temporary whose
// lock can be taken has no live writer: the lock goes with the last
// descriptor, also when its process is killed.
void FilePublisher::remove_stale_temporaries(const Folder& folder) {
  const int dfd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (!is_temporary_name(e->d_name)) continue;
    Descriptor fd(::openat(folder.fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    if (::fstatat(folder.fd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      ::unlinkat(folder.fd, e->d_name, 0);
  }
  ::closedir(dir);
}

void FilePublisher::drop(Pending& p) {
  if (!p.temporary.empty()) ::unlinkat(folders_[p.folder].fd, p.temporary.c_str(), 0);
  p.temporary.clear();
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
}

int FilePublisher::link_into_place(Pending& p) {
  const int dir = folders_[p.folder].fd;
  if (p.temporary.empty()) {
    char proc[64];
    proc_fd_path(p.fd, proc);
    return ::linkat(AT_FDCWD, proc, dir, p.name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (::linkat(dir, p.temporary.c_str(), dir, p.name.c_str(), 0) == 0) {
    ::unlinkat(dir, p.temporary.c_str(), 0);
    p.temporary.clear();
    return 0;
  }
  int err = errno;
  if (!link_unsupported(err)) return err;
  if (::renameat2(dir, p.temporary.c_str(), dir, p.name.c_str(), RENAME_NOREPLACE) == 0) {
    p.temporary.clear();
    return 0;
  }
  err = errno;
  if (!noreplace_unsupported(err)) return err;
  // Last resort, with a short race window (see the header).
  struct stat st;
  if (::fstatat(dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(dir, p.temporary.c_str(), dir, p.name.c_str()) == 0) {
    p.temporary.clear();
    return 0;
  }
  return errno;
}

void FilePublisher::folder_created(const fs::path& folder) {
  const fs::path parent = folder_of(folder);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) throw IOError(parent.string(), "cannot sync folder", errno);
  note_unsynced(parent.native(), st.st_dev, st.st_ino);
  if (batch_depth_ == 0) flush();
}

void FilePublisher::note_unsynced(const std::string& path, dev_t dev, ino_t ino) {
  for (const UnsyncedFolder& u : unsynced_)
    if (u.dev == dev && u.ino == ino) return;
  unsynced_.push_back(UnsyncedFolder{path, dev, ino});
}

void FilePublisher::flush() { flush_counting_taken(true); }

std::size_t FilePublisher::flush_counting_taken(bool final) {
  if (pending_.empty() && (unsynced_.empty() || !final)) return 0;

  // Whatever happens below, the batch is over afterwards: every waiting
  // file is linked or dropped, and every descriptor closed.
  struct Release {
    FilePublisher& self;
    ~Release() {
      for (Pending& p : self.pending_) self.drop(p);
      for (Folder& f : self.folders_) ::close(f.fd);
      self.pending_.clear();
      self.pending_names_.clear();
      self.folders_.clear();
    }
  } release{*this};

  int first_error = 0;
  std::string error_path;
  auto note = [&](int err, const std::string& path) {
    if (first_error == 0) {
      first_error = err;
      error_path = path;
    }
  };

  // 1. The data. Unnamed files: one syncfs per file system, through the
  //    descriptor of the file opened first on it, so that a write-back
  //    error since then is reported (the kernel samples the file system's
  //    error state when a file is opened). Named temporaries: one fdatasync
  //    each. A file whose data may not be on disk is dropped.
  std::vector<dev_t> synced_devices;
  for (Pending& p : pending_) {
    if (p.fd < 0) continue;
    if (!p.temporary.empty()) {
      if (::fdatasync(p.fd) != 0) {
        note(errno, p.path.string());
        drop(p);
      }
      continue;
    }
    const dev_t dev = folders_[p.folder].dev;
    if (std::find(synced_devices.begin(), synced_devices.end(), dev) != synced_devices.end()) continue;
    if (::syncfs(p.fd) == 0) {
      synced_devices.push_back(dev);
      continue;
    }
    note(errno, p.path.string());
    for (Pending& q : pending_)
      if (q.fd >= 0 && q.temporary.empty() && folders_[q.folder].dev == dev) drop(q);
  }
  // A syncfs also made durable every folder entry made before it on its
  // file system: the names linked at the previous flush and the folders
  // created since.
  const auto on_synced_device = [&](const UnsyncedFolder& u) {
    return std::find(synced_devices.begin(), synced_devices.end(), u.dev) != synced_devices.end();
  };
  std::erase_if(unsynced_, on_synced_device);

  // 2. The names.
  std::size_t taken_meanwhile = 0;
  for (Pending& p : pending_) {
    if (p.fd < 0) continue;
    const int err = link_into_place(p);
    if (err == 0) {
      const Folder& f = folders_[p.folder];
      note_unsynced(f.path, f.dev, f.ino);
      const int fd = p.fd;
      p.fd = -1;
      if (::close(fd) != 0) {
        // The name was ours a moment ago; do not leave a doubtful file there.
        note(errno, p.path.string());
        ::unlinkat(f.fd, p.name.c_str(), 0);
      }
    } else if (err == EEXIST) {
      ++taken_meanwhile;  // something appeared at the name since publish; it is left alone
      drop(p);
    } else {
      note(err, p.path.string());
      drop(p);
    }
  }

  // 3. The folders whose entries changed, each once. Between batches, the
  //    names just made on a synced file system wait for the next batch's
  //    syncfs, which makes them durable together with that batch's data:
  //    one sync per batch instead of two. The last flush of a batch, and a
  //    file system synced otherwise (named temporaries), fsync them now.
  for (auto it = unsynced_.begin(); it != unsynced_.end();) {
    if (!final && on_synced_device(*it)) {
      ++it;
      continue;
    }
    const auto open_folder = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) {
      return f.dev == it->dev && f.ino == it->ino;
    });
    Descriptor own(open_folder == folders_.end() ? ::open(it->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    const int fd = open_folder == folders_.end() ? own.get() : open_folder->fd;
    if (fd < 0 || ::fsync(fd) != 0) note(errno, it->path);
    it = unsynced_.erase(it);
  }

  if (first_error != 0) throw IOError(error_path, "cannot write", first_error);
  return taken_meanwhile;
}

FilePublisher::Batch::Batch(FilePublisher& publisher) : publisher_(publisher) { ++publisher_.batch_depth_; }

FilePublisher::Batch::~Batch() {
  if (!open_) return;
  if (--publisher_.batch_depth_ > 0) return;
  try {
    publisher_.flush();
  } catch (...) {
    // An error is already on its way; it is the one the run reports.
  }
}

void FilePublisher::Batch::finish() {
  open_ = false;
  if (--publisher_.batch_depth_ == 0) publisher_.flush();
}

}  // namespace wfx::publish
