// A read-only file handle with the few operations the reader needs:
// positioned reads that stop at the end of the file. Closed on every path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/descriptor.h"

namespace wfx {

class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `n` bytes at absolute position `pos` into `dst`; fewer at
  // the end of the file, none past it. A position beyond what the system can
  // seek to raises IOError.
  std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n);
  // Reads up to `limit` bytes from `pos`, stopping at the end of the file.
  // Memory grows with the bytes actually read, never with `limit`.
  std::vector<std::uint8_t> read_range(std::uint64_t pos, std::uint64_t limit);
  // Reads up to `n` bytes at `pos` when the file was `known_size` bytes
  // long a while ago: one read when it still is, more only if it grew.
  std::vector<std::uint8_t> read_known(std::uint64_t pos, std::uint64_t n, std::uint64_t known_size);
  // The file's size now (0 for what is not a regular file).
  std::uint64_t size() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Descriptor fd_;
};

}  // namespace wfx
