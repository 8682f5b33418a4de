#include "common/checked_stdout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

namespace wfx {

CheckedStdout::CheckedStdout() : buffer_(*this), stream_(&buffer_) {}

std::streamsize CheckedStdout::Buffer::xsputn(const char* s, std::streamsize n) {
  owner_.put(s, static_cast<std::size_t>(n));
  // Bytes that could not be written are still counted as taken: the stream
  // must not fall silent (badbit) and leave the lines after it unkept.
  return n;
}

CheckedStdout::Buffer::int_type CheckedStdout::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  owner_.put(&ch, 1);
  return c;
}

int CheckedStdout::Buffer::sync() {
  if (std::fflush(stdout) != 0 && owner_.error_ == 0) owner_.error_ = errno != 0 ? errno : EIO;
  return 0;
}

void CheckedStdout::put(const char* s, std::size_t n) {
  keep(s, n);
  if (n == 0) return;
  errno = 0;
  if (std::fwrite(s, 1, n, stdout) != n && error_ == 0) error_ = errno != 0 ? errno : EIO;
}

void CheckedStdout::keep(const char* s, std::size_t n) {
  tail_.append(s, n);
  if (tail_.size() <= 2 * kTailBytes) return;
  // Keep the last kTailBytes, from the start of a line where there is one.
  std::size_t cut = tail_.size() - kTailBytes;
  const std::size_t line = tail_.find('\n', cut - 1);
  if (line != std::string::npos && line + 1 < tail_.size()) cut = line + 1;
  tail_.erase(0, cut);
}

int CheckedStdout::finish(int status, std::ostream& err, const char* program, bool show_lines) {
  errno = 0;
  if (std::fflush(stdout) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  if (error_ == 0 && std::ferror(stdout)) error_ = EIO;
  if (error_ == 0) return status;
  err << program << ": cannot write to standard output: " << std::strerror(error_) << '\n';
  if (show_lines) {
    // The last lines: the run's report is among them.
    std::size_t begin = tail_.size();
    std::size_t end = begin > 0 && tail_[begin - 1] == '\n' ? begin - 1 : begin;  // the last line's text ends here
    for (int lines = 0; lines < kShownLines && end > 0; ++lines) {
      const std::size_t newline = tail_.rfind('\n', end - 1);
      begin = newline == std::string::npos ? 0 : newline + 1;
      end = newline == std::string::npos ? 0 : newline;
    }
    if (begin < tail_.size()) {
      err << program << ": the last lines meant for standard output were:\n" << std::string_view(tail_).substr(begin);
      if (tail_.back() != '\n') err << '\n';
    }
  }
  err.flush();
  return status == 0 ? 1 : status;
}

}  // namespace wfx
