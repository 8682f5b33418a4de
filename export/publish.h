// Putting a finished file at its final name: never half-written, never
// before its bytes are on disk, and never over something else.
//
// A file gets its final name only once it is complete and durable. A run
// that stops part-way (killed, crashed, power cut) therefore leaves either a
// whole file or none at each name, and a later run that finds the name taken
// can trust what is there: it skips it as finished.
//
// How a file is written:
//   1. open(folder, O_TMPFILE): the file has no name while it is written.
//      A crash at any moment leaves nothing behind; the kernel frees the
//      inode with the last descriptor.
//   2. The descriptor stays open; the file waits in the publisher's batch.
//   3. When the batch is full, one fdatasync per file is started for the
//      whole batch at once (see syncer.h: the kernel carries them out
//      while the next batch's events are computed), and the batch moves on
//      to wait for its syncs while the next batch fills.
//   4. When that next batch is full in turn, the syncs of the earlier one
//      are collected and each file whose data is durable is linked to its
//      final name (linkat of /proc/self/fd/N). Its folder's entries are
//      synced (fsync, started with the next batch's syncs, collected a
//      batch later).
//   5. The last flush of a batch does all that is still open and waits for
//      it: every file linked, and every folder that received a name, or a
//      new folder, synced before the batch returns.
// So the disk writes and the syncs overlap the computing, and a name only
// ever appears for a file whose bytes are on disk.
//
// The link step fails when anything already stands at the final name (a
// file, a folder, a symbolic link, dangling or not), so nothing is ever
// replaced and nothing is written through a link.
//
// Where O_TMPFILE or /proc is missing, a file is written under a hidden
// temporary name in its target folder, .wfx-XXXXXXXXXXXX.tmp, locked with
// flock while it lives, fdatasynced on its own (never through syncfs, which
// is not trusted on the file systems that lack O_TMPFILE), then linked to its final
// name and unlinked (renameat2 RENAME_NOREPLACE for file systems without
// hard links; as a last resort, where neither exists, an lstat test and
// rename, which leaves a short window in which something that appears at
// the name would be replaced). A killed run can leave such temporaries
// behind; the first time a publisher writes into a folder this way it
// removes the temporaries there whose lock nobody holds any more, so a live
// run's temporaries are never taken.
//
// Batches. Inside a batch (see Batch), files wait until kBatchFiles of them
// are written, and then until the next kBatchFiles are (or until the batch
// ends); outside a batch every file is flushed at once, so that it stands
// at its name when publish returns.
// A batch that ends by an exception still flushes the files that were
// completed before it; a file whose writing failed was never added.
//
// Outcomes in order. The publisher prints nothing: it reports each file it
// has named, in the order the files were published, through `take_named`
// (with the files whose name something else took while they waited, which
// are dropped, not replaced). When naming a file fails, the files published
// after it are dropped and never reported, so a caller that holds its lines
// until their files are reported ends its output exactly where a
// one-file-at-a-time run would have ended.
//
// Exact "existing" semantics with waiting files: the name of a waiting file
// counts as taken, as if the file had been linked already. Waiting names are
// compared by the folder's identity (device and inode) and the file name,
// so two spellings of one folder are one folder. Should something appear at
// a waiting file's name before the flush (another run, not coordinated with
// this one), the link finds it there: it is left alone and the waiting file
// dropped, as nothing is ever replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "export/durable_file.h"
#include "export/syncer.h"

namespace wfx::publish {

// A file that left the publisher's care, reported in publishing order.
struct Named {
  std::filesystem::path path;
  bool taken_meanwhile = false;  // something else stood at its name; the file was dropped
};

enum class Outcome {
  written,   // the file stands, or will stand when its batch is flushed, at its final name
  existing,  // something already stood at the final name; nothing written
};

// True when anything at all is at `path`: file, folder, symbolic link
// (dangling included), device. Never follows a final link.
bool exists_at(const std::filesystem::path& path);

class FilePublisher {
 public:
  enum class Strategy { automatic, named_temporary };
  // Files written before their syncs are started together. Each file
  // holds a descriptor until it is linked, two batches' worth at most, so
  // the caller lowers this where the process may open fewer files. The
  // syncs of one batch run while the next is computed; 256 typical files
  // are about 40 MB.
  static constexpr std::size_t kBatchFiles = 256;

  // `asynchronous_sync` false carries every sync out synchronously, one
  // syncfs per file system and batch for unnamed files (the fallback where
  // the kernel offers no asynchronous sync; tests cover it this way).
  explicit FilePublisher(Strategy strategy = Strategy::automatic, std::size_t batch_files = kBatchFiles,
                         bool asynchronous_sync = true);
  // Waiting files are dropped, not published: a publisher that goes away
  // without a flush was abandoned by an error that the batch did not see.
  ~FilePublisher();
  FilePublisher(const FilePublisher&) = delete;
  FilePublisher& operator=(const FilePublisher&) = delete;

  // Writes `bytes` as a new file for `path`. Returns `existing` when the
  // name is taken (by anything on disk or by a waiting file), in which case
  // nothing at `path` is touched. Inside a batch the file waits; outside
  // one it is flushed before publish returns. Errors are IOError naming
  // `path`; the failing file is not kept and no temporary of it remains.
  Outcome publish(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
  // The same for a caller that has just found the name free with `taken`.
  // Should something appear at its name before it is linked (another run,
  // not coordinated with this one), the file is reported taken meanwhile.
  // `written`, when open, is an unnamed file that already holds the bytes,
  // made in the path's folder by write_unnamed_file (maybe on another
  // thread); it is taken over when the publisher names unnamed files,
  // closed otherwise.
  Outcome publish_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      Descriptor written = {});
  // Whether publish_new takes over files written beforehand.
  bool adopts_unnamed() const;

  // The files named (or found taken meanwhile) since the last call, in the
  // order they were published.
  std::vector<Named> take_named() { return std::exchange(named_, {}); }

  // Whether `path` is taken: something stands there, or a waiting file
  // will get that name.
  bool taken(const std::filesystem::path& path) const;

  // Tells the publisher that `folder` was just created, so that the entry
  // for it in its parent is durable when the batch ends (outside a batch:
  // at once).
  void folder_created(const std::filesystem::path& folder);

  // Makes every waiting file durable, links it into place and syncs the
  // folders concerned. Throws IOError on the first failure: files are
  // linked in the order they were published, and the files after a file
  // that cannot be made durable or named are dropped and not reported;
  // folders whose entries changed are still synced before the error
  // leaves. A file is never linked unless its data are durable.
  void flush();

  // Files written and not yet linked (nor dropped).
  std::size_t waiting() const { return pending_.size() + syncing_.size(); }

  // The scope of a batch. `finish` flushes and may throw; a Batch that goes
  // away without `finish` (an exception is on its way) still flushes the
  // waiting files but swallows a flush error, so that the first error is
  // the one reported.
  class Batch {
   public:
    explicit Batch(FilePublisher& publisher);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void finish();

   private:
    FilePublisher& publisher_;
    bool open_ = true;
  };

 private:
  // A folder that files are written into or whose entries changed, held
  // open for O_TMPFILE, linkat and fsync relative to it; closed when the
  // last file or sync that needs it is done.
  struct Folder {
    Folder(std::string p, Descriptor f, dev_t d, ino_t i) : path(std::move(p)), fd(std::move(f)), dev(d), ino(i) {}
    std::string path;  // as spelled by the caller ("." for none)
    Descriptor fd;
    dev_t dev;
    ino_t ino;
  };
  using FolderRef = std::shared_ptr<Folder>;
  // A complete file waiting for its name.
  struct Pending {
    DurableFile file;
    FolderRef folder;
    std::string name;            // final file name within the folder
    std::filesystem::path path;  // for messages and the report
  };
  using Identity = std::tuple<dev_t, ino_t, std::string>;
  // The first error of a flush, thrown once everything possible is done.
  struct FirstError {
    int code = 0;
    std::string path;
    void note(int err, const std::string& p);
    void raise() const;
  };

  FolderRef folder_for(const std::filesystem::path& folder, const std::filesystem::path& path);
  // The open folder spelled `folder`, or null.
  const FolderRef* cached_folder(const std::filesystem::path& folder) const;
  bool waiting_at(const std::filesystem::path& path) const;
  void drop(Pending& p);
  std::string temporary_name();
  void note_unsynced(const FolderRef& folder);
  // Starts the syncs of the waiting files and of the folders whose
  // entries changed; they become `syncing_` and `folder_syncs_`.
  void begin_syncs();
  // Collects the syncs started last, links every file now durable, and
  // returns how many found their name taken in the meantime (nothing is
  // replaced; such a file is dropped).
  std::size_t complete_syncs(FirstError& error);
  // The full batch: the earlier batch completed, this one's syncs begun.
  void advance();
  // Everything completed; returns the names found taken, as above.
  std::size_t flush_counting_taken();
  // Drops every file not yet linked, after waiting for syncs in flight.
  void abandon();
  // Drops the files not yet linked; their syncs, if any, have been
  // collected.
  void drop_waiting(std::size_t first_syncing);
  void forget_unused_folders();

  bool try_unnamed_;
  bool proc_checked_ = false;
  std::size_t batch_files_;
  int batch_depth_ = 0;
  std::vector<FolderRef> folders_;        // open folders, for reuse by path
  std::vector<Pending> pending_;          // written; syncs not started
  std::vector<Pending> syncing_;          // syncs started
  std::vector<FolderRef> unsynced_;       // entries changed, fsync not started
  std::vector<FolderRef> folder_syncs_;   // fsync started, after syncing_'s syncs
  std::set<Identity> pending_names_;      // final names of pending_ and syncing_
  std::set<std::pair<dev_t, ino_t>> swept_;  // folders already cleared of stale temporaries
  std::mt19937_64 random_;
  std::vector<Named> named_;  // reported by take_named
  Syncer syncer_;
};

}  // namespace wfx::publish
