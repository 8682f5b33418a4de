// The progress line of a run on a terminal: one line on standard error,
// rewritten in place (a carriage return, then the line padded with spaces
// over the one before), at most a few times per second, and ended with a
// line feed when the run ends:
//
//   1200 of 2000 events (60.0%), 812 events/s, 1 s left, 1180 files written, 20 found
//
// Only a run whose standard error is a terminal makes one; standard output
// never carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace wfx {

// What the line shows at one moment.
struct ProgressFigures {
  std::uint64_t done = 0;     // events stored (written or found)
  std::uint64_t total = 0;    // events of the run
  std::uint64_t found = 0;    // of those, found stored already
  double seconds = 0;         // since the run started
};

// The text of the line, without carriage return or line feed.
std::string progress_text(const ProgressFigures& figures);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(250);

  ProgressLine(std::ostream& terminal, std::uint64_t total);
  // Rewrites the line with these counts, unless it was rewritten less than
  // kInterval ago.
  void update(std::uint64_t done, std::uint64_t found) {
    const Clock::time_point now = Clock::now();
    if (now - shown_at_ < kInterval) return;
    show(done, found, now);
  }
  // The line with the final counts, and the line feed. Idempotent.
  void end(std::uint64_t done, std::uint64_t found);

 private:
  void show(std::uint64_t done, std::uint64_t found, Clock::time_point now);

  std::ostream& terminal_;
  std::uint64_t total_;
  Clock::time_point start_, shown_at_;
  std::size_t shown_length_ = 0;
  bool ended_ = false;
};

}  // namespace wfx
