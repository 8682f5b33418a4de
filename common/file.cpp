#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/errors.h"
#include "common/text.h"

namespace wfx {

InputFile::InputFile(const std::string& path) : path_(path) {
  // The system call would take the path up to its first NUL and open
  // another file; a path with a NUL names no file.
  if (holds_nul(path))
    throw IOError(path, "cannot open \"" + path + "\": the path holds a NUL character, so it names no file");
  do {
    fd_ = Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd_ && errno == EINTR);
  if (!fd_) throw IOError(path, "cannot open", errno);
}

std::size_t InputFile::read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
  constexpr auto kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (pos > kMaxPos) throw IOError(path_, "cannot seek to position " + std::to_string(pos) + " in", EINVAL);
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = pos + done;
    if (at > kMaxPos) break;  // nothing can lie that far
    const std::size_t want = std::min<std::size_t>(n - done, std::size_t{1} << 30);
    const ssize_t got = ::pread(fd_.get(), dst + done, want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw IOError(path_, "cannot read", errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::vector<std::uint8_t> InputFile::read_range(std::uint64_t pos, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  struct stat st {};
  std::uint64_t expect = 0;
  if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > pos)
    expect = static_cast<std::uint64_t>(st.st_size) - pos;
  // Read what the file holds in one go; read on in chunks in case it grew.
  std::uint64_t chunk = std::max<std::uint64_t>(std::min(expect, limit), 1);
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - out.size()));
    const std::size_t old = out.size();
    out.resize(old + want);
    const std::size_t got = read_at(pos + old, out.data() + old, want);
    out.resize(old + got);
    if (got < want || out.size() >= limit) break;
    // Everything fstat promised is in. Look for one more byte before making
    // room for more, so that the usual case (the file did not grow) neither
    // reserves a spare megabyte nor hands it out as the result's capacity.
    std::uint8_t probe = 0;
    if (read_at(pos + out.size(), &probe, 1) == 0) break;
    out.push_back(probe);
    chunk = 1 << 20;
  }
  return out;
}

std::vector<std::uint8_t> InputFile::read_known(std::uint64_t pos, std::uint64_t n, std::uint64_t known_size) {
  const std::uint64_t there = pos < known_size ? known_size - pos : 0;
  const auto want = static_cast<std::size_t>(std::min(n, there));
  std::vector<std::uint8_t> out(want);
  const std::size_t got = want > 0 ? read_at(pos, out.data(), want) : 0;
  if (got < want || want == n) {
    out.resize(got);
    return out;
  }
  // The file reached `known_size` and more is asked for: it may have grown.
  std::vector<std::uint8_t> rest = read_range(pos + got, n - got);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace wfx
