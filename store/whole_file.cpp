#include "store/whole_file.h"

#include <cstdint>
#include <span>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "store/posix_file_system.h"

namespace wfx::store {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The system call would take the path up to its first NUL and write
// another file; a path with a NUL names no file.
void check_path(const std::filesystem::path& path) {
  const std::string p = path.string();
  if (holds_nul(p))
    throw IOError(p, "cannot write \"" + p + "\": the path holds a NUL character, so it names no file");
}

}  // namespace

BufferedFile::BufferedFile(Store& store, const std::filesystem::path& path)
    : store_(store), file_((check_path(path), store.create(path))) {}

void BufferedFile::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kBlock) flush();
}

void BufferedFile::flush() {
  if (buffer_.empty()) return;
  check(store_.fs().pwrite_all(file_.descriptor(), as_bytes(buffer_), offset_), file_.path().string(), "cannot write");
  offset_ += buffer_.size();
  buffer_.clear();
}

void BufferedFile::write_at(std::string_view bytes, std::uint64_t at) {
  flush();
  check(store_.fs().pwrite_all(file_.descriptor(), as_bytes(bytes), at), file_.path().string(), "cannot write");
}

void BufferedFile::seek(std::uint64_t offset) {
  flush();
  offset_ = offset;
}

void BufferedFile::publish() {
  flush();
  store_.publish(std::move(file_), Replace::allowed);
}

void write_whole_file(Store& store, const std::filesystem::path& path, std::string_view bytes) {
  BufferedFile file(store, path);
  file.write(bytes);
  file.publish();
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  PosixFileSystem fs;
  Store store(fs);
  write_whole_file(store, path, bytes);
}

}  // namespace wfx::store
