// One file on its way to its name: written whole without a name (or under a
// hidden temporary name), then put in place under its final name, never
// over anything that stands there. It knows nothing of batches, syncs or
// lines: export/sync_batch.h makes its data durable before it is named.
//
// Where O_TMPFILE or /proc is missing, a file is written under a hidden
// temporary name in its target folder, .wfx-XXXXXXXXXXXX.tmp, locked with
// flock while it lives, fdatasynced on its own (never through syncfs, which
// is not trusted on the file systems that lack O_TMPFILE), then linked to
// its final name and unlinked (renameat2 RENAME_NOREPLACE for file systems
// without hard links; as a last resort, where neither exists, an lstat test
// and rename, which leaves a short window in which something that appears
// at the name would be replaced). A killed run can leave such temporaries
// behind; the first time a FileWriter writes into a folder this way it
// removes the temporaries there whose lock nobody holds any more, so a live
// run's temporaries are never taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/descriptor.h"

namespace wfx::publish {

// Hidden temporary names: .wfx-XXXXXXXXXXXX.tmp with 12 hexadecimal digits.
bool is_temporary_name(std::string_view name);

// An unnamed file (O_TMPFILE) in `folder` holding `bytes`: its descriptor,
// or none when that cannot be made (no such folder, no O_TMPFILE, a failed
// write; the caller then leaves the writing to the publisher). Safe on any
// thread: nothing is named, and the file vanishes with its descriptor.
Descriptor write_unnamed_file(const std::filesystem::path& folder, std::span<const std::uint8_t> bytes);

// Removes temporaries that a killed run left in the folder open as
// `folder`. A temporary whose lock can be taken has no live writer: the lock
// goes with the last descriptor, also when its process is killed.
void remove_stale_temporaries(const Descriptor& folder);

class DurableFile {
 public:
  // The folder, open as `folder`, must stay open while the file lives.
  DurableFile() = default;
  // Takes over an unnamed file made by write_unnamed_file in that folder.
  DurableFile(const Descriptor& folder, Descriptor unnamed) : folder_(&folder), fd_(std::move(unnamed)) {}

  // A new unnamed file in `folder` holding `bytes`; false (and nothing
  // made) where the file system or kernel offers none, or where /proc,
  // through which it is named, is missing (looked at once, while
  // `proc_checked` is false). `start_writeback` starts writing its data
  // back at once. Errors are IOError naming `path`.
  static bool create_unnamed(const Descriptor& folder, std::span<const std::uint8_t> bytes, const std::filesystem::path& path,
                             bool& proc_checked, bool start_writeback, DurableFile& out);
  // A new file under the hidden temporary name `temporary_name()` gives
  // (tried again on a clash), locked while it lives, holding `bytes`.
  template <class Names>
  static DurableFile create_temporary(const Descriptor& folder, std::span<const std::uint8_t> bytes,
                                      const std::filesystem::path& path, Names&& temporary_name) {
    for (int attempt = 0;; ++attempt) {
      DurableFile f;
      const int err = f.try_temporary(folder, temporary_name(), bytes, path);
      if (err == 0) return f;
      if (attempt >= 100) throw_write_error(path, err);
    }
  }

  explicit operator bool() const { return static_cast<bool>(fd_); }
  const Descriptor& descriptor() const { return fd_; }
  // Whether it has no name (it is synced through its data alone otherwise).
  bool unnamed() const { return temporary_.empty(); }
  // Puts it in place under `name` in its folder without replacing
  // anything: 0, EEXIST when something stands there, or another error.
  int link(const std::string& name);
  // Puts it (under its hidden temporary name) in place under `name`,
  // replacing what stands there in one step: 0 or the error number.
  int replace(const std::string& name);
  // Closes it once named: 0 or the error of close.
  int close() { return fd_.close(); }
  // Removes its temporary name, if any, and closes it: the file is gone.
  void drop();

 private:
  // 0 when made, else the error number; EEXIST and EAGAIN ask for another
  // name (other errors are raised).
  int try_temporary(const Descriptor& folder, const std::string& name, std::span<const std::uint8_t> bytes,
                    const std::filesystem::path& path);
  [[noreturn]] static void throw_write_error(const std::filesystem::path& path, int err);

  const Descriptor* folder_ = nullptr;  // borrowed from the caller
  Descriptor fd_;
  std::string temporary_;  // its hidden name, or empty when it has none
};

// How a run writes its files: unnamed where the file system and /proc allow
// it, else under hidden temporary names (from the first file that cannot be
// written unnamed on).
class FileWriter {
 public:
  explicit FileWriter(bool try_unnamed);

  // A new complete file holding `bytes`, to be named in `folder` (open as
  // such, on device `dev` with inode `ino`). `written`, when open, is an
  // unnamed file that already holds the bytes, made in that folder by
  // write_unnamed_file (maybe on another thread); it is taken over when
  // this writer names unnamed files, closed otherwise. A new unnamed
  // file's data are written back at once when `start_writeback()` says so
  // (asked only then). Errors are IOError naming `path`; nothing of the
  // file remains then.
  DurableFile write(const Descriptor& folder, dev_t dev, ino_t ino, std::span<const std::uint8_t> bytes,
                    const std::filesystem::path& path, Descriptor written,
                    const std::function<bool()>& start_writeback);
  // Whether `write` takes over files written beforehand.
  bool adopts_unnamed() const { return try_unnamed_ && proc_checked_; }

 private:
  std::string temporary_name();

  bool try_unnamed_;
  bool proc_checked_ = false;
  std::set<std::pair<dev_t, ino_t>> swept_;  // folders already cleared of stale temporaries
  std::mt19937_64 random_;
};

}  // namespace wfx::publish
