// Files a program writes whole for people and other software to open (a
// report page, a contact sheet, a measurement table, a recording): written
// under a hidden locked temporary in the target's folder, synced, and only
// then renamed over the name, whose folder is synced in turn. The name holds
// the old file or the whole new one, before and after a kill or a power cut,
// and a file that happens to stand beside it under any other name is never
// touched. A writer that goes away unpublished (an error, an exception)
// takes its temporary with it; one a killed run left is swept by the next
// run that writes into that folder (store/store.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/store.h"

namespace wfx::store {

// A durable file written front to back in blocks of about 1 MiB, with
// positioned writes for what is known only at the end (a header's
// offsets). Raises IOError "cannot write \"<path>\": <reason>".
class BufferedFile {
 public:
  // The file's folder must exist.
  BufferedFile(Store& store, const std::filesystem::path& path);
  // Appends at the current offset.
  void write(std::string_view bytes);
  // Writes at `at`, leaving the current offset where it is.
  void write_at(std::string_view bytes, std::uint64_t at);
  // Moves the current offset (what lies between stays zeros, as a hole).
  void seek(std::uint64_t offset);
  std::uint64_t offset() const { return offset_ + buffer_.size(); }
  // Syncs the file and renames it over its name.
  void publish();

 private:
  void flush();
  Store& store_;
  Store::File file_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
};

// `bytes` as the whole file `path` (replacing what stands there), through
// `store`, or through a store of the process's own file system.
void write_whole_file(Store& store, const std::filesystem::path& path, std::string_view bytes);
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace wfx::store
