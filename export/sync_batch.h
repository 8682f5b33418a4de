// The syncs of a batch of finished files, and their names given in order.
//
// Files come in complete (written unnamed, or under a hidden temporary
// name) and wait in the filling stage. `advance` moves the batch on by one
// stage:
//   1. the syncs started by the last `advance` are collected: the folders'
//      syncs first, then each file's, in the order the files were added;
//      each file whose data is durable is put in place under its name, and
//      its folder noted for a sync of its entries;
//   2. one sync per waiting file, and one fsync per folder whose entries
//      changed, are started together (export/syncer.h: the kernel carries
//      them out while the caller goes on computing the next events).
// So a file is named one stage after its sync started, and its folder's
// entries are synced one stage after that. `flush` advances until nothing
// waits: every file named or dropped, every folder concerned synced.
//
// Outcomes in order. For each file the batch reports, in the order the
// files were added, that it was named or that something else took its name
// meanwhile (the file is then dropped, as nothing is ever replaced). The
// first file that cannot be made durable or named ends the naming: it and
// every file behind it are dropped and never reported, and the error is
// raised once all that can be done is done (IOError "cannot write" naming
// the file, or the folder whose sync failed). A file is never named unless
// its data are durable.
//
// The batch knows nothing of lines, name reservations or how its files
// were written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "export/durable_file.h"
#include "export/folders.h"
#include "export/syncer.h"

namespace wfx::publish {

class SyncBatch {
 public:
  // A file that left the batch's care, named or found taken meanwhile.
  struct Outcome {
    std::filesystem::path path;
    FolderRef folder;
    std::string name;
    bool taken_meanwhile = false;  // something else stood at its name; the file was dropped
  };

  // `files_per_stage` is how many files one stage holds at most (the
  // caller advances when it is full); `asynchronous` false carries every
  // sync out synchronously, one syncfs per file system and stage for
  // unnamed files (the fallback where the kernel offers no asynchronous
  // sync; tests cover it this way).
  SyncBatch(std::size_t files_per_stage, bool asynchronous);
  // Files still waiting are dropped, not named.
  ~SyncBatch();
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  // Adds a complete file to be named `name` in `folder` (`path` for
  // messages and the report). On an error the file is dropped.
  void add(DurableFile file, FolderRef folder, std::string name, std::filesystem::path path);
  // Notes that `folder`'s entries changed (a folder was made in it), so
  // that they are synced with the next stage.
  void folder_changed(const FolderRef& folder);

  // Files in the filling stage (their syncs not started).
  std::size_t filling() const { return pending_.size(); }
  // Files added and neither named nor dropped.
  std::size_t waiting() const { return pending_.size() + syncing_.size(); }
  // Whether the syncs run while the caller goes on.
  bool asynchronous() { return syncer_.asynchronous(); }

  // One stage on, as above. Raises the first error.
  void advance();
  // Advances until nothing waits. Raises the first error.
  void flush();
  // Drops every file not yet named, after waiting for syncs in flight.
  void abandon();

  // The files named or found taken since the last call, in order.
  std::vector<Outcome> take_outcomes() { return std::exchange(outcomes_, {}); }

 private:
  struct Waiting {
    DurableFile file;
    FolderRef folder;
    std::string name;            // final file name within the folder
    std::filesystem::path path;  // for messages and the report
  };
  // The first error of a stage, raised once everything possible is done.
  struct FirstError {
    int code = 0;
    std::string path;
    void note(int err, const std::string& p);
    void raise() const;
  };

  // Starts the syncs of the filling stage and of the folders whose entries
  // changed; they become `syncing_` and `folder_syncs_`.
  void begin_syncs();
  // Collects the syncs started last and names every file now durable.
  void complete_syncs(FirstError& error);
  // Drops the files not yet named from syncing_[first_syncing] on; their
  // syncs, if any, have been collected.
  void drop_waiting(std::size_t first_syncing);

  std::vector<Waiting> pending_;          // written; syncs not started
  std::vector<Waiting> syncing_;          // syncs started
  std::vector<FolderRef> unsynced_;       // entries changed, fsync not started
  std::vector<FolderRef> folder_syncs_;   // fsync started, after syncing_'s syncs
  std::vector<Outcome> outcomes_;
  Syncer syncer_;
};

}  // namespace wfx::publish
