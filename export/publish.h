// Putting a finished file at its final name: never half-written, never
// before its bytes are on disk, and never over something else.
//
// A file gets its final name only once it is complete and durable. A run
// that stops part-way (killed, crashed, power cut) therefore leaves either a
// whole file or none at each name, and a later run that finds the name taken
// can trust what is there: it skips it as finished.
//
// The publisher only joins the parts that do the work:
//   - Folders (export/folders.h): each target folder opened once, and the
//     names promised to files that wait;
//   - FileWriter (export/durable_file.h): each file written complete,
//     unnamed (O_TMPFILE) where it can be, else under a hidden temporary
//     name;
//   - SyncBatch (export/sync_batch.h): the files' syncs, started a batch at
//     a time while the next batch is computed, and their names given in
//     order once their data are durable.
// It prints nothing and carries no lines: it reports each file it has
// named, in the order the files were published, through `take_named` (with
// the files whose name something else took while they waited, which are
// dropped, not replaced). When naming a file fails, the files published
// after it are dropped and never reported, so a caller that holds its lines
// until their files are reported ends its output exactly where a
// one-file-at-a-time run would have ended.
//
// The link step fails when anything already stands at the final name (a
// file, a folder, a symbolic link, dangling or not), so nothing is ever
// replaced and nothing is written through a link.
//
// Batches. Inside a batch (see Batch), files wait until kBatchFiles of them
// are written, and then until the next kBatchFiles are (or until the batch
// ends); outside a batch every file is flushed at once, so that it stands
// at its name when publish returns.
// A batch that ends by an exception still flushes the files that were
// completed before it; a file whose writing failed was never added.
//
// Exact "existing" semantics with waiting files: the name of a waiting file
// counts as taken, as if the file had been linked already. Should something
// appear at a waiting file's name before the flush (another run, not
// coordinated with this one), the link finds it there: it is left alone and
// the waiting file dropped, as nothing is ever replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "export/durable_file.h"
#include "export/folders.h"
#include "export/sync_batch.h"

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
  ~FilePublisher() = default;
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
  bool adopts_unnamed() const { return writer_.adopts_unnamed(); }

  // The files named (or found taken meanwhile) since the last call, in the
  // order they were published.
  std::vector<Named> take_named() { return std::exchange(named_, {}); }

  // Whether `path` is taken: something stands there, or a waiting file
  // will get that name.
  bool taken(const std::filesystem::path& path) const { return folders_.taken(path); }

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
  std::size_t waiting() const { return batch_.waiting(); }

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
  // Runs a step of the sync batch, then takes its outcomes: the names of
  // the files that left it are no longer promised, and the folders nothing
  // holds any more are closed. Also when the step throws.
  template <class Step>
  void run(Step step);
  void collect();
  // The full batch: its syncs begun, the earlier batch named.
  void advance();
  // Everything named; returns how many names were found taken meanwhile.
  std::size_t flush_counting_taken();

  std::size_t batch_files_;
  int batch_depth_ = 0;
  Folders folders_;
  FileWriter writer_;
  SyncBatch batch_;
  std::vector<Named> named_;  // reported by take_named
};

}  // namespace wfx::publish
