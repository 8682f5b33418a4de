#include "export/sync_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"

namespace wfx::publish {

void SyncBatch::FirstError::note(int err, const std::string& p) {
  if (code != 0) return;
  code = err;
  path = p;
}

void SyncBatch::FirstError::raise() const {
  if (code != 0) throw IOError(path, "cannot write", code);
}

SyncBatch::SyncBatch(std::size_t files_per_stage, bool asynchronous)
    // One start holds a stage's files and the folders they went into.
    : syncer_(asynchronous, 2 * std::max<std::size_t>(files_per_stage, 1) + 64) {}

SyncBatch::~SyncBatch() { abandon(); }

void SyncBatch::add(DurableFile file, FolderRef folder, std::string name, std::filesystem::path path) {
  Waiting w{std::move(file), std::move(folder), std::move(name), std::move(path)};
  try {
    pending_.push_back(std::move(w));
  } catch (...) {
    w.file.drop();  // still here: a failed push_back moves nothing
    throw;
  }
}

void SyncBatch::folder_changed(const FolderRef& folder) {
  for (const FolderRef& u : unsynced_)
    if (u->dev == folder->dev && u->ino == folder->ino) return;
  unsynced_.push_back(folder);
}

void SyncBatch::begin_syncs() {
  if (pending_.empty() && unsynced_.empty()) return;
  std::vector<Syncer::Request> requests;
  requests.reserve(pending_.size() + unsynced_.size());
  for (const Waiting& w : pending_)
    requests.push_back({&w.file.descriptor(), w.folder->dev, w.file.unnamed() ? Syncer::Kind::data : Syncer::Kind::data_alone});
  for (const FolderRef& f : unsynced_) requests.push_back({&f->fd, f->dev, Syncer::Kind::everything});
  syncer_.start(requests);
  syncing_ = std::move(pending_);
  pending_.clear();
  folder_syncs_ = std::move(unsynced_);
  unsynced_.clear();
}

void SyncBatch::complete_syncs(FirstError& error) {
  if (syncing_.empty() && folder_syncs_.empty()) return;
  std::vector<int> results = syncer_.wait();
  results.resize(syncing_.size() + folder_syncs_.size(), EIO);  // none missing, but never trust a count

  // The folders first: their syncs cover the names given before they were
  // started, not the ones given below. A folder that could not be synced
  // leaves the names in it in doubt: nothing more is named.
  for (std::size_t j = 0; j < folder_syncs_.size(); ++j)
    if (const int err = results[syncing_.size() + j]) error.note(err, folder_syncs_[j]->path);
  folder_syncs_.clear();
  if (error.code != 0) {
    drop_waiting(0);
    return;
  }

  // Then the files, in the order they were added; the first that cannot
  // be made durable or named ends the naming.
  for (std::size_t i = 0; i < syncing_.size(); ++i) {
    Waiting& w = syncing_[i];
    int err = results[i];  // a failed sync: its data may not be on disk, never named
    if (err == 0) err = w.file.link(w.name);
    if (err == 0) {
      folder_changed(w.folder);
      if (const int close_err = w.file.close()) {
        // The name was ours a moment ago; do not leave a doubtful file there.
        error.note(close_err, w.path.string());
        ::unlinkat(w.folder->fd.get(), w.name.c_str(), 0);
        drop_waiting(i + 1);
        return;
      }
      outcomes_.push_back({std::move(w.path), w.folder, std::move(w.name), false});
    } else if (err == EEXIST) {
      // Something appeared at the name since the file was added; it is
      // left alone, as if it had stood there when the file was asked for.
      w.file.drop();
      outcomes_.push_back({std::move(w.path), w.folder, std::move(w.name), true});
    } else {
      error.note(err, w.path.string());
      drop_waiting(i);
      return;
    }
  }
  syncing_.clear();
}

void SyncBatch::drop_waiting(std::size_t first_syncing) {
  for (std::size_t i = first_syncing; i < syncing_.size(); ++i) syncing_[i].file.drop();
  for (Waiting& w : pending_) w.file.drop();
  syncing_.clear();
  pending_.clear();
}

void SyncBatch::abandon() {
  if (!syncing_.empty() || !folder_syncs_.empty()) syncer_.wait();
  for (Waiting& w : syncing_) w.file.drop();
  for (Waiting& w : pending_) w.file.drop();
  syncing_.clear();
  pending_.clear();
  folder_syncs_.clear();
}

void SyncBatch::advance() {
  FirstError error;
  try {
    complete_syncs(error);
    begin_syncs();
  } catch (...) {
    abandon();
    throw;
  }
  error.raise();
}

void SyncBatch::flush() {
  // At most three rounds: the files already syncing are named and the
  // filling ones start; those are named and their folders start; the
  // folders are done.
  FirstError error;
  try {
    for (;;) {
      complete_syncs(error);
      if (pending_.empty() && unsynced_.empty()) break;
      begin_syncs();
    }
  } catch (...) {
    abandon();  // whatever happens, the batch is over: every file named or dropped
    throw;
  }
  error.raise();
}

}  // namespace wfx::publish
