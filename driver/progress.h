// The progress line of a run on a terminal: one line on standard error,
// rewritten in place (a carriage return, then the line padded with spaces
// over the one before), at most a few times per second, and ended with a
// line feed when the run ends:
//
//   1200 of 2000 events (60.0%), 812 events/s, 1 s left, 1180 files written, 20 found
//
// The counts and the last part are the sink's (export/sink.h): files count
// when they are named, a container's events as they go into it.
//
// Only a run whose standard error is a terminal makes one; standard output
// never carries it.
//
// The rate is that of the events stored up to the last time the count
// grew, and the time left counts down from there: events are often stored
// in bursts (a batch of files named together, a container put in place),
// and a rate over all the time so far would fall between two bursts and
// make the time left rise while the run works on.
//
// The rate and the time left are shown only once at least
// kEstimateAfterEvents events are stored and kEstimateAfterSeconds have
// passed: before that they say more about starting up than about the run
// (one event after a second would promise hours).
//
// Interrupted on a terminal (SIGINT, SIGTERM), the run still stops at once,
// by the signal, as without the line; first the line is ended and
// "interrupted: run again to continue" follows on a line of its own (the
// terminal may have echoed "^C" after the counts), since a rerun writes only
// what is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace wfx {

// What the line shows at one moment.
struct ProgressFigures {
  std::uint64_t done = 0;     // events stored (written or found), as the sink counts them
  std::uint64_t total = 0;    // events of the run
  std::string written;        // what the sink has written ("1180 files written, 20 found")
  double seconds = 0;         // from the start of the run to the last time `done` grew
  double waited = 0;          // since then
};

inline constexpr std::uint64_t kEstimateAfterEvents = 100;
inline constexpr double kEstimateAfterSeconds = 3.0;

// The text of the line, without carriage return or line feed.
std::string progress_text(const ProgressFigures& figures);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(250);

  ProgressLine(std::ostream& terminal, std::uint64_t total);
  // Rewrites the line with these counts, unless it was rewritten less than
  // kInterval ago.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void update(std::uint64_t done, const std::string& written) {
    const Clock::time_point now = Clock::now();
    if (now - shown_at_ < kInterval) return;
    show(done, written, now);
  }
  // The line with the final counts, and the line feed. Idempotent.
  void end(std::uint64_t done, const std::string& written);

 private:
  void show(std::uint64_t done, const std::string& written, Clock::time_point now);

  std::ostream& terminal_;
  std::uint64_t total_;
  Clock::time_point start_, shown_at_, grown_at_;
  std::uint64_t last_done_ = 0;
  std::size_t shown_length_ = 0;
  bool ended_ = false;
};

// Makes SIGINT and SIGTERM end the progress line (or, with no line shown,
// write a line of their own) with "interrupted: run again to continue" on
// standard error, then end the process by the same signal, as it would
// have ended without. For a run whose standard error is a terminal; call
// once, before the run.
void say_when_interrupted();

// The last line on standard error of a run that chose events (POPULATIONS,
// WELLS), and the warning when the choice holds no event.
struct ChoiceCounts {
  std::uint64_t chosen = 0;  // events of the run that the choice keeps
  std::uint64_t all = 0;     // events of the run (of this share)
  std::uint64_t stored = 0;  // of the chosen, stored by this run
  std::uint64_t found = 0;   // of the chosen, found stored already
};
// "waveform-extract: chosen by POPULATIONS and WELLS: 120 of 5000 events;
// 100 stored, 20 found"; `keys` names the keys that are set.
std::string choice_summary(const std::string& keys, const ChoiceCounts& counts);
// "waveform-extract: warning: no event of this run's 5000 is chosen by
// POPULATIONS=Debris and WELLS=A01; nothing to extract"; `settings` names
// the keys with their values.
std::string empty_choice_warning(const std::string& settings, std::uint64_t all);

}  // namespace wfx
