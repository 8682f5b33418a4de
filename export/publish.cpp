#include "export/publish.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace wfx::publish {

namespace fs = std::filesystem;

FilePublisher::FilePublisher(Strategy strategy, std::size_t batch_files, bool asynchronous_sync)
    : batch_files_(std::max<std::size_t>(batch_files, 1)),
      writer_(strategy == Strategy::automatic),
      batch_(batch_files_, asynchronous_sync) {}

Outcome FilePublisher::publish(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A NUL would end the path early at the system call and name another file.
  if (holds_nul(path.native()))
    throw FormatError({path.string()}, "file path contains a NUL character");
  if (taken(path)) return Outcome::existing;
  return publish_new(path, bytes);
}

Outcome FilePublisher::publish_new(const fs::path& path, std::span<const std::uint8_t> bytes, Descriptor written) {
  if (holds_nul(path.native()))
    throw FormatError({path.string()}, "file path contains a NUL character");
  try {
    FolderRef folder = folders_.open(folder_of(path), path);
    std::string name = path.filename().string();
    // Synchronous syncs wait for the whole batch's write-back at its end;
    // starting each file's write-back at once lets the disk work meanwhile.
    // (Asynchronous syncs write back in the kernel's workers instead, and
    // cost this process nothing.)
    DurableFile file = writer_.write(folder->fd, folder->dev, folder->ino, bytes, path, std::move(written),
                                     [this] { return !batch_.asynchronous(); });
    try {
      folders_.reserve(*folder, name);
    } catch (...) {
      file.drop();
      throw;
    }
    try {
      batch_.add(std::move(file), folder, name, path);
    } catch (...) {
      folders_.release(*folder, name);
      throw;
    }
  } catch (...) {
    folders_.forget_unused();
    throw;
  }

  if (batch_depth_ == 0) return flush_counting_taken() == 0 ? Outcome::written : Outcome::existing;
  if (batch_.filling() >= batch_files_) advance();
  return Outcome::written;
}

void FilePublisher::folder_created(const fs::path& folder) {
  const fs::path parent = folder_of(folder);
  FolderRef f;
  try {
    f = folders_.open(parent, parent);
  } catch (const IOError& e) {
    throw IOError(parent.string(), "cannot sync folder", e.code());
  }
  batch_.folder_changed(f);
  if (batch_depth_ == 0) flush();
}

void FilePublisher::collect() {
  for (SyncBatch::Outcome& o : batch_.take_outcomes()) {
    folders_.release(*o.folder, o.name);
    named_.push_back({std::move(o.path), o.taken_meanwhile});
  }
  // A batch that dropped its files after a failure has no file left to
  // keep a name for.
  if (batch_.waiting() == 0) folders_.release_all();
  folders_.forget_unused();
}

template <class Step>
void FilePublisher::run(Step step) {
  try {
    step();
  } catch (...) {
    collect();
    throw;
  }
  collect();
}

void FilePublisher::advance() {
  run([this] { batch_.advance(); });
}

void FilePublisher::flush() { flush_counting_taken(); }

std::size_t FilePublisher::flush_counting_taken() {
  const std::size_t before = named_.size();
  run([this] { batch_.flush(); });
  return static_cast<std::size_t>(
      std::count_if(named_.begin() + static_cast<std::ptrdiff_t>(before), named_.end(),
                    [](const Named& n) { return n.taken_meanwhile; }));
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
