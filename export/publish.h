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
//   3. Flush, once per batch: the data of all waiting files is made durable
//      with one syncfs per file system (one journal commit and one cache
//      flush for the whole batch, instead of one per file), and only then
//      is each file linked to its final name (linkat of /proc/self/fd/N).
//   4. The names. A syncfs commits every change the file system holds, so
//      the names linked at one flush, and the folders created before it,
//      become durable with the next flush's syncfs: one sync per batch, not
//      two. The last flush of a batch then fsyncs, once each, the folders
//      still holding names that no syncfs has covered (those that received
//      files, and the parents of new folders), before the batch returns.
// Each file is written with its write-back started at once
// (sync_file_range), so the disk works while the next events are computed
// and the syncfs finds little left to wait for.
// The link step fails when anything already stands at the final name (a
// file, a folder, a symbolic link, dangling or not), so nothing is ever
// replaced and nothing is written through a link.
//
// Where O_TMPFILE or /proc is missing, a file is written under a hidden
// temporary name in its target folder, .wfx-XXXXXXXXXXXX.tmp, locked with
// flock while it lives, fdatasynced one by one at the flush (syncfs is not
// trusted on the file systems that lack O_TMPFILE), then linked to its final
// name and unlinked (renameat2 RENAME_NOREPLACE for file systems without
// hard links; as a last resort, where neither exists, an lstat test and
// rename, which leaves a short window in which something that appears at
// the name would be replaced). A killed run can leave such temporaries
// behind; the first time a publisher writes into a folder this way it
// removes the temporaries there whose lock nobody holds any more, so a live
// run's temporaries are never taken.
//
// Batches. Inside a batch (see Batch), files wait until the batch holds
// kBatchFiles of them, or until the batch ends; outside a batch every file
// is flushed at once, so that it stands at its name when publish returns.
// A batch that ends by an exception still flushes the files that were
// completed before it; a file whose writing failed was never added.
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
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace wfx::publish {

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
  // Files that wait in one batch. Each holds a descriptor until the flush,
  // so this also bounds the descriptors a batch holds (plus one per
  // folder); it is lowered where the process may open fewer files. Each
  // sync costs a journal commit and a cache flush of the device, and the
  // data of a batch is written while the next events are computed, so
  // larger batches cost less: 256 typical files are about 40 MB.
  static constexpr std::size_t kBatchFiles = 256;

  explicit FilePublisher(Strategy strategy = Strategy::automatic, std::size_t batch_files = kBatchFiles);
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

  // Whether `path` is taken: something stands there, or a waiting file
  // will get that name.
  bool taken(const std::filesystem::path& path) const;

  // Tells the publisher that `folder` was just created, so that the entry
  // for it in its parent is durable when the batch ends (outside a batch:
  // at once).
  void folder_created(const std::filesystem::path& folder);

  // Makes every waiting file durable, links it into place and syncs the
  // folders concerned. Throws IOError on the first failure, after doing
  // all it could for the other files; a file whose data could not be made
  // durable is dropped, never linked.
  void flush();

  std::size_t waiting() const { return pending_.size(); }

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
  // A folder used in the current batch, held open for O_TMPFILE, linkat
  // and fsync relative to it.
  struct Folder {
    std::string path;  // as spelled by the caller ("." for none)
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A folder whose entries changed (a name linked, a folder created) and
  // are not known to be durable yet.
  struct UnsyncedFolder {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A complete file waiting for its name.
  struct Pending {
    int fd = -1;
    std::size_t folder = 0;  // index into folders_
    std::string name;        // final file name within the folder
    std::string temporary;   // its temporary name, or empty when it has none
    std::filesystem::path path;  // for messages
  };
  using Identity = std::tuple<dev_t, ino_t, std::string>;

  std::size_t folder_for(const std::filesystem::path& folder, const std::filesystem::path& path);
  bool waiting_at(const std::filesystem::path& path) const;
  bool write_unnamed(std::size_t folder, const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     Pending& out);
  void write_named(std::size_t folder, const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                   Pending& out);
  void remove_stale_temporaries(const Folder& folder);
  void drop(Pending& p);
  // Links one waiting file. Returns 0, EEXIST when the name was taken in
  // the meantime (the file is then dropped), or another error number.
  int link_into_place(Pending& p);
  std::string temporary_name();
  void note_unsynced(const std::string& path, dev_t dev, ino_t ino);
  // Flushes and returns how many waiting files found their name taken in
  // the meantime (nothing replaced; the file is dropped). Only a `final`
  // flush leaves every changed folder synced.
  std::size_t flush_counting_taken(bool final);

  bool try_unnamed_;
  bool proc_checked_ = false;
  std::size_t batch_files_;
  int batch_depth_ = 0;
  std::vector<Folder> folders_;
  std::vector<Pending> pending_;
  std::set<Identity> pending_names_;
  std::vector<UnsyncedFolder> unsynced_;
  std::set<std::pair<dev_t, ino_t>> swept_;        // folders already cleared of stale temporaries
  std::mt19937_64 random_;
};

}  // namespace wfx::publish
