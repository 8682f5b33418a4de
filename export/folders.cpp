/*
 * Creates folders, keeps them open for reuse and answers whether a file name is still free. A name
 * counts as taken if it is on disk or among the reservations, so a waiting file blocks it early.
 * Opened folders are matched by spelling but reservations by device and inode, which `open` reads
 * once from the descriptor and stores for `reserve`, `release` and `reserved_at`.
 */
#include "export/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errors.h"

namespace wfx::publish {

namespace fs = std::filesystem;

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The error of a folder that cannot be made or opened for `path`. When a
// part of the folder that exists is not a folder (IMAGE_DIR names a file),
// the message says which, instead of the system's "Not a directory".
IOError folder_error(const fs::path& path, const fs::path& folder, const char* what, int err) {
  // Climbs to the nearest part that exists: for /data/file/x, where /data/file is a regular file,
  // it stops at /data/file and the message names that. A relative path may climb to an empty one,
  // hence the check after the loop.
  fs::path p = folder;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0 && p.has_relative_path()) p = p.parent_path();
  if ((err == ENOTDIR || err == EEXIST) && !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return IOError::with_code(path.string(), std::string(what) + " \"" + path.string() + "\": \"" + p.string() +
                                                 "\" is not a folder", err);
  return IOError(path.string(), what, err);
}

std::vector<fs::path> create_folders(const fs::path& folder) {
  std::vector<fs::path> missing;  // innermost first
  // Collected before anything is created, since afterwards new folders could not be told from old
  // ones.
  for (fs::path p = folder; !p.empty() && !exists_at(p);) {
    missing.push_back(p);
    fs::path up = p.parent_path();
    // The root is its own parent; climbing on would never end.
    if (up == p) break;
    p = std::move(up);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw folder_error(folder, folder, "cannot create folder", ec.value());
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (exists_at(*it)) made.push_back(*it);
  return made;
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

const FolderRef* Folders::cached(const fs::path& folder) const {
  for (const FolderRef& f : open_)
    if (f->path == folder.native()) return &f;
  return nullptr;
}

FolderRef Folders::open(const fs::path& folder, const fs::path& path) {
  if (const FolderRef* f = cached(folder)) return *f;
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw folder_error(path, folder, "cannot write", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw IOError(path.string(), "cannot write", errno);
  auto f = std::make_shared<OpenFolder>(folder.native(), std::move(fd), st.st_dev, st.st_ino);
  open_.push_back(f);
  return f;
}

void Folders::forget_unused() {
  // A count of 1 means that only `open_` still holds the folder.
  std::erase_if(open_, [](const FolderRef& f) { return f.use_count() == 1; });
}

void Folders::reserve(const OpenFolder& folder, const std::string& name) {
  reserved_.insert(Identity{folder.dev, folder.ino, name});
}

void Folders::release(const OpenFolder& folder, const std::string& name) {
  reserved_.erase(Identity{folder.dev, folder.ino, name});
}

bool Folders::reserved_at(const fs::path& path) const {
  // With nothing reserved, no system call is needed.
  if (reserved_.empty()) return false;
  const fs::path folder = folder_of(path);
  struct stat st;
  if (const FolderRef* f = cached(folder)) {
    st.st_dev = (*f)->dev;
    st.st_ino = (*f)->ino;
  } else if (::stat(folder.c_str(), &st) != 0) {
    // Reservations are made on opened folders, so a folder that cannot be looked up is treated as
    // having none.
    return false;
  }
  return reserved_.count(Identity{st.st_dev, st.st_ino, path.filename().string()}) != 0;
}

bool Folders::taken(const fs::path& path) const { return exists_at(path) || reserved_at(path); }

}  // namespace wfx::publish
