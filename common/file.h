// A read-only file handle with the few operations the reader needs:
// positioned reads that stop at the end of the file. Closed on every path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wfx {

class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `n` bytes at absolute position `pos` into `dst`; fewer at
  // the end of the file, none past it. A position beyond what the system can
  // seek to raises IOError.
  std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n);
  // Reads up to `limit` bytes from `pos`, stopping at the end of the file.
  // Memory grows with the bytes actually read, never with `limit`.
  std::vector<std::uint8_t> read_range(std::uint64_t pos, std::uint64_t limit);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace wfx
