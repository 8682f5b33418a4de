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
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "export/durable_file.h"

namespace wfx::publish {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void FilePublisher::FirstError::note(int err, const std::string& p) {
  if (code != 0) return;
  code = err;
  path = p;
}

void FilePublisher::FirstError::raise() const {
  if (code != 0) throw IOError(path, "cannot write", code);
}

FilePublisher::FilePublisher(Strategy strategy, std::size_t batch_files, bool asynchronous_sync)
    : try_unnamed_(strategy == Strategy::automatic),
      batch_files_(std::max<std::size_t>(batch_files, 1)),
      random_(std::random_device{}()),
      // One start holds a batch of files and the folders they went into.
      syncer_(asynchronous_sync, 2 * batch_files_ + 64) {}

FilePublisher::~FilePublisher() { abandon(); }

std::string FilePublisher::temporary_name() {
  static constexpr char hex[] = "0123456789abcdef";
  std::uint64_t v = random_();
  std::string name(".wfx-");
  for (std::size_t i = 0; i < 12; ++i, v >>= 4) name += hex[v & 15];
  return name += ".tmp";
}

const FilePublisher::FolderRef* FilePublisher::cached_folder(const fs::path& folder) const {
  for (const FolderRef& f : folders_)
    if (f->path == folder.native()) return &f;
  return nullptr;
}

bool FilePublisher::waiting_at(const fs::path& path) const {
  if (pending_names_.empty()) return false;
  const fs::path folder = folder_of(path);
  struct stat st;
  if (const FolderRef* f = cached_folder(folder)) {
    st.st_dev = (*f)->dev;
    st.st_ino = (*f)->ino;
  } else if (::stat(folder.c_str(), &st) != 0) {
    return false;
  }
  return pending_names_.count(Identity{st.st_dev, st.st_ino, path.filename().string()}) != 0;
}

bool FilePublisher::taken(const fs::path& path) const { return exists_at(path) || waiting_at(path); }

FilePublisher::FolderRef FilePublisher::folder_for(const fs::path& folder, const fs::path& path) {
  if (const FolderRef* f = cached_folder(folder)) return *f;
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw IOError(path.string(), "cannot write", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw IOError(path.string(), "cannot write", errno);
  auto f = std::make_shared<Folder>(folder.native(), std::move(fd), st.st_dev, st.st_ino);
  folders_.push_back(f);
  return f;
}

void FilePublisher::forget_unused_folders() {
  std::erase_if(folders_, [](const FolderRef& f) { return f.use_count() == 1; });
}

Outcome FilePublisher::publish(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A NUL would end the path early at the system call and name another file.
  if (holds_nul(path.native()))
    throw FormatError({path.string()}, "file path contains a NUL character");
  if (taken(path)) return Outcome::existing;
  return publish_new(path, bytes);
}

bool FilePublisher::adopts_unnamed() const { return try_unnamed_ && proc_checked_; }

Outcome FilePublisher::publish_new(const fs::path& path, std::span<const std::uint8_t> bytes, Descriptor written) {
  if (holds_nul(path.native()))
    throw FormatError({path.string()}, "file path contains a NUL character");
  try {
    Pending p;
    p.folder = folder_for(folder_of(path), path);
    p.name = path.filename().string();
    p.path = path;
    if (written && adopts_unnamed()) {
      // Written beforehand, unnamed, in this folder (its device must be
      // the folder's for the link to work; anything else is written anew).
      struct stat st;
      if (::fstat(written.get(), &st) == 0 && st.st_dev == p.folder->dev)
        p.file = DurableFile(p.folder->fd, std::move(written));
    }
    written.reset();
    // Synchronous syncs wait for the whole batch's write-back at its end;
    // starting each file's write-back at once lets the disk work meanwhile.
    // (Asynchronous syncs write back in the kernel's workers instead, and
    // cost this process nothing.)
    if (!p.file && try_unnamed_ &&
        !DurableFile::create_unnamed(p.folder->fd, bytes, path, proc_checked_, !syncer_.asynchronous(), p.file))
      try_unnamed_ = false;
    if (!p.file) {
      if (swept_.insert({p.folder->dev, p.folder->ino}).second) remove_stale_temporaries(p.folder->fd);
      p.file = DurableFile::create_temporary(p.folder->fd, bytes, path, [this] { return temporary_name(); });
    }
    const Identity identity{p.folder->dev, p.folder->ino, p.name};
    try {
      pending_names_.insert(identity);
      pending_.push_back(std::move(p));
    } catch (...) {
      pending_names_.erase(identity);
      drop(p);
      throw;
    }
  } catch (...) {
    forget_unused_folders();
    throw;
  }

  if (batch_depth_ == 0) return flush_counting_taken() == 0 ? Outcome::written : Outcome::existing;
  if (pending_.size() >= batch_files_) advance();
  return Outcome::written;
}

void FilePublisher::drop(Pending& p) { p.file.drop(); }

void FilePublisher::folder_created(const fs::path& folder) {
  const fs::path parent = folder_of(folder);
  FolderRef f;
  try {
    f = folder_for(parent, parent);
  } catch (const IOError& e) {
    throw IOError(parent.string(), "cannot sync folder", e.code());
  }
  note_unsynced(f);
  if (batch_depth_ == 0) flush();
}

void FilePublisher::note_unsynced(const FolderRef& folder) {
  for (const FolderRef& u : unsynced_)
    if (u->dev == folder->dev && u->ino == folder->ino) return;
  unsynced_.push_back(folder);
}

void FilePublisher::begin_syncs() {
  if (pending_.empty() && unsynced_.empty()) return;
  std::vector<Syncer::Request> requests;
  requests.reserve(pending_.size() + unsynced_.size());
  for (const Pending& p : pending_)
    requests.push_back({&p.file.descriptor(), p.folder->dev, p.file.unnamed() ? Syncer::Kind::data : Syncer::Kind::data_alone});
  for (const FolderRef& f : unsynced_) requests.push_back({&f->fd, f->dev, Syncer::Kind::everything});
  syncer_.start(requests);
  syncing_ = std::move(pending_);
  pending_.clear();
  folder_syncs_ = std::move(unsynced_);
  unsynced_.clear();
}

std::size_t FilePublisher::complete_syncs(FirstError& error) {
  if (syncing_.empty() && folder_syncs_.empty()) return 0;
  std::vector<int> results = syncer_.wait();
  results.resize(syncing_.size() + folder_syncs_.size(), EIO);  // none missing, but never trust a count

  // The folders first: their syncs cover the names linked before they
  // were started, not the ones linked below. A folder that could not be
  // synced leaves the names in it in doubt: nothing more is named.
  for (std::size_t j = 0; j < folder_syncs_.size(); ++j)
    if (const int err = results[syncing_.size() + j]) error.note(err, folder_syncs_[j]->path);
  folder_syncs_.clear();
  if (error.code != 0) {
    drop_waiting(0);
    return 0;
  }

  // Then the files, in the order they were published; the first that
  // cannot be made durable or named ends the naming.
  std::size_t taken_meanwhile = 0;
  for (std::size_t i = 0; i < syncing_.size(); ++i) {
    Pending& p = syncing_[i];
    int err = results[i];  // a failed sync: its data may not be on disk, never named
    if (err == 0) err = p.file.link(p.name);
    if (err == 0) {
      pending_names_.erase(Identity{p.folder->dev, p.folder->ino, p.name});
      note_unsynced(p.folder);
      if (const int close_err = p.file.close()) {
        // The name was ours a moment ago; do not leave a doubtful file there.
        error.note(close_err, p.path.string());
        ::unlinkat(p.folder->fd.get(), p.name.c_str(), 0);
        drop_waiting(i + 1);
        return taken_meanwhile;
      }
      named_.push_back({p.path, false});
    } else if (err == EEXIST) {
      // Something appeared at the name since publish; it is left alone, as
      // if it had stood there when the file was asked for.
      ++taken_meanwhile;
      pending_names_.erase(Identity{p.folder->dev, p.folder->ino, p.name});
      drop(p);
      named_.push_back({p.path, true});
    } else {
      error.note(err, p.path.string());
      drop_waiting(i);
      return taken_meanwhile;
    }
  }
  syncing_.clear();
  return taken_meanwhile;
}

void FilePublisher::drop_waiting(std::size_t first_syncing) {
  for (std::size_t i = first_syncing; i < syncing_.size(); ++i) drop(syncing_[i]);
  for (Pending& p : pending_) drop(p);
  syncing_.clear();
  pending_.clear();
  pending_names_.clear();
}

void FilePublisher::abandon() {
  if (!syncing_.empty() || !folder_syncs_.empty()) syncer_.wait();
  for (Pending& p : syncing_) drop(p);
  for (Pending& p : pending_) drop(p);
  syncing_.clear();
  pending_.clear();
  folder_syncs_.clear();
  pending_names_.clear();
  forget_unused_folders();
}

void FilePublisher::advance() {
  FirstError error;
  try {
    complete_syncs(error);
    begin_syncs();
  } catch (...) {
    abandon();
    throw;
  }
  forget_unused_folders();
  error.raise();
}

void FilePublisher::flush() { flush_counting_taken(); }

std::size_t FilePublisher::flush_counting_taken() {
  // At most three rounds: the files already syncing are linked and the
  // waiting ones start; those are linked and their folders start; the
  // folders are done.
  FirstError error;
  std::size_t taken_meanwhile = 0;
  try {
    for (;;) {
      taken_meanwhile += complete_syncs(error);
      if (pending_.empty() && unsynced_.empty()) break;
      begin_syncs();
    }
  } catch (...) {
    abandon();  // whatever happens, the batch is over: every file linked or dropped
    throw;
  }
  forget_unused_folders();
  error.raise();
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
