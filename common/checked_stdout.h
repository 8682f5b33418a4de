// Standard output that knows whether it reached its reader.
//
// A program's outcome is told by the lines it prints; when those lines
// cannot be written (standard output on a full disk, a closed pipe, a
// failing terminal) the C library drops them at exit without a word, and
// the process would end with the status of a run that reported its result.
// CheckedStdout passes every byte through to stdio's `stdout` (keeping its
// buffering) and remembers the first failure of a write or of the final
// flush, with the system's reason, and the last lines written, so that
// `finish` can say on standard error what was lost.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <ostream>
#include <streambuf>
#include <string>

namespace wfx {

class CheckedStdout {
 public:
  CheckedStdout();
  CheckedStdout(const CheckedStdout&) = delete;
  CheckedStdout& operator=(const CheckedStdout&) = delete;

  std::ostream& stream() { return stream_; }

  // Flushes standard output. When every byte reached it, returns `status`
  // unchanged. Otherwise writes to `err` "<program>: cannot write to
  // standard output: <reason>", then the last lines that were meant for
  // standard output (at most kShownLines, the run's report among them),
  // and returns 1 if
  // `status` was 0 (else `status`): a run whose report was lost is never
  // reported as a success.
  // With `show_lines` false, only the reason is said.
  int finish(int status, std::ostream& err, const char* program, bool show_lines = true);

  // The lines kept for `finish`: at most kTailBytes, cut at a line start.
  const std::string& tail() const { return tail_; }
  static constexpr std::size_t kTailBytes = 4096;
  // How many of them `finish` shows.
  static constexpr int kShownLines = 8;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(CheckedStdout& owner) : owner_(owner) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    CheckedStdout& owner_;
  };

  void put(const char* s, std::size_t n);
  void keep(const char* s, std::size_t n);

  Buffer buffer_;
  std::ostream stream_;
  std::string tail_;
  int error_ = 0;  // errno of the first failed write or flush, 0 while none failed
};

}  // namespace wfx
