// The folders that files are written into, and the names this run has
// promised to files that do not stand there yet.
//
// Folder cache. A folder is opened once and its descriptor shared by every
// file written into it and every sync of its entries (O_TMPFILE, linkat and
// fsync all work relative to it); a folder nobody holds any more is closed
// by `forget_unused`. Folders are found again by their spelling, which is
// how a run asks for them: one spelling per bucket folder.
//
// Reservations. A file that waits for its name (its bytes not yet durable)
// already counts as standing at that name, so that a second request for the
// same name finds it "existing" just as it would once the file is named.
// Reservations are keyed by the folder's identity (device and inode) and the
// file name, so two spellings of one folder are one folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/descriptor.h"

namespace wfx::publish {

// True when anything at all is at `path`: file, folder, symbolic link
// (dangling included), device. Never follows a final link.
bool exists_at(const std::filesystem::path& path);

// Makes `folder` with its missing ancestors and returns the folders made,
// outermost first, so that the caller can make each one's entry durable
// in its parent. Raises IOError "cannot create folder".
std::vector<std::filesystem::path> create_folders(const std::filesystem::path& folder);

// The folder part of `path`, "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& path);

// An open folder, shared by whoever writes into it or syncs it.
struct OpenFolder {
  OpenFolder(std::string p, Descriptor f, dev_t d, ino_t i) : path(std::move(p)), fd(std::move(f)), dev(d), ino(i) {}
  std::string path;  // as spelled by the caller ("." for none)
  Descriptor fd;
  dev_t dev;
  ino_t ino;
};
using FolderRef = std::shared_ptr<OpenFolder>;

class Folders {
 public:
  // The folder spelled `folder`, opened now or earlier. Errors are IOError
  // "cannot write" naming `path` (the file that was to go there).
  FolderRef open(const std::filesystem::path& folder, const std::filesystem::path& path);
  // Closes the folders that nothing else holds.
  void forget_unused();

  // Promises `name` in `folder` to a waiting file, or gives it back.
  void reserve(const OpenFolder& folder, const std::string& name);
  void release(const OpenFolder& folder, const std::string& name);
  void release_all() { reserved_.clear(); }

  // Whether `path` is taken: something stands there, or it is reserved.
  bool taken(const std::filesystem::path& path) const;

 private:
  using Identity = std::tuple<dev_t, ino_t, std::string>;
  const FolderRef* cached(const std::filesystem::path& folder) const;
  bool reserved_at(const std::filesystem::path& path) const;

  std::vector<FolderRef> open_;  // for reuse by spelling
  std::set<Identity> reserved_;
};

}  // namespace wfx::publish
