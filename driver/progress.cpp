#include "driver/progress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace wfx {

namespace {

// A duration as a person reads it: 42 s, 3 min 5 s, 2 h 10 min.
std::string duration_text(double seconds) {
  const auto s = static_cast<std::uint64_t>(std::llround(seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

// Whether a progress line is shown and not yet ended: the terminal's cursor
// then stands right after its text. Read by the signal handler.
std::atomic<bool> g_line_open{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr char kInterrupted[] = "interrupted: run again to continue\n";

extern "C" void on_interrupt(int sig) {
  // Only what is async-signal-safe: write(2), then the default action of
  // the signal, which ends the process as if no handler had been there.
  // The message starts on a line of its own: after the progress line (its
  // counts stay), or, with none shown, over what the terminal echoed for
  // the key that sent the signal ("^C") at the start of the line.
  const int saved = errno;
  const char* start = g_line_open.load() ? "\n" : "\r";
  [[maybe_unused]] ssize_t m = ::write(STDERR_FILENO, start, 1);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kInterrupted, sizeof kInterrupted - 1);
  errno = saved;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string progress_text(const ProgressFigures& f) {
  std::string text = std::to_string(f.done) + " of " + std::to_string(f.total) + " events";
  char percent[32];
  std::snprintf(percent, sizeof percent, " (%.1f%%)",
                f.total == 0 ? 100.0 : 100.0 * static_cast<double>(f.done) / static_cast<double>(f.total));
  text += percent;
  // The rate of the first few events, or of the first second or two, says
  // little about the run: the first events pay for opening the recording,
  // planning the transform and the first folders, and files are stored in
  // batches. So no rate and no time left until enough of both have passed,
  // except on the last line, where the rate is that of the whole run.
  const bool settled = f.done >= kEstimateAfterEvents && f.seconds >= kEstimateAfterSeconds;
  const double rate = f.seconds > 0 ? static_cast<double>(f.done) / f.seconds : 0.0;
  if (f.done > 0 && rate > 0 && (settled || f.done == f.total)) {
    text += ", " + std::to_string(static_cast<std::uint64_t>(std::llround(rate))) + " events/s";
    if (f.done < f.total)
      text += ", " + duration_text(std::max(0.0, static_cast<double>(f.total - f.done) / rate - f.waited)) + " left";
  }
  if (!f.written.empty()) text += ", " + f.written;
  return text;
}

ProgressLine::ProgressLine(std::ostream& terminal, std::uint64_t total)
    : terminal_(terminal), total_(total), start_(Clock::now()), shown_at_(start_ - kInterval), grown_at_(start_) {}

ProgressLine::~ProgressLine() { g_line_open.store(false); }

void ProgressLine::show(std::uint64_t done, const std::string& written, Clock::time_point now) {
  shown_at_ = now;
  if (done != last_done_) {
    last_done_ = done;
    grown_at_ = now;
  }
  const double seconds = std::chrono::duration<double>(grown_at_ - start_).count();
  const double waited = std::chrono::duration<double>(now - grown_at_).count();
  std::string line(1, '\r');
  const std::string text = progress_text({done, total_, written, seconds, waited});
  line += text;
  // Spaces over what is left of a longer line before, then the text again,
  // so that the cursor stands right after it.
  if (text.size() < shown_length_) {
    line.append(shown_length_ - text.size(), ' ');
    line += '\r';
    line += text;
  }
  shown_length_ = text.size();
  terminal_.write(line.data(), static_cast<std::streamsize>(line.size()));
  terminal_.flush();
  g_line_open.store(true);
}

void ProgressLine::end(std::uint64_t done, const std::string& written) {
  if (ended_) return;
  ended_ = true;
  show(done, written, Clock::now());
  g_line_open.store(false);
  terminal_.put('\n');
  terminal_.flush();
}

void say_when_interrupted() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Once only, and the signal raised again inside the handler is delivered
  // there and then.
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction before;
    // A signal that the process was started to ignore (nohup, a shell's
    // background job) stays ignored.
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

std::string choice_summary(const std::string& keys, const ChoiceCounts& c) {
  return "waveform-extract: chosen by " + keys + ": " + std::to_string(c.chosen) + " of " + std::to_string(c.all) +
         (c.all == 1 ? " event; " : " events; ") + std::to_string(c.stored) + " stored, " + std::to_string(c.found) +
         " found";
}

std::string empty_choice_warning(const std::string& settings, std::uint64_t all) {
  return "waveform-extract: warning: no event of this run's " + std::to_string(all) + " is chosen by " + settings +
         "; nothing to extract";
}

}  // namespace wfx
