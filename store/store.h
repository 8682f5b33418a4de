// The durable store: puts a file under its name only once its bytes and its
// folder entry are on disk, never half-written, never over anything unless
// asked to. A run that stops part-way (killed, crashed, power cut) leaves a
// whole file or none at each name, so a later run that finds a name taken
// can trust what is there.
//
// Every call goes through the run's FileSystem (store/file_system.h), and
// every result is checked: errors are IOError "cannot write" (or "cannot
// create folder", "cannot sync folder") naming the file or folder, with the
// system's words.
//
// Two ways in:
//
//  - Whole files (`put`, the TIFF files): the bytes are in memory. The file
//    is made and named by the first of an ordered list of ways that the
//    system does not refuse, remembered for the run: unnamed (O_TMPFILE)
//    and linked by its descriptor, else through /proc/self/fd; else under a
//    hidden locked temporary name, linked, else renamed without replacing,
//    else looked at and renamed. It then waits in the store's one queue.
//    Files are synced a batch at a time: when a batch is full, each file's
//    sync is started (an asynchronous sync in the kernel, io_uring or Linux
//    AIO; one the kernel does not take, or that is not worth a context, is
//    carried out at once), and collected a batch later, while the caller
//    computes the next files; once a file's data are durable it is named
//    (never replacing anything) and its folder is synced with the next
//    stage. `take_stored` reports each
//    file in the order put: stored, or found taken meanwhile (something
//    else appeared at its name, a file put before it at the same name
//    included; the file is dropped). The first file that
//    cannot be made durable or named ends the queue: it and every file
//    behind it are dropped and never reported, and its error is raised.
//    A file may also be written beforehand, on any thread, unnamed into its
//    folder (`write_unnamed`, an UnnamedFile that vanishes if dropped), and
//    handed to `put`, which then only queues it.
//
//  - Files the caller writes itself (`create` and `publish`, the
//    containers): `create` hands out a durable file, a hidden locked
//    temporary in the target's folder, whose descriptor the caller writes
//    and reads through the same FileSystem (or whose temporary path a
//    library opens). `publish` syncs its bytes, puts it under its name (
//    replacing what stands there only with Replace::allowed), and syncs the
//    folder, with the queue's waiting files, before it returns.
//
// Temporaries: .wfx-XXXXXXXXXXXX.tmp (12 hexadecimal digits), locked with
// flock while their writer lives. The first time a run writes into a
// folder (`sweep`, and before the first named temporary there), the store
// removes the temporaries there whose lock nobody holds any more: a killed
// or failed run's, never a live one's.
//
// Folders: `make_folders` makes a folder with its missing ancestors; the
// entries of the folders it made are synced with the next stage of the
// queue (and before any `publish` returns), so a folder is as durable as
// the files in it.
//
// Descriptors: unnamed files held outside the queue (Options::held_files)
// are set aside first, when they fit beside a reserve of 64 (else none is
// written beforehand); the queue holds at most two batches' files open, so
// a batch is at most half of what remains (less the reserve).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor.h"
#include "common/errors.h"
#include "store/file_system.h"

namespace wfx::store {

// Hidden temporary names: .wfx-XXXXXXXXXXXX.tmp with 12 hexadecimal digits.
bool is_temporary_name(std::string_view name);

// The folder part of `path`, "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& path);

enum class Replace { never, allowed };

// A file `put` or `publish` left the store's care with, reported in order.
struct Stored {
  std::uint64_t tag = 0;             // the caller's, given to put
  std::filesystem::path path;        // as given to put
  bool taken_meanwhile = false;      // something else stood at its name; the file was dropped
};

// A whole file written unnamed (O_TMPFILE) into the folder it is to be
// named in: no name leads to it, so it vanishes when dropped. Only `put`
// reads it.
class UnnamedFile {
 public:
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  friend class Store;
  Descriptor fd_;
};

class Store {
 public:
  static constexpr std::size_t kBatchFiles = 256;
  struct Options {
    std::size_t batch_files = kBatchFiles;  // files per batch (lowered to the descriptor budget)
    bool make_folders = false;              // `put` makes a file's folder, with its parents, when missing
    // How many UnnamedFiles may be held at once outside the queue (0: none
    // is written beforehand).
    std::size_t held_files = 0;
  };

  Store(FileSystem& fs, Options options);
  explicit Store(FileSystem& fs) : Store(fs, Options{}) {}
  // Files still waiting are dropped, not named: a store that goes away
  // without `flush` was abandoned by an error.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  FileSystem& fs() const;

  // --- Folders -------------------------------------------------------------
  // Makes `folder` with its missing ancestors (nothing when it stands);
  // their entries become durable with the next stage. Raises IOError
  // "cannot create folder".
  void make_folders(const std::filesystem::path& folder);
  // Removes the temporaries nobody holds in `folder`, once per run and
  // folder (nothing when it cannot be read).
  void sweep(const std::filesystem::path& folder);
  // Whether anything at all stands at `path` (a file, a folder, a link).
  // A waiting file does not count: a second file put at its name is found
  // taken when its turn comes.
  bool taken(const std::filesystem::path& path) const;
  // The error of a folder that cannot be made or opened, for `path` (the
  // file or folder that was to be written): IOError "<what> \"<path>\":
  // <the system's words>", or, when a part of `folder` that exists is not a
  // folder (an images folder that names a file), "...: \"<that part>\" is
  // not a folder".
  IOError folder_error(const std::filesystem::path& path, const std::filesystem::path& folder, const char* what,
                       int err) const;
  // The longest file name the folder at `path` (or the nearest existing one
  // above it) allows; 255 when none can tell.
  std::size_t name_max(const std::filesystem::path& path) const;

  // --- Whole files -----------------------------------------------------------
  // Any thread: `bytes` written as an unnamed file in the folder of
  // `path`, to be put at `path` (whose name the caller found free with
  // `taken`); none when it cannot be (no such folder yet, no O_TMPFILE, a
  // failed call, no held files allowed): `put` then writes the file
  // itself. Nothing is named.
  UnnamedFile write_unnamed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) const;
  // Writes `bytes` as a new file for `path`, whose name the caller found
  // free with `taken`; it waits in the queue, reported by
  // take_stored with `tag`. `written`, when it holds a file, is that of
  // write_unnamed with these bytes in this folder: it is queued as it is
  // (or dropped, and the bytes written anew, once unnamed files turn out
  // not to work here). Its folder is made first when it is missing
  // and Options::make_folders says so (so that a folder removed while no
  // file waited in it is made again).
  // Raises IOError naming `path` (nothing of the file remains then).
  void put(std::filesystem::path path, std::span<const std::uint8_t> bytes, std::uint64_t tag,
           UnnamedFile written = {});
  // The files that left the queue since the last call, in order.
  std::vector<Stored> take_stored();
  // Files put and neither named nor dropped.
  std::size_t waiting() const;
  // The tag of the oldest file put and not stored: waiting, or dropped by a
  // failure (after which nothing more is stored); none when every file put
  // is stored.
  std::optional<std::uint64_t> unstored() const;
  // Makes every waiting file durable and named, and every folder concerned
  // synced; raises the first failure (the files behind it dropped). Nothing
  // waits afterwards, whether it returns or raises.
  void flush();

  // --- Files the caller writes -------------------------------------------
  class File {
   public:
    File();
    ~File();  // a file never published goes with its temporary
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    explicit operator bool() const;
    // Open for reading and writing, through the store's FileSystem.
    const Descriptor& descriptor() const;
    // Its temporary's path, for a library that opens files by name.
    const std::filesystem::path& temporary_path() const;
    // Where it goes.
    const std::filesystem::path& path() const;

   private:
    friend class Store;
    struct State;
    std::unique_ptr<State> state_;
  };
  // A new, empty durable file to be put at `path`; its folder must exist.
  File create(const std::filesystem::path& path);
  // Syncs the file, puts it at its name (replacing what stands there with
  // Replace::allowed, else only where nothing does) and syncs its folder
  // with every waiting file and folder. Returns false when something stood
  // at the name and `replace` is never (the file is then dropped). Raises
  // IOError naming the path; the temporary is gone then.
  bool publish(File file, Replace replace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wfx::store
